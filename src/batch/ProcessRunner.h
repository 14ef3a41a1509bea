// Runs each job in a worker process of its own (kestroconvert --worker), so
// that a crash or a runaway job costs that job alone. The events are the
// component's: progress, log, and terminate with the job index, then -1 once
// every job has ended. They come on the runner's own thread.
#pragma once

#include "QxAVConverter.h"
#include "SizeFit.h"
#include "WorkerTemplate.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro {

struct TWorkerJob {
  std::string Source, Output;
  TInputOptions Input;
  TOutputOptions Options;
  // Opened when the job was added; the runner hands it to the worker and
  // closes it, so that a source removed meanwhile is still read. -1: none.
  int SourceFd = -1;
  bool OutputReserved = false; // an empty file holds the output's name
  // Why the job cannot run at all, known before it begins (a source that
  // cannot be read); its end says so without a worker. Empty: it can run.
  std::string Refused;
  // The size the output must fit (LimitBytes 0: none); a job whose fit has
  // an Error fails with it without running.
  TSizeFit Fit;
  // The cores it may keep busy (0: the cores divided by the jobs at once).
  // The runner starts no job whose cores, with the running jobs', would be
  // more than the machine's, unless nothing runs.
  int Cores = 0;
  // Its pictures encoded in this many parts, by workers of its worker's
  // own, and joined (1: whole; its worker may still find it cannot split).
  int SplitParts = 1;
  // One task of a split spread over machines (see TSplitAsk): its part
  // (0: none), or the join, with the parts' files in SplitFolder.
  int SplitPart = 0;
  bool SplitJoin = false;
  std::string SplitFolder;
};

// A job for `source`, set up as the parent does it: a file is opened now (a
// pipe or a device is left for its worker to open, as it can be read once),
// and the output's name is taken at once with an empty file, so that the
// next job planned gets a name of its own.
TWorkerJob MakeWorkerJob(const std::string& source, const TInputOptions& input,
                         const std::string& output, const TOutputOptions& options);

// The option line that shares the machine's cores among `jobsAtOnce` jobs:
// jobs times the threads of each stay within the cores. It goes before a
// job's own lines, so that a "cores" line of the user's wins.
std::string CoreShareLine(int jobsAtOnce);

struct TRunnerSettings {
  std::string WorkerPath;                 // the kestroconvert to run with --worker
  int StallTimeoutS = 120;                // no progress for this long fails the job
  uint64_t MemoryLimit = uint64_t(4) << 30; // address space per worker; 0: none
  int KillAfterMs = 5000;                 // after Stop, SIGKILL for workers still there
  TLogLevel LogLevel = llQuiet;
  // Workers are made by a template process (see WorkerTemplate.h): copies of
  // a process with the libraries loaded, rather than fresh programs that
  // load them for each job. Where the template cannot be had, workers start
  // afresh.
  bool KeepTemplate = false;
};

class TProcessRunner {
public:
  explicit TProcessRunner(TRunnerSettings settings);
  ~TProcessRunner(); // stops the workers and waits for them
  TProcessRunner(const TProcessRunner&) = delete;
  TProcessRunner& operator=(const TProcessRunner&) = delete;

  TLogEvent OnLog;
  TProgressEvent OnProgress;
  TTerminateEvent OnTerminate;

  // Before Start: starts `count` workers now, which load the media libraries
  // while the caller plans the jobs; the first jobs go to them. Workers left
  // without a job end when the runner does.
  void Prestart(int count);
  // As Prestart, but each worker is a copy of this process that runs
  // `entry` (its result is the worker's exit status): the media libraries
  // loaded here come along, rather than being loaded again. Only while no
  // other thread runs, since a copy would hold that thread's locks for ever;
  // call it right after loading. Returns how many were made (none when
  // another thread runs). With KeepTemplate, the template is such a copy too.
  int Prefork(int count, const std::function<int()>& entry);
  // Starts the batch with up to `parallel` workers at once; returns at once.
  // While jobs wait, one more worker is started ahead for the next of them.
  void Start(std::vector<TWorkerJob> jobs, int parallel);
  // The same for `count` jobs, each made by `feed` on the runner's thread
  // right before it begins: a batch of any size holds open only the sources
  // of the jobs that run.
  using TJobFeed = std::function<TWorkerJob(int index)>;
  void Start(int count, TJobFeed feed, int parallel);
  // Any thread: SIGTERM to every worker (the outputs keep their trailers),
  // SIGKILL to those still there after KillAfterMs; jobs not begun end unfinished.
  void Stop();
  // Waits for the batch to end (no bound: callers bound it with Stop).
  void Wait();
  // False in sanitizer builds: their shadow memory needs more address space
  // than any sensible cap, so the workers run without one there.
  static bool MemoryCapApplies();
  // The address space cap a worker gets (0: none).
  uint64_t WorkerMemoryCap() const;
  // The worker process of a running job, or -1.
  pid_t WorkerPid(int index) const;

private:
  struct TWorker;
  // A worker process started ahead, waiting for its job.
  struct TSpare {
    pid_t Pid = -1;
    int In = -1;  // the job goes here (a socket: the source's descriptor goes along)
    int Out = -1; // its events
    bool FromTemplate = false; // the template's child, not ours: it reports its end
    int Handle = -1;           // the template's child: its pid descriptor (-1: none)
  };
  void Loop();
  // The cores the running jobs were given (an even share counting one).
  static int BusyCores(const std::vector<std::unique_ptr<TWorker>>& running);
  bool Launch(int index, TWorker& worker);
  // Starts the worker program, or with `entry` a copy of this process; with
  // KeepTemplate and no `entry`, the template makes it.
  bool Spawn(TSpare& spare, const std::function<int()>* entry = nullptr);
  bool SpawnFromTemplate(TSpare& spare);
  // Ends the workers started ahead that got no job.
  void EndSpares();
  // Takes one line of a worker's events; false when it is no event a
  // worker sends (not JSON, an unknown event, a field of the wrong type,
  // longer than MessageBound): that worker is then ended and its job failed.
  bool HandleLine(TWorker& worker, const std::string& line);
  static constexpr size_t MessageBound = 64 * 1024;
  // SIGKILL; true when the worker counts as ended at once.
  bool KillWorker(TWorker& worker);
  void Finish(TWorker& worker);
  // The output of a job that failed or never ran; `onlyEmpty`: a placeholder only.
  void RemoveOutput(int index, bool onlyEmpty);

  TRunnerSettings Settings;
  std::vector<TWorkerJob> Jobs; // made by Feed as each job begins
  TJobFeed Feed;
  size_t Fed = 0;      // jobs made so far
  size_t FedAhead = 0; // how many beyond the running ones are made; 0: not worked out yet
  void FeedAhead(size_t until);
  int Parallel = 1;
  mutable std::mutex PidLock;
  std::vector<pid_t> Pids;
  std::vector<TSpare> Spares; // used by the runner's thread once started
  std::unique_ptr<TWorkerTemplate> Template; // likewise
  bool TemplateTried = false;
  std::atomic<bool> Stopping{false};
  int WakeFds[2] = {-1, -1}; // Stop wakes the loop's poll
  std::thread Runner;
};

} // namespace kestro
