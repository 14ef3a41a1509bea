// One job of a batch as every front end sees it: typed state and figures,
// never text to be parsed back.
#pragma once

#include "PresetTable.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro {

enum class TJobState {
  Ready,    // in the list, in no batch yet
  Waiting,  // in the running batch, its turn to come
  Running,  // planned and converting
  Done,     // its output is complete
  Failed,   // it ran, or was planned, and could not convert
  Canceled, // stopped before its output was complete
  Skipped,  // its source could not be read: nothing was made
};

// "ready", "waiting", ... as the journal keeps them.
const char* JobStateName(TJobState state);
std::optional<TJobState> JobStateFromName(const std::string& name);
// Done, Failed, Canceled or Skipped: nothing more happens to it in its batch.
bool HasEnded(TJobState state);

struct TJobProgress {
  double Share = 0;        // 0 to 1 of the job
  double Speed = 0;        // as a multiple of real time; 0: not known yet
  double SecondsLeft = -1; // -1: not known
  // As the job reported them.
  int Frame = 0, Fps = 0;
  int64_t CurrentMs = 0, TotalMs = 0;
};

struct TBatchJob {
  std::string Source;
  TJobState State = TJobState::Ready;
  TJobProgress Progress;
  std::string Output;     // once planned
  int64_t OutputSize = 0; // bytes written so far
  std::string Reason;     // why it failed or was skipped
  std::vector<std::string> Log; // its lines, the newest kept (see LogLinesKept)
  static constexpr size_t LogLinesKept = 2000;
};

// What a batch converts its sources to and where.
struct TBatchSettings {
  TPresetRow Row;
  int64_t SizeLimit = 0;   // bytes every output fits; 0: none
  bool SameFolder = false; // outputs beside their sources
  std::string OutputFolder;
  std::string InputLines;  // option lines for every input
  std::string OutputLines; // option lines for every output, after the row's own
  // 0: automatic, as many as the cores, each job given cores by its share
  // of the batch's work, so that the batch ends soonest.
  int JobsAtOnce = 1;
};

} // namespace kestro
