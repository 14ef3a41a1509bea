// The journal of a batch: its settings and every job's state, so that a
// batch cut by a crash, a logout or a window closed by mistake can be
// brought back. A snapshot line is written whole and put in place at once
// (a new file renamed over the old); each change of a job's state is then
// one line added to it, and the file is written whole again once the lines
// outnumber the jobs, so a batch of any size costs each change one short
// write. A line cut short by a crash is not read.
#pragma once

#include "BatchJob.h"

#include <optional>
#include <string>
#include <vector>

namespace kestro {

class TQueueJournal {
public:
  explicit TQueueJournal(std::string path);
  ~TQueueJournal();
  TQueueJournal(const TQueueJournal&) = delete;
  TQueueJournal& operator=(const TQueueJournal&) = delete;

  // $XDG_STATE_HOME/KestroVideo/`fileName` (~/.local/state when unset).
  static std::string DefaultPath(const std::string& fileName);

  const std::string& Path() const { return FilePath; }
  // The whole batch, in place of what the file held; false (and Error set)
  // when it cannot be written: the batch runs on without a journal.
  bool Write(const TBatchSettings& settings, const std::vector<TBatchJob>& jobs, bool ended);
  // One job's state, output and reason. True when the file should be
  // written whole again (Write) to stay short.
  bool Change(int index, const TBatchJob& job);
  // The batch ended: there is nothing to bring back.
  void End();

  struct TContents {
    TBatchSettings Settings; // the row's entry text in Settings.Row.Text
    std::vector<TBatchJob> Jobs;
    bool Ended = false;
  };
  // What `path` holds; nothing when it does not exist or cannot be read
  // (`error` says why, empty when there is no file).
  static std::optional<TContents> Read(const std::string& path, std::string& error);

  std::string Error;

private:
  void Append(const std::string& line);
  std::string FilePath;
  int Fd = -1; // open for adding lines since the last Write
  size_t Lines = 0, JobCount = 0;
};

} // namespace kestro
