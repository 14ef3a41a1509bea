// A batch of conversions, the same under the window and the command line:
// the list of sources, one preset and folder for all, jobs planned one at a
// time as their turn comes and run by a TJobRunner, their state kept as
// typed values, told to listeners and kept in a journal.
#pragma once

#include "BatchJob.h"
#include "JobClock.h"
#include "JobRunner.h"
#include "QueueJournal.h"
#include "SizeFit.h"
#include "SplitRules.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestro {

enum class TJobChange { State, Progress };

// Told on the runner's threads, one call at a time, with the session's
// lock held: a listener reads what it is given and calls no method of the
// session but Stop.
class TBatchListener {
public:
  virtual ~TBatchListener() = default;
  virtual void JobChanged(int /*index*/, const TBatchJob& /*job*/, TJobChange /*change*/) {}
  // A line of the job's log; -1: the batch's own.
  virtual void JobLogged(int /*index*/, TLogLevel /*level*/, const std::string& /*line*/) {}
  // Every job of the batch has ended, each told once.
  virtual void BatchEnded() {}
};

class TBatchSession : private TJobPlanner {
public:
  // `journalPath` empty: no journal.
  explicit TBatchSession(TBatchSettings settings, std::string journalPath = {});
  ~TBatchSession() override; // abandons a batch still running, and waits for it
  TBatchSession(const TBatchSession&) = delete;
  TBatchSession& operator=(const TBatchSession&) = delete;

  void AddListener(TBatchListener* listener); // before Start
  const TBatchSettings& Settings() const { return Setup; }
  // While no batch runs: the settings of the next one.
  void SetSettings(TBatchSettings settings);

  // While no batch runs: a source, Ready; its index. With a `problem` (it
  // cannot be read) it is Skipped with that reason.
  int Add(const std::string& source, const std::string& problem = {});
  // While no batch runs; indices of the list as it was.
  void Remove(std::vector<int> indices);
  // A failed, skipped or canceled job back to Ready; with `evenDone` a done
  // one too (its output stays: the next gets a name of its own).
  void Retry(int index, bool evenDone = false);
  // The jobs of a journal: done ones stay done, one that was running or
  // planned is Ready again with its partial output removed, waiting ones are
  // Ready; failed, skipped and canceled ones stay.
  void Restore(std::vector<TBatchJob> jobs);

  // Starts a batch of every Ready job, or of those of `only` that are
  // Ready; false when there is none.
  bool Start(std::unique_ptr<TJobRunner> runner, const std::vector<int>* only = nullptr);
  // The user's stop: running jobs stop, waiting ones are canceled, and the
  // journal says the batch ended.
  void Stop();
  // The same, but the journal keeps the batch to be brought back: an
  // interrupt, a window closed in the middle.
  void Abandon();
  // True once the batch has ended (or none runs) within `bound`.
  bool Wait(std::chrono::milliseconds bound);
  bool Running() const;

  int Count() const;
  TBatchJob Job(int index) const;
  std::vector<TBatchJob> Jobs() const;
  // The running batch as a whole: the share done (ended jobs in full), and
  // the seconds left at the pace so far (-1: not known).
  struct TTotal {
    // Sources that could not be read are not counted: they were never jobs.
    int Jobs = 0, Ended = 0, Done = 0, Failed = 0;
    double Share = 0, SecondsLeft = -1;
  };
  TTotal Total() const;
  // The worker process of a running job, or -1.
  pid_t WorkerPid(int index) const;
  // The journal's last problem (empty: none).
  std::string JournalError() const;

private:
  // TJobPlanner, on the runner's thread.
  std::string Source(int index) const override;
  TInputOptions Input(int index) const override;
  std::string Check(int index, TAVProbe& probe, bool keepOpen) override;
  TWorkerJob Plan(int index, const TAVProbe& probe, bool reserve) override;
  TWorkerJob PlanJob(int index, const TAVProbe& probe, bool reserve);
  // In how many parts job `index`'s pictures are encoded (1: whole); `whole`
  // says why not where parts were asked for.
  int PlanSplitParts(const TAVProbe& probe, const TWorkerJob& job, std::string& whole) const;
  // The job as one task of a split spread over machines.
  void PlanSplitTask(const TAVProbe& probe, TWorkerJob& job);
  // The settings' option lines read: the cut and the split they ask for.
  void TakeLines();

  void Progress(int index, int frame, int fps, int currentMs, int64_t size, int totalMs);
  void Log(int index, TLogLevel level, const std::string& line);
  void Terminate(int index, bool finished, bool exception, const std::string& message);
  // Records job `index` of the session: the journal and the listeners.
  void Changed(int index, TJobChange change);
  void WriteJournal(bool ended);
  void StopRunner(bool keepQueue);
  void EndOnce(int index, TJobState state, const std::string& reason);

  TBatchSettings Setup;
  TSplitAsk Split;      // what the batch's lines ask of the split
  std::string JobLines; // the batch's output lines less the split's: what each job gets
  mutable std::recursive_mutex Lock;
  std::condition_variable_any EndedSignal;
  std::vector<TBatchJob> List;
  std::vector<TBatchListener*> Listeners;
  std::unique_ptr<TJobRunner> Runner;
  std::vector<int> Batch;          // the session's index of each of the batch's jobs
  std::vector<TJobClock> Clocks;   // of the batch's jobs
  // Automatic jobs at once: each job's work (its source's bytes, for the
  // length and picture size they stand for) and the work not yet ended.
  std::vector<double> Work;
  double WorkLeft = 0;
  int CoresFor(int index) const; // 0: the runner's even share
  std::chrono::steady_clock::time_point BatchStart;
  bool IsRunning = false;
  bool KeepQueue = false; // abandoned: its stop is not the journal's news
  std::unique_ptr<TQueueJournal> Journal;
};

} // namespace kestro
