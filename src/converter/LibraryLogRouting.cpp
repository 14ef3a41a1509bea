// Library log lines to the component and job they belong to.
//
// Locks: the registry lock comes before any component's Lock. A thread that
// holds either never takes the registry lock again: library lines it raises
// meanwhile (an event handler logging, say) are kept on the thread and routed
// once it lets go of its last lock.
#include "LibraryLogRouting.h"

#include "QxAVConverter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kestro {

namespace {

// ---- Log lines raised while this thread holds a component or the registry lock

struct TLogFragment {
  int Level = 0;
  std::string Tag;  // class tag of the context, empty without one
  const void* Owner = nullptr; // the engine owning the context, when it is known
  bool Shown = true; // false: an error beneath the libraries' level, kept for its job only
  std::string Text; // the formatted message, at most LogBufferSize - 1 bytes
  bool Cut = false; // the message did not fit
};

thread_local int LocksHeld = 0;
thread_local std::vector<TLogFragment> HeldFragments;
thread_local bool PendingClearWanted = false;
thread_local bool Releasing = false;

void RouteLogFragment(const TLogFragment& fragment);

void ClearPendingLogsNow() {
  std::lock_guard<std::mutex> registry(ConverterRegistry().Mutex);
  PendingLogList().Clear();
}

// Runs when the thread has let go of its last lock.
void ReleaseHeldLogs() {
  if (Releasing)
    return; // routing below takes and drops locks itself
  Releasing = true;
  try {
    while (!HeldFragments.empty()) {
      std::vector<TLogFragment> fragments;
      fragments.swap(HeldFragments);
      for (const TLogFragment& fragment : fragments)
        RouteLogFragment(fragment);
    }
    if (PendingClearWanted) {
      PendingClearWanted = false;
      ClearPendingLogsNow();
    }
  } catch (...) {
    // A handler that throws loses its line; the lock holder must not.
  }
  Releasing = false;
}

void EnterLocked() { ++LocksHeld; }

void LeaveLocked() {
  if (--LocksHeld == 0 && (!HeldFragments.empty() || PendingClearWanted))
    ReleaseHeldLogs();
}



// The engine that marked the context (or the context it logs for) as its own.
const void* ContextOwner(void* context, int depth = 0) {
  if (!context)
    return nullptr;
  const AVClass* descriptor = *static_cast<const AVClass* const*>(context);
  if (!descriptor)
    return nullptr;
  if (descriptor == avformat::avformat_get_class())
    return static_cast<const AVFormatContext*>(context)->opaque;
  if (descriptor == avcodec::avcodec_get_class())
    return static_cast<const AVCodecContext*>(context)->opaque;
  // A muxer's or codec's private part names its parent the way the
  // libraries' own printer finds it.
  if (descriptor->parent_log_context_offset && depth < 2)
    return ContextOwner(*reinterpret_cast<void**>(static_cast<uint8_t*>(context) +
                                                  descriptor->parent_log_context_offset),
                        depth + 1);
  return nullptr;
}


std::string ClassTag(void* context) {
  if (!context)
    return {};
  const AVClass* descriptor = *static_cast<const AVClass* const*>(context);
  if (!descriptor)
    return {};
  const char* name = descriptor->item_name ? descriptor->item_name(context) : descriptor->class_name;
  // The low 32 bits of the descriptor's address, as wide as the tag always was.
  char address[9];
  std::snprintf(address, sizeof address, "%08X",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(descriptor) & 0xFFFFFFFFu));
  return std::string("[") + (name ? name : "") + " @ " + address + "]";
}

// Appends what fits of `text` to a zero-filled buffer; false when cut.
bool AppendToBuffer(char (&buffer)[LogBufferSize], size_t& used, const std::string& text) {
  const size_t room = LogBufferSize - 1 - used;
  const size_t taken = std::min(room, text.size());
  std::memcpy(buffer + used, text.data(), taken);
  used += taken;
  return taken == text.size();
}

void RouteLogFragment(const TLogFragment& fragment) {
  // Declared first so that held lines are routed after the registry is free.
  struct TRegistryHold {
    TRegistryHold() { EnterLocked(); }
    ~TRegistryHold() { LeaveLocked(); }
  } hold;
  std::lock_guard<std::mutex> registry(ConverterRegistry().Mutex);
  const std::thread::id thread = std::this_thread::get_id();
  const auto deliverTo = [&](const void* owner, const std::string& line, bool shown) {
    for (TCustomAVConverter* component : ConverterRegistry().Items)
      component->DeliverLog(thread, owner, fragment.Level, line, shown);
  };
  if (!fragment.Shown) {
    // Kept apart from the thread's unfinished text, which only shown lines make.
    size_t start = 0;
    for (size_t end; start < fragment.Text.size(); start = end + 1) {
      end = std::min(fragment.Text.find('\n', start), fragment.Text.size());
      if (end > start)
        deliverTo(fragment.Owner, fragment.Text.substr(start, end - start), false);
    }
    return;
  }
  TLogItem& item = PendingLogList().FindOrAdd(thread);

  char buffer[LogBufferSize] = {0};
  size_t used = 0;
  AppendToBuffer(buffer, used, !fragment.Tag.empty() && item.Text.empty() ? fragment.Tag : item.Text);
  const bool cut = !AppendToBuffer(buffer, used, fragment.Text) || fragment.Cut;
  const std::string text(buffer, strnlen(buffer, used));

  // A line belongs to the context that began it, like its tag.
  const void* owner = item.Text.empty() ? fragment.Owner : item.Owner;
  const auto deliver = [&](const std::string& line) {
    deliverTo(owner, line, true);
    owner = fragment.Owner;
  };
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    deliver(text.substr(start, end - start));
  std::string rest = text.substr(start);
  item.Owner = owner;
  // A line cut at the buffer's end ends there: kept as the start of the next
  // message it would fill the buffer for good and swallow every later line.
  if (cut && !rest.empty()) {
    deliver(rest);
    rest.clear();
  }
  item.Text = std::move(rest);
}

} // namespace

TComponentLock::TComponentLock(std::recursive_mutex& mutex) : Mutex(mutex) {
  Mutex.lock();
  EnterLocked();
}

TComponentLock::~TComponentLock() {
  Mutex.unlock();
  LeaveLocked();
}

void RequestPendingLogClear() {
  if (LocksHeld > 0)
    PendingClearWanted = true;
  else
    ClearPendingLogsNow();
}

std::string WithoutClassTag(const std::string& line) {
  if (line.empty() || line[0] != '[')
    return line;
  const size_t close = line.find(']');
  if (close == std::string::npos || line.find(" @ ") > close)
    return line;
  return line.substr(close + 1);
}

TLogItem& TLogList::FindOrAdd(std::thread::id id) {
  if (First.ThreadID == id || First.ThreadID == std::thread::id()) {
    First.ThreadID = id;
    return First;
  }
  for (TLogItem* item = First.Next.get(); item; item = item->Next.get())
    if (item->ThreadID == id)
      return *item;
  auto item = std::make_unique<TLogItem>();
  item->ThreadID = id;
  item->Next = std::move(First.Next);
  First.Next = std::move(item);
  return *First.Next;
}

void TLogList::Clear() {
  First.ThreadID = std::thread::id();
  First.Text.clear();
  // One by one: a long chain freed recursively could exhaust the stack.
  std::unique_ptr<TLogItem> chain = std::move(First.Next);
  while (chain)
    chain = std::move(chain->Next);
}

TConverterRegistry& ConverterRegistry() {
  // Never destroyed: library threads may still log while the process exits.
  static auto* registry = new TConverterRegistry;
  return *registry;
}

TLogList& PendingLogList() {
  static auto* list = new TLogList;
  return *list;
}

void LibraryLogCallback(void* context, int level, const char* format, va_list args) {
  const bool shown = level <= LibraryLogLevel.load();
  // Errors are taken whatever the level: a failing job reports its cause.
  if ((!shown && level > AV_LOG_ERROR) || !format || !myutil::my_vsnprintf)
    return;
  TLogFragment fragment;
  fragment.Level = level;
  fragment.Shown = shown;
  fragment.Owner = ContextOwner(context);
  fragment.Tag = shown ? ClassTag(context) : std::string();
  char message[LogBufferSize] = {0};
  const int length = myutil::my_vsnprintf(message, sizeof message, format, args);
  fragment.Text.assign(message, strnlen(message, sizeof message));
  fragment.Cut = length >= int(sizeof message);
  if (LocksHeld > 0)
    HeldFragments.push_back(std::move(fragment));
  else
    RouteLogFragment(fragment);
}

} // namespace kestro
