// The worker of a job whose pictures are encoded in parts: it cuts the
// source, runs a worker of its own for each part and one for the sound, and
// joins what they encoded into the job's output.
#pragma once

#include "ConverterEvents.h"
#include "OptionRecords.h"

#include <functional>
#include <string>

namespace kestro {

class TWorkerChannel;

struct TSplitJob {
  std::string Source, Output;
  TInputOptions Input;
  TOutputOptions Options;
  TLogLevel LogLevel = llQuiet;
  int Parts = 1;
  std::string WorkerPath; // the program the part workers run
  // One task of a split spread over machines (see TSplitAsk): this part
  // alone (0: every part), or the join alone, the parts' files in Folder.
  int Part = 0;
  bool Join = false;
  std::string Folder;
};

// Hands over what stops the running parts; true when a stop came already.
using TStopHandover = std::function<bool(std::function<void()>)>;

// Runs `job` in parts. Returns the failure ("stopped" when stopped), or an
// empty text once the output is complete. Where the source cannot be split
// it says why in the log, does nothing and sets `split` false: the job is
// then converted whole (a task of a split fails instead).
std::string RunSplitJob(const TSplitJob& job, TWorkerChannel& events, const TStopHandover& handover,
                        bool& split);

} // namespace kestro
