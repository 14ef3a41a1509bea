#include "FolderWatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace kestro {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t FolderEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_MOVED_TO |
                                  IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                  IN_ONLYDIR;

struct TStat {
  bool Regular = false;
  int64_t Size = 0, ModifiedNs = 0;
  dev_t Device = 0;
  ino_t Inode = 0;
};

TStat StatOf(const std::string& path) {
  struct stat st {};
  TStat result;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return result;
  result.Regular = true;
  result.Size = int64_t(st.st_size);
  result.ModifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  result.Device = st.st_dev;
  result.Inode = st.st_ino;
  return result;
}

using TFileId = std::pair<dev_t, ino_t>;

// Of `files`, those some process of this machine holds open for writing (of
// the processes this one may look into: a writer of another user's is
// known only by its writes).
std::set<TFileId> OpenForWriting(const std::set<TFileId>& files) {
  std::set<TFileId> open;
  std::error_code error;
  for (fs::directory_iterator process("/proc", error), end; !error && process != end;
       process.increment(error)) {
    const std::string pid = process->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit))
      continue;
    std::error_code gone;
    for (fs::directory_iterator fd(process->path() / "fd", gone), fdEnd; !gone && fd != fdEnd;
         fd.increment(gone)) {
      struct stat st {};
      if (::stat(fd->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          !files.count({st.st_dev, st.st_ino}))
        continue;
      // "flags:\t0100001": the open mode in its low bits, in octal.
      std::ifstream info(process->path() / "fdinfo" / fd->path().filename());
      for (std::string field; info >> field;) {
        if (field != "flags:")
          continue;
        unsigned long flags = 0;
        if (info >> std::oct >> flags && (flags & O_ACCMODE) != O_RDONLY)
          open.insert({st.st_dev, st.st_ino});
        break;
      }
    }
  }
  return open;
}

int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

} // namespace

TFolderWatch::TFolderWatch(std::string folder, std::chrono::milliseconds settle,
                           std::function<bool(const std::string&)> skip)
    : Folder(std::move(folder)), Settle(settle), Skip(std::move(skip)) {
  while (Folder.size() > 1 && Folder.back() == '/')
    Folder.pop_back();
  Start();
}

TFolderWatch::~TFolderWatch() {
  Stop();
}

void TFolderWatch::Start() {
  std::error_code error;
  if (!fs::is_directory(Folder, error))
    return;
  Notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Without notifications (too many watches on the machine) the walks
  // alone find the files, later.
  Watching = true;
  AddFolder(Folder);
  Walk(Folder);
}

void TFolderWatch::Stop() {
  if (Notify >= 0)
    close(Notify);
  Notify = -1;
  Watching = false;
  Folders.clear();
  Candidates.clear();
}

void TFolderWatch::AddFolder(const std::string& folder) {
  if (Notify >= 0) {
    const int watch = inotify_add_watch(Notify, folder.c_str(), FolderEvents);
    if (watch >= 0)
      Folders[watch] = folder;
  }
  std::error_code error;
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code notDirectory;
    if (it->is_directory(notDirectory) && !it->is_symlink(notDirectory))
      AddFolder(it->path().string());
  }
}

void TFolderWatch::Walk(const std::string& folder) {
  if (folder == Folder)
    LastWalk = TClock::now();
  std::error_code error;
  for (fs::recursive_directory_iterator
           it(folder, fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    std::error_code notFile;
    if (it->is_regular_file(notFile))
      Consider(it->path().string(), false, true);
  }
}

void TFolderWatch::Consider(const std::string& path, bool writing, bool fromWalk) {
  if (Skip(path))
    return;
  const TStat now = StatOf(path);
  if (!now.Regular)
    return;
  const auto taken = Taken.find(path);
  const bool known = taken != Taken.end() && taken->second.Size == now.Size &&
                     taken->second.ModifiedNs == now.ModifiedNs;
  auto found = Candidates.find(path);
  if (found == Candidates.end()) {
    if (known && !writing)
      return; // this version was given out already
    TCandidate fresh;
    fresh.Size = now.Size;
    fresh.ModifiedNs = now.ModifiedNs;
    fresh.Since = TClock::now();
    if (fromWalk) {
      // Found by a walk: it has been still since its modification time.
      const auto still = std::chrono::nanoseconds(std::max<int64_t>(0, WallNs() - now.ModifiedNs));
      fresh.Since -= std::min<TClock::duration>(Settle, still);
    }
    found = Candidates.emplace(path, fresh).first;
  }
  if (!fromWalk)
    found->second.Writing = writing;
}

void TFolderWatch::ReadEvents() {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = read(Notify, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += ssize_t(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // Events were lost: what they would have said is found by a walk.
        AddFolder(Folder);
        Walk(Folder);
        continue;
      }
      const auto folder = Folders.find(event->wd);
      if (folder == Folders.end())
        continue;
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        if (folder->second == Folder) {
          Stop(); // the watched folder itself is gone
          return;
        }
        if (event->mask & IN_IGNORED)
          Folders.erase(folder);
        continue;
      }
      if (!event->len)
        continue;
      const std::string path = folder->second + "/" + event->name;
      if (event->mask & IN_ISDIR) {
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
          // Files may have arrived in it before its watch was added.
          AddFolder(path);
          Walk(path);
        }
        continue;
      }
      if (event->mask & (IN_DELETE | IN_MOVED_FROM))
        Candidates.erase(path);
      else if (event->mask & IN_CLOSE_WRITE)
        Consider(path, false, false);
      else if (event->mask & (IN_MODIFY | IN_CREATE))
        Consider(path, true, false); // open for writing, until it is closed
      else if (event->mask & IN_MOVED_TO)
        Consider(path, false, false); // put in place whole
      else if (event->mask & IN_ATTRIB) {
        const auto found = Candidates.find(path);
        Consider(path, found != Candidates.end() && found->second.Writing, false);
      }
    }
  }
}

std::vector<TWatchedFile> TFolderWatch::Settled() {
  const TClock::time_point now = TClock::now();
  std::vector<std::pair<std::string, TStat>> ready;
  for (auto it = Candidates.begin(); it != Candidates.end();) {
    TCandidate& candidate = it->second;
    const TStat seen = StatOf(it->first);
    if (!seen.Regular) {
      it = Candidates.erase(it);
      continue;
    }
    if (seen.Size != candidate.Size || seen.ModifiedNs != candidate.ModifiedNs) {
      candidate.Size = seen.Size;
      candidate.ModifiedNs = seen.ModifiedNs;
      candidate.Since = now;
    }
    if (!candidate.Writing && now - candidate.Since >= Settle)
      ready.push_back({it->first, seen});
    ++it;
  }
  if (ready.empty())
    return {};
  // Still and closed, as far as the notifications tell; but a file found by
  // a walk was never heard of, and a writer may pause longer than the
  // settle time: one that a process holds open for writing waits on.
  std::set<TFileId> ids;
  for (const auto& [path, seen] : ready)
    ids.insert({seen.Device, seen.Inode});
  const std::set<TFileId> open = OpenForWriting(ids);
  std::vector<TWatchedFile> settled;
  for (const auto& [path, seen] : ready) {
    if (open.count({seen.Device, seen.Inode})) {
      Candidates[path].Since = now;
      continue;
    }
    Candidates.erase(path);
    const TWatchedFile file{path, seen.Size, seen.ModifiedNs};
    auto& taken = Taken[path];
    if (!(taken == file)) {
      taken = file;
      settled.push_back(file);
    }
  }
  return settled;
}

std::vector<TWatchedFile> TFolderWatch::Poll(std::chrono::milliseconds bound) {
  if (!Watching) {
    Start();
    if (!Watching) {
      std::this_thread::sleep_for(bound); // until the folder is back
      return {};
    }
  }
  std::error_code error;
  if (!fs::is_directory(Folder, error)) { // gone without a word (no notifications)
    Stop();
    return {};
  }
  if (Notify >= 0) {
    pollfd ready{Notify, POLLIN, 0};
    if (::poll(&ready, 1, int(bound.count())) > 0)
      ReadEvents();
  } else {
    std::this_thread::sleep_for(bound);
  }
  if (!Watching)
    return {};
  if (TClock::now() - LastWalk >= RescanEvery)
    Walk(Folder);
  return Settled();
}

} // namespace kestro
