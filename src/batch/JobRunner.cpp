/*
 * Runs a batch's jobs in two ways behind one interface, both reporting with the job's index in the
 * batch. The worker way plans each job in a callback handed to its process runner. The in-process
 * way checks, adds and plans the whole batch inside Start, before the first conversion begins.
 * There BatchIndex turns the component's job numbers back into batch indexes, and Running, guarded
 * by Lock, is what Wait sleeps on until the event for job -1 comes.
 */
#include "JobRunner.h"

#include "BatchOutput.h"

namespace kestro {

TWorkerRunner::TWorkerRunner(TRunnerSettings settings) : Processes(std::move(settings)) {}

void TWorkerRunner::Start(int count, int parallel, TJobPlanner& planner) {
  // The handlers are passed on here, so they have to be set before Start.
  Processes.OnLog = OnLog;
  Processes.OnProgress = OnProgress;
  Processes.OnTerminate = OnTerminate;
  // The source is looked at only while its output is planned; the worker
  // opens it for itself, or reads the descriptor that comes with the job.
  Processes.Start(count, [&planner](int index) {
    TAVProbe probe;
    probe.Enable();
    if (std::string problem = planner.Check(index, probe, true); !problem.empty()) {
      TWorkerJob refused;
      refused.Source = planner.Source(index);
      refused.Refused = std::move(problem);
      return refused;
    }
    return planner.Plan(index, probe, true);
  }, parallel);
}

TInProcessRunner::TInProcessRunner(const std::string& libraryFolder, TLogLevel logLevel)
    : LibraryFolder(libraryFolder) {
  Converter.SetLogLevel(logLevel);
  Converter.SetProgressInterval(200);
}

TInProcessRunner::~TInProcessRunner() {
  // Stop comes first: Wait alone would last until the batch had run to its end. Without a Start,
  // Running is false and Wait does not block.
  Stop();
  Wait();
}

void TInProcessRunner::Ended() {
  std::lock_guard<std::mutex> guard(Lock);
  Running = false;
  AllEnded.notify_all();
}

void TInProcessRunner::Start(int count, int parallel, TJobPlanner& planner) {
  const auto refuse = [this](int index, const std::string& reason) {
    if (OnTerminate)
      OnTerminate(index, false, true, reason);
  };
  Converter.OnLog = [this](int job, TLogLevel level, const std::string& line) {
    // As a worker does: a failed run's own message comes whatever the level.
    if (OnLog && level <= Converter.LogLevel())
      OnLog(job >= 0 && job < int(BatchIndex.size()) ? BatchIndex[job] : job, level, line);
  };
  Converter.OnProgress = [this](int job, int frame, int fps, int current, float quality,
                                float bitrate, int64_t size, int total) {
    if (OnProgress && job >= 0 && job < int(BatchIndex.size()))
      OnProgress(BatchIndex[job], frame, fps, current, quality, bitrate, size, total);
  };
  Converter.OnTerminate = [this](int job, bool finished, bool exception, const std::string& why) {
    // Job -1 ends the batch. Ended comes after the handler, so that Wait cannot return while that
    // last event is still being delivered.
    if (job == -1) {
      if (OnTerminate)
        OnTerminate(-1, false, false, "");
      Ended();
    } else if (OnTerminate && job >= 0 && job < int(BatchIndex.size()))
      OnTerminate(BatchIndex[job], finished, exception, why);
  };
  {
    // Set before anything can end the batch; set later, it could overwrite an end already
    // reported, and Wait would never return.
    std::lock_guard<std::mutex> guard(Lock);
    Running = true;
  }
  if (!Converter.LoadLibraries(LibraryFolder, true)) {
    for (int index = 0; index < count; ++index)
      refuse(index, "the media libraries cannot be loaded: " + Converter.LastError);
    // No job will run, so the end is raised by hand; the handler above clears Running for Wait.
    Converter.OnTerminate(-1, false, false, "");
    return;
  }
  // Jobs at once share the cores.
  const std::string coreShare = CoreShareLine(std::min(parallel, count));
  for (int index = 0; index < count; ++index) {
    if (std::string problem = planner.Check(index, Converter.Probe, false); !problem.empty()) {
      refuse(index, problem);
      continue;
    }
    TInputOptions input = planner.Input(index);
    const int job = Converter.AddInput(planner.Source(index), &input);
    if (job < 0) {
      refuse(index, Converter.LastError);
      continue;
    }
    // If batch job 1 is refused and the component numbers its jobs 0 and 1, this holds {0, 2}.
    BatchIndex.resize(size_t(job) + 1);
    BatchIndex[job] = index;
    TWorkerJob plan = planner.Plan(index, Converter.Jobs(job).Probe, false);
    Converter.Probe.Close();
    plan.Options.ExtraOptions = coreShare + plan.Options.ExtraOptions;
    if (!plan.Refused.empty() || !Converter.SetOutput(job, plan.Output, &plan.Options)) {
      Converter.DeleteJob(job);
      // Goes with DeleteJob, so that no entry is left for a job that was dropped.
      BatchIndex.pop_back();
      refuse(index, plan.Refused.empty() ? Converter.LastError : plan.Refused);
    }
  }
  if (Converter.JobCount() > 0)
    Converter.StartJobs(parallel);
  else
    Converter.OnTerminate(-1, false, false, "");
}

void TInProcessRunner::Stop() { Converter.StopJobs(); }

void TInProcessRunner::Abort() { Converter.Abort(); }

void TInProcessRunner::Wait() {
  std::unique_lock<std::mutex> guard(Lock);
  AllEnded.wait(guard, [this] { return !Running; });
  guard.unlock();
  Converter.ClearJobs(); // the untouched outputs of jobs that never ran go with them
}

} // namespace kestro
