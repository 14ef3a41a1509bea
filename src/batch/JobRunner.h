// What runs a batch's jobs: worker processes (one each, sandboxed), or
// threads of this process for sources that can be read once only. The
// session plans each job through a TJobPlanner and hears the runner's
// events with the job's index in the batch.
#pragma once

#include "AVProbe.h"
#include "OptionRecords.h"
#include "ProcessRunner.h"
#include "QxAVConverter.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestro {

// Called on the runner's thread; what it says of a job, it says once.
class TJobPlanner {
public:
  virtual ~TJobPlanner() = default;
  virtual std::string Source(int index) const = 0;
  virtual TInputOptions Input(int index) const = 0;
  // Why job `index` cannot be read at all (empty: it can). With `keepOpen`
  // the source is left open in `probe` for planning (a pipe is not opened).
  virtual std::string Check(int index, TAVProbe& probe, bool keepOpen) = 0;
  // The job planned from `probe`; with `reserve` the output's name is taken
  // at once with an empty file and a file source is opened for the worker.
  // A job that cannot run has Refused or Fit.Error set.
  virtual TWorkerJob Plan(int index, const TAVProbe& probe, bool reserve) = 0;
};

class TJobRunner {
public:
  virtual ~TJobRunner() = default;
  // Runs jobs 0 to count - 1, at most `parallel` at once; returns at once.
  // The planner is asked as late as each runner can: right before a worker's
  // job begins, so that a batch of any size holds few files open.
  virtual void Start(int count, int parallel, TJobPlanner& planner) = 0;
  // Any thread: running jobs stop with their outputs closed properly; jobs
  // not begun end unfinished.
  virtual void Stop() = 0;
  // As Stop, on an interrupt: at once, even a job still opening its source.
  virtual void Abort() { Stop(); }
  virtual void Wait() = 0; // bounded by Stop
  // The worker process of running job `index`, or -1 (none, or not running).
  virtual pid_t WorkerPid(int /*index*/) const { return -1; }

  // The component's events: the job's index in the batch, -1 at the end.
  TLogEvent OnLog;
  TProgressEvent OnProgress;
  TTerminateEvent OnTerminate;
};

// Each job in a worker process of its own.
class TWorkerRunner : public TJobRunner {
public:
  explicit TWorkerRunner(TRunnerSettings settings);
  void Start(int count, int parallel, TJobPlanner& planner) override;
  void Stop() override { Processes.Stop(); }
  void Wait() override { Processes.Wait(); }
  pid_t WorkerPid(int index) const override { return Processes.WorkerPid(index); }
  // Before Start, see TProcessRunner.
  TProcessRunner& Workers() { return Processes; }

private:
  TProcessRunner Processes;
};

// Every job in this process, on the component's threads. Its jobs are set
// up when the batch starts: a pipe's beginning, read to plan its output, is
// still there for its job.
class TInProcessRunner : public TJobRunner {
public:
  // The libraries in `libraryFolder` are loaded with every part.
  TInProcessRunner(const std::string& libraryFolder, TLogLevel logLevel);
  ~TInProcessRunner() override;
  void Start(int count, int parallel, TJobPlanner& planner) override;
  void Stop() override;
  void Wait() override;
  void Abort() override;

private:
  void Ended();
  TQxAVConverter Converter;
  std::string LibraryFolder;
  std::vector<int> BatchIndex; // of each of the component's jobs
  std::mutex Lock;
  std::condition_variable AllEnded;
  bool Running = false;
};

} // namespace kestro
