// A batch that never ends: the sources are the files that arrive in a
// watched folder, each converted once (see TWatchJournal) as soon as it is
// complete (see TFolderWatch). Files found together form a batch of their
// own in the session; those that arrive while it runs wait for its end.
// What becomes of a source whose output is done: kept, moved, or deleted
// once its output was checked complete. A source whose job failed is never
// touched.
#pragma once

#include "BatchSession.h"
#include "FolderWatch.h"
#include "WatchJournal.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestro {

enum class TAfterDone { Keep, Move, Delete };

struct TWatchSettings {
  std::string Folder;
  std::chrono::milliseconds Settle{10000};
  TAfterDone After = TAfterDone::Keep;
  std::string MoveTo; // with TAfterDone::Move
};

// Whether `path`, under the watched `folder`, is no source for a watch that
// converts with `row`: a hidden file or folder (temporary files of copies
// and downloads, this program's parts), a name of no video or sound, a file
// in `own` (folders inside the watched one where outputs or moved sources
// go), an output of the journal's, or one named as this row names outputs.
bool NotASource(const std::string& path, const std::string& folder,
                const std::vector<std::filesystem::path>& own, const TPresetRow& row,
                const TWatchJournal& journal);
// Of `folders` (outputs, moved sources), those inside the watched `folder`.
std::vector<std::filesystem::path> FoldersInside(const std::string& folder,
                                                 const std::vector<std::string>& folders);

class TWatchSession : private TBatchListener {
public:
  using TRunnerMaker = std::function<std::unique_ptr<TJobRunner>()>;
  // `session` runs the jobs (its settings: the batch's preset and folder);
  // each batch gets a runner from `makeRunner`. `say` is told what the
  // watch itself has to say.
  TWatchSession(TWatchSettings settings, TBatchSession& session, TRunnerMaker makeRunner,
                std::function<void(TLogLevel, const std::string&)> say);

  // Watches until `stop` is set, then stops the running jobs as a stop
  // does: what they converted is taken again at the next start. Each time
  // it has caught up (every file that arrived is converted, failed or was
  // seen before, and nothing runs) it says CaughtUp once.
  void Run(const std::atomic<bool>& stop);
  static constexpr const char* CaughtUp = "caught up: waiting for new files";

private:
  void JobChanged(int index, const TBatchJob& job, TJobChange change) override;
  bool TakeEnded(); // whether any job had ended
  void StartBatch();
  void AfterDone(const TWatchedFile& file, const std::string& output);
  bool OutputComplete(const std::string& source, const std::string& output, std::string& why);

  TWatchSettings Setup;
  TBatchSession& Session;
  TRunnerMaker MakeRunner;
  std::function<void(TLogLevel, const std::string&)> Say;
  TWatchJournal Journal;
  std::vector<std::filesystem::path> OwnFolders; // outputs and moved sources, when inside
  std::vector<TWatchedFile> Waiting;             // complete, not yet in a batch
  std::map<int, TWatchedFile> InBatch;           // by the session's index
  // Jobs that ended, as the session told them (on its runner's threads).
  struct TEnded {
    int Index;
    TJobState State;
    std::string Output, Reason;
  };
  std::mutex EndedLock;
  std::vector<TEnded> Ended;
};

} // namespace kestro
