/*
 * Turns a batch's callbacks into console text or JSON lines. JobChanged remembers each job's
 * source by index, so that JobLogged, which gets only an index, can name it, and it counts the
 * jobs that ended without being done. In text mode on a terminal, progress is redrawn on one line,
 * which Print clears before it writes.
 */
#include "ConsoleReport.h"

#include "SourceCheck.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>

namespace kestro {

using nlohmann::json;

namespace {

// One JSON line per event; the job's index and source when it has one.
void Emit(json event, int index, const std::string& source) {
  if (index >= 0)
    event["index"] = index;
  if (!source.empty())
    event["source"] = source;
  // Bytes that are not valid UTF-8, as file names may hold, are replaced; the default handler
  // would throw. The flush lets a reader on a pipe see each event at once.
  std::cout << event.dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
}

} // namespace

TConsoleReport::TConsoleReport(bool json, bool quiet, bool watching)
    : Json(json), Quiet(quiet), Terminal(isatty(STDOUT_FILENO) && !quiet && !json),
      Watching(watching) {}

std::string TConsoleReport::LineStart() const { return Terminal ? "\r\033[K" : ""; }

void TConsoleReport::Print(const std::string& line) {
  if (!Quiet && !Json)
    std::cout << LineStart() << line << "\n" << std::flush;
}

void TConsoleReport::JobChanged(int index, const TBatchJob& job, TJobChange change) {
  // Indexes may skip ahead: a first index of 4 makes five entries, four of them empty. The index
  // must not be negative here.
  if (index >= int(Sources.size()))
    Sources.resize(size_t(index) + 1);
  Sources[index] = job.Source;
  if (change == TJobChange::Progress) {
    const TJobProgress& p = job.Progress;
    if (Json)
      Emit({{"event", "progress"}, {"frame", p.Frame}, {"fps", p.Fps},
            {"current_ms", p.CurrentMs}, {"total_ms", p.TotalMs}, {"size", job.OutputSize},
            {"speed", p.Speed}},
           index, job.Source);
    if (Terminal) {
      // Cut, not rounded: a share of 0.999 shows 99%.
      const int percent = int(p.Share * 100);
      char figures[64];
      std::snprintf(figures, sizeof figures, "[%3d%%] ", percent);
      std::cout << LineStart() << figures
                << std::filesystem::path(job.Source).filename().string() << "  ";
      // Lands between the two stream writes only while C and C++ output stay synchronized, as they
      // are by default.
      std::printf("%.1fx", p.Speed);
      std::cout << (p.SecondsLeft >= 0 ? "  " + ClockText(p.SecondsLeft) + " left" : "")
                << std::flush;
    }
    return;
  }
  switch (job.State) {
  case TJobState::Done:
    if (Json)
      Emit({{"event", "result"}, {"status", "done"}, {"output", job.Output}}, index, job.Source);
    Print("done: " + job.Source + " -> " + job.Output);
    break;
  case TJobState::Skipped:
    // A skipped job counts as a failure, and JSON reports it as "failed" too; only the text tells
    // them apart.
    ++FailureCount;
    if (Json)
      Emit({{"event", "result"}, {"status", "failed"}, {"message", job.Reason}}, index, job.Source);
    Print("skipped: " + job.Reason);
    break;
  case TJobState::Failed:
    ++FailureCount;
    if (Json)
      Emit({{"event", "result"}, {"status", "failed"}, {"message", job.Reason}}, index, job.Source);
    Print("failed: " + NameOnce(job.Source, job.Reason));
    break;
  case TJobState::Canceled:
    ++FailureCount;
    if (Json)
      Emit({{"event", "result"}, {"status", "failed"}, {"message", "stopped"}}, index, job.Source);
    Print("failed: " + job.Source + ": stopped");
    break;
  default:
    break;
  }
}

void TConsoleReport::JobLogged(int index, TLogLevel level, const std::string& line) {
  if (level == llQuiet) // nothing is shown at the quiet level
    return;
  if (Json)
    Emit({{"event", "log"}, {"level", level == llError ? "error" : "info"}, {"message", line}},
         index, index >= 0 && index < int(Sources.size()) ? Sources[index] : std::string());
  else
    std::cerr << line << "\n";
}

void TConsoleReport::BatchEnded() {
  if (!Watching)
    EndOnce();
}

void TConsoleReport::EndOnce() {
  // Reached from BatchEnded or directly, so the flag keeps the end event to one.
  if (Ended)
    return;
  Ended = true;
  if (Json)
    Emit({{"event", "end"}}, -1, "");
}

} // namespace kestro
