// Watching a folder and its sub-folders for files that are complete: a
// file is taken once it was closed after its last write and its size and
// modification time stayed the same for the settle time. Changes come from
// the kernel's notifications; a walk through the whole tree backs them up
// at the start, when the kernel's queue overflowed, when the folder came
// back after it was removed, and every so often (a network folder tells
// nothing of what other machines write).
#pragma once

#include "WatchJournal.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kestro {

class TFolderWatch {
public:
  using TClock = std::chrono::steady_clock;
  // `skip` says which paths are never sources (outputs, temporary files).
  TFolderWatch(std::string folder, std::chrono::milliseconds settle,
               std::function<bool(const std::string&)> skip);
  ~TFolderWatch();
  TFolderWatch(const TFolderWatch&) = delete;
  TFolderWatch& operator=(const TFolderWatch&) = delete;

  // Waits up to `bound` for news, then gives the files that became complete
  // since the last call, each version of a file once.
  std::vector<TWatchedFile> Poll(std::chrono::milliseconds bound);
  // Whether the folder is there and watched.
  bool Present() const { return Watching; }
  // How many files seen are not yet given: still being written, or not
  // yet still for the settle time. None after a Poll: every file there
  // was given out, or was given before.
  size_t Pending() const { return Candidates.size(); }
  // How often the whole tree is walked when nothing else asks for it.
  static constexpr std::chrono::seconds RescanEvery{30};

private:
  struct TCandidate {
    int64_t Size = -1, ModifiedNs = -1;
    TClock::time_point Since; // when it last changed
    bool Writing = false;     // written to since it was last closed
  };
  void Start(); // the notifications and a first walk, when the folder is there
  void Stop();  // the folder is gone: its notifications with it
  void Walk(const std::string& folder); // every file under `folder` a candidate
  void AddFolder(const std::string& folder);
  void ReadEvents();
  void Consider(const std::string& path, bool writing, bool fromWalk);
  std::vector<TWatchedFile> Settled();

  std::string Folder;
  std::chrono::milliseconds Settle;
  std::function<bool(const std::string&)> Skip;
  int Notify = -1;
  bool Watching = false;
  std::map<int, std::string> Folders;           // by the kernel's watch number
  std::map<std::string, TCandidate> Candidates; // by path
  std::map<std::string, TWatchedFile> Taken;    // the version of each path given out
  TClock::time_point LastWalk;
};

} // namespace kestro
