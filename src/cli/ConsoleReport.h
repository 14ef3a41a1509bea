// kestroconvert's report of a batch: a line per ended job ("done: ...",
// "failed: ...", "skipped: ..."), the running job's progress on a terminal,
// and its log on standard error; or, with --json, every event as a JSON line
// on standard output.
#pragma once

#include "BatchSession.h"

#include <mutex>

namespace kestro {

class TConsoleReport : public TBatchListener {
public:
  // `watching`: the batches of a watch, whose end is the watch's, not each
  // batch's.
  TConsoleReport(bool json, bool quiet, bool watching = false);
  void JobChanged(int index, const TBatchJob& job, TJobChange change) override;
  void JobLogged(int index, TLogLevel level, const std::string& line) override;
  void BatchEnded() override;
  // The batch's end when it never began.
  void EndOnce();
  int Failures() const { return FailureCount; }
  // What a line of its own needs first: the progress line cleared.
  std::string LineStart() const;

private:
  void Print(const std::string& line);
  const bool Json, Quiet, Terminal, Watching;
  int FailureCount = 0;
  bool Ended = false;
  std::vector<std::string> Sources; // by job index, as the jobs are told
};

} // namespace kestro
