// kestroconvert --worker: one job from standard input, its events as JSON
// lines on standard output, so that a crash costs that job alone.
#pragma once

#include <signal.h>

#include <string>

namespace kestro {

// The signals that stop a job: SIGINT and SIGTERM.
sigset_t StopSignals();

// Runs the job; the stop signals must be blocked in the caller's threads.
int RunWorker(const std::string& libraryFolder);

} // namespace kestro
