#include "WatchSession.h"

#include "AVProbe.h"
#include "BatchRules.h"

#include <filesystem>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// Whether `path` lies in `folder` or below it (both absolute and plain).
bool Within(const fs::path& path, const fs::path& folder) {
  if (folder.empty())
    return false;
  const auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

fs::path Absolute(const std::string& path) {
  std::error_code ignored;
  return fs::weakly_canonical(fs::absolute(path, ignored), ignored);
}

// The name a move gives `source` under `folder`: its place below the watched
// folder, or beside a file of the same name "stem (k).ext".
fs::path MovedName(const fs::path& folder, const fs::path& relative) {
  fs::path target = folder / relative;
  std::error_code ignored;
  for (int k = 2; fs::exists(target, ignored); ++k)
    target =
        folder / relative.parent_path() /
        (relative.stem().string() + " (" + std::to_string(k) + ")" + relative.extension().string());
  return target;
}

} // namespace

TWatchSession::TWatchSession(TWatchSettings settings, TBatchSession& session,
                             TRunnerMaker makeRunner,
                             std::function<void(TLogLevel, const std::string&)> say)
    : Setup(std::move(settings)), Session(session), MakeRunner(std::move(makeRunner)),
      Say(std::move(say)), Journal(TWatchJournal::PathFor(Setup.Folder)) {
  Setup.Folder = Absolute(Setup.Folder).string();
  if (!Setup.MoveTo.empty())
    Setup.MoveTo = Absolute(Setup.MoveTo).string();
  OwnFolders =
      FoldersInside(Setup.Folder, {Session.Settings().SameFolder ? std::string()
                                                                 : Session.Settings().OutputFolder,
                                   Setup.MoveTo});
  if (!Journal.Error.empty())
    Say(llError, Journal.Error + ": what was converted before may be converted again");
  Session.AddListener(this);
}

bool NotASource(const std::string& path, const std::string& folder,
                const std::vector<fs::path>& own, const TPresetRow& row,
                const TWatchJournal& journal) {
  const fs::path file(path);
  for (const fs::path& part : file.lexically_relative(folder))
    if (part.string().starts_with("."))
      return true;
  if (!IsMediaFileName(file.filename().string()))
    return true;
  for (const fs::path& made : own)
    if (Within(file, made))
      return true;
  if (journal.IsOutput(path))
    return true;
  // "stem (short name).ext", "stem (short name [k]).ext"
  const std::string stem = file.stem().string();
  return file.extension() == row.Extension && !stem.empty() && stem.back() == ')' &&
         stem.rfind(" (" + PresetShortName(row.Text)) != std::string::npos;
}

std::vector<fs::path> FoldersInside(const std::string& folder,
                                    const std::vector<std::string>& folders) {
  std::vector<fs::path> inside;
  const fs::path watched = Absolute(folder);
  for (const std::string& made : folders) {
    const fs::path candidate = made.empty() ? fs::path() : Absolute(made);
    if (!candidate.empty() && candidate != watched && Within(candidate, watched))
      inside.push_back(candidate);
  }
  return inside;
}

void TWatchSession::JobChanged(int index, const TBatchJob& job, TJobChange change) {
  if (change != TJobChange::State || !HasEnded(job.State))
    return;
  std::lock_guard<std::mutex> lock(EndedLock);
  Ended.push_back({index, job.State, job.Output, job.Reason});
}

bool TWatchSession::TakeEnded() {
  std::vector<TEnded> ended;
  {
    std::lock_guard<std::mutex> lock(EndedLock);
    ended.swap(Ended);
  }
  for (const TEnded& job : ended) {
    const auto found = InBatch.find(job.Index);
    if (found == InBatch.end())
      continue;
    const TWatchedFile file = found->second;
    if (job.State == TJobState::Done) {
      if (!Journal.Record(file, TWatchOutcome::Done, Absolute(job.Output).string()))
        Say(llError, Journal.Error);
      AfterDone(file, job.Output);
    } else if (job.State == TJobState::Failed || job.State == TJobState::Skipped) {
      // Not tried again until the file changes.
      if (!Journal.Record(file, TWatchOutcome::Failed, {}))
        Say(llError, Journal.Error);
    } else if (!job.Output.empty()) {
      // Stopped: taken again at the next start, and its part output goes.
      std::error_code ignored;
      fs::remove(job.Output, ignored);
    }
  }
  return !ended.empty();
}

bool TWatchSession::OutputComplete(const std::string& source, const std::string& output,
                                   std::string& why) {
  TAVProbe made;
  made.Enable();
  if (!made.Open(output) || made.StreamCount <= 0) {
    why = "its output cannot be read back";
    return false;
  }
  TAVProbe original;
  original.Enable();
  if (!original.Open(source) || !original.FormatContext || !made.FormatContext) {
    why = "the source cannot be read to compare";
    return false;
  }
  // As long as the source, within a second (or 2 % of a long one).
  const int64_t sourceUs = original.FormatContext->duration,
                outputUs = made.FormatContext->duration;
  if (sourceUs > 0) {
    const int64_t slack = std::max<int64_t>(1000000, sourceUs / 50);
    if (outputUs <= 0 || outputUs + slack < sourceUs) {
      why = "its output is shorter than the source";
      return false;
    }
  }
  return true;
}

void TWatchSession::AfterDone(const TWatchedFile& file, const std::string& output) {
  if (Setup.After == TAfterDone::Keep)
    return;
  std::string why;
  if (Setup.After == TAfterDone::Delete) {
    if (!OutputComplete(file.Path, output, why)) {
      Say(llError, "kept " + file.Path + ": " + why);
      return;
    }
    std::error_code error;
    if (!fs::remove(file.Path, error))
      Say(llError, "cannot delete " + file.Path + ": " +
                       (error ? error.message() : std::string("it is gone")));
    else
      Say(llInfo, "deleted " + file.Path);
    return;
  }
  const fs::path target =
      MovedName(Setup.MoveTo, fs::path(file.Path).lexically_relative(Setup.Folder));
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (!error)
    fs::rename(file.Path, target, error);
  if (error == std::errc::cross_device_link) { // another file system: copied, then removed
    error.clear();
    if (fs::copy_file(file.Path, target, error))
      fs::remove(file.Path, error);
    // A move that did not end whole leaves the source as the one copy: what
    // it wrote goes again. A file that was there first is not its own.
    if (error && error != std::errc::file_exists) {
      std::error_code ignored;
      fs::remove(target, ignored);
    }
  }
  if (error)
    Say(llError, "cannot move " + file.Path + " to " + target.string() + ": " + error.message());
  else
    Say(llInfo, "moved " + file.Path + " to " + target.string());
}

void TWatchSession::StartBatch() {
  // The last batch's jobs are over: the list starts again empty.
  if (!InBatch.empty()) {
    std::vector<int> indices;
    for (const auto& [index, file] : InBatch)
      indices.push_back(index);
    Session.Remove(indices);
    InBatch.clear();
  }
  if (Waiting.empty())
    return;
  std::vector<int> batch;
  for (const TWatchedFile& file : Waiting) {
    const int index = Session.Add(file.Path);
    InBatch[index] = file;
    batch.push_back(index);
  }
  Waiting.clear();
  Session.Start(MakeRunner(), &batch);
}

void TWatchSession::Run(const std::atomic<bool>& stop) {
  TFolderWatch watch(Setup.Folder, Setup.Settle, [this](const std::string& path) {
    return NotASource(path, Setup.Folder, OwnFolders, Session.Settings().Row, Journal);
  });
  // Said once the folder is watched: what arrives from now on is seen.
  Say(llInfo, "watching " + Setup.Folder);
  bool present = true;
  bool caughtUp = false; // and said so
  while (!stop) {
    // Caught up takes a whole round with nothing to do: one whose look at
    // the folder began after the last job ended, so that it heard of every
    // file those jobs (and their moves) made.
    bool busy = Session.Running();
    const std::vector<TWatchedFile> arrived = watch.Poll(std::chrono::milliseconds(250));
    busy = busy || !arrived.empty() || watch.Pending() > 0 || !watch.Present();
    for (const TWatchedFile& file : arrived) {
      if (Journal.Outcome(file))
        continue; // this very file ended before
      std::erase_if(Waiting, [&](const TWatchedFile& w) { return w.Path == file.Path; });
      Waiting.push_back(file);
    }
    if (watch.Present() != present) {
      present = watch.Present();
      Say(present ? llInfo : llError, present ? "watching " + Setup.Folder + " again"
                                              : "the watched folder " + Setup.Folder +
                                                    " is not there: waiting for it to come back");
    }
    busy = TakeEnded() || busy;
    if (!Session.Running() && !stop) {
      busy = TakeEnded() || busy; // what ended between the two looks
      StartBatch();
    }
    busy = busy || Session.Running() || !Waiting.empty();
    if (busy)
      caughtUp = false;
    else if (!caughtUp && !stop) {
      caughtUp = true;
      Say(llInfo, CaughtUp);
    }
  }
  Session.Abandon();
  while (!Session.Wait(std::chrono::milliseconds(100))) {
  }
  TakeEnded();
  // A job the stop caught is converted again at the next start, from the
  // beginning: what it wrote goes now.
  for (const auto& [index, file] : InBatch) {
    const TBatchJob job = Session.Job(index);
    if (!HasEnded(job.State) && !job.Output.empty()) {
      std::error_code ignored;
      fs::remove(job.Output, ignored);
    }
  }
}

} // namespace kestro
