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
};

// Hands over what stops the running parts; true when a stop came already.
using TStopHandover = std::function<bool(std::function<void()>)>;

// Runs `job` in parts. Returns the failure ("stopped" when stopped), or an
// empty text once the output is complete. Where the source cannot be split
// it says why in the log, does nothing and sets `split` false: the job is
// then converted whole.
std::string RunSplitJob(const TSplitJob& job, TWorkerChannel& events, const TStopHandover& handover,
                        bool& split);

} // namespace kestro
