// The media libraries' own log lines, routed to the component and job they
// belong to: assembled into whole lines per thread, and held while the
// thread holds a component's lock or the registry's.
#pragma once

#include "ConverterEvents.h"

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro {

class TCustomAVConverter;

// The unfinished log text of one thread.
struct TLogItem {
  std::thread::id ThreadID; // none: free
  std::string Text;
  const void* Owner = nullptr; // the engine of the context that began the text
  std::unique_ptr<TLogItem> Next;
};

class TLogList {
public:
  ~TLogList() { Clear(); }
  TLogItem& FindOrAdd(std::thread::id id);
  void Clear();

private:
  TLogItem First;
};

// Every live component. Its lock is taken before any component's lock and
// also covers PendingLogList.
struct TConverterRegistry {
  std::mutex Mutex;
  std::vector<TCustomAVConverter*> Items;
};
TConverterRegistry& ConverterRegistry();
TLogList& PendingLogList();

// Installed as the media libraries' log callback: assembles whole lines per
// thread and hands each to every component.
void LibraryLogCallback(void* context, int level, const char* format, va_list args);

// Message text beyond this many bytes (terminator included) is cut.
constexpr size_t LogBufferSize = 2048;

// A component's lock, counted so that library lines raised while it is held
// wait for its release.
class TComponentLock {
public:
  explicit TComponentLock(std::recursive_mutex& mutex);
  ~TComponentLock();
  TComponentLock(const TComponentLock&) = delete;
  TComponentLock& operator=(const TComponentLock&) = delete;

private:
  std::recursive_mutex& Mutex;
};

// Forgets every thread's unfinished text, once this thread holds no lock.
void RequestPendingLogClear();

// The line without the "[name @ address]" tag of its context.
std::string WithoutClassTag(const std::string& line);

} // namespace kestro
