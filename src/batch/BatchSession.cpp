/*
 * Runs a list of sources as one batch and keeps the state of each job. Start gathers Ready jobs
 * into Batch, and from then on two numberings are in use: the runner and the planner methods count
 * positions in Batch, while callers, listeners and the journal count positions in List. The
 * runner's threads call back through Check and Plan before a job and through Log, Progress and
 * Terminate during it; ends pass through EndOnce, and Changed tells the journal first and the
 * listeners after. One recursive lock guards this state, and edits of the list are refused while
 * IsRunning is set.
 */
#include "BatchSession.h"

#include "BatchOutput.h"
#include "CoreBudget.h"
#include "InputSource.h"
#include "SizeFit.h"
#include "SourceCheck.h"
#include "SplitRules.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace kestro {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The steady clock does not jump when the system time is set, so differences between two samples
// hold.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SteadyClock::now().time_since_epoch())
      .count();
}

} // namespace

const char* JobStateName(TJobState state) {
  switch (state) {
  case TJobState::Ready: return "ready";
  case TJobState::Waiting: return "waiting";
  case TJobState::Running: return "running";
  case TJobState::Done: return "done";
  case TJobState::Failed: return "failed";
  case TJobState::Canceled: return "canceled";
  case TJobState::Skipped: return "skipped";
  }
  // Reached only by a value outside the enumeration.
  return "ready";
}

// Searches the names JobStateName gives, so both directions agree. A new state has to be added to
// this list as well, or its name is not read back.
std::optional<TJobState> JobStateFromName(const std::string& name) {
  for (TJobState state : {TJobState::Ready, TJobState::Waiting, TJobState::Running,
                          TJobState::Done, TJobState::Failed, TJobState::Canceled,
                          TJobState::Skipped})
    if (name == JobStateName(state))
      return state;
  return std::nullopt;
}

// The gate for late reports: Progress and EndOnce leave an ended job alone, and Retry takes
// nothing but ended ones.
bool HasEnded(TJobState state) {
  return state == TJobState::Done || state == TJobState::Failed ||
         state == TJobState::Canceled || state == TJobState::Skipped;
}

TBatchSession::TBatchSession(TBatchSettings settings, std::string journalPath)
    : Setup(std::move(settings)) {
  TakeLines();
  if (!journalPath.empty())
    Journal = std::make_unique<TQueueJournal>(std::move(journalPath));
}

// The runner's threads call into this object, so its members must outlive them. Abandon does
// nothing when no batch runs; the wait still lets the last runner finish.
TBatchSession::~TBatchSession() {
  Abandon();
  if (Runner)
    Runner->Wait();
}

void TBatchSession::AddListener(TBatchListener* listener) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  Listeners.push_back(listener);
}

// Refused during a batch because the planner methods read Setup, Split and JobLines on the
// runner's threads without taking the lock.
void TBatchSession::SetSettings(TBatchSettings settings) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  if (IsRunning)
    return;
  Setup = std::move(settings);
  TakeLines();
}

void TBatchSession::TakeLines() {
  // The settings keep every line, so that the journal brings the split back
  // with the batch; the jobs get the rest.
  Split = TakeSplitLines(Setup.OutputLines, JobLines);
}

// Returns the position in List, or -1 while a batch runs. A source with a problem still takes a
// place in the list, but Start passes over it since it is not Ready.
int TBatchSession::Add(const std::string& source, const std::string& problem) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  if (IsRunning)
    return -1;
  TBatchJob job;
  job.Source = source;
  if (!problem.empty()) {
    job.State = TJobState::Skipped;
    job.Reason = problem;
  }
  List.push_back(std::move(job));
  return int(List.size()) - 1;
}

void TBatchSession::Remove(std::vector<int> indices) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  if (IsRunning)
    return;
  // Sorting backwards gives descending order, so an erase does not shift the positions still to be
  // erased. Duplicates must go too: {1, 3, 1} becomes 3, 1; a second 1 would erase the job that
  // had moved into that place.
  std::sort(indices.rbegin(), indices.rend());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  for (int index : indices)
    if (index >= 0 && index < int(List.size()))
      List.erase(List.begin() + index);
  Batch.clear(); // a list edited has no batch
  Clocks.clear();
}

// The new record takes over nothing but the source, so output, reason, log and progress go back to
// their defaults. Bad indices and jobs that have not ended are ignored.
void TBatchSession::Retry(int index, bool evenDone) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  if (IsRunning || index < 0 || index >= int(List.size()) || !HasEnded(List[index].State) ||
      (List[index].State == TJobState::Done && !evenDone))
    return;
  TBatchJob again;
  again.Source = List[index].Source;
  List[index] = std::move(again);
}

void TBatchSession::Restore(std::vector<TBatchJob> jobs) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  if (IsRunning)
    return;
  for (TBatchJob& job : jobs) {
    job.Progress = {};
    if (job.State == TJobState::Running || job.State == TJobState::Waiting) {
      // Named by its batch, so the file is that batch's: a cut output, or
      // the empty file that held its name.
      std::error_code ignored;
      if (!job.Output.empty())
        fs::remove(job.Output, ignored);
      job.Output.clear();
      job.State = TJobState::Ready;
    }
  }
  List = std::move(jobs);
  Batch.clear();
  Clocks.clear();
}

// Returns false without starting when a batch runs, no runner is given or no chosen job is Ready.
// In the last case Batch has already been emptied, so Total then counts nothing.
bool TBatchSession::Start(std::unique_ptr<TJobRunner> runner, const std::vector<int>* only) {
  std::unique_lock<std::recursive_mutex> guard(Lock);
  if (IsRunning || !runner)
    return false;
  Batch.clear();
  for (int index = 0; index < int(List.size()); ++index)
    if (List[index].State == TJobState::Ready &&
        (!only || std::find(only->begin(), only->end(), index) != only->end()))
      Batch.push_back(index);
  if (Batch.empty())
    return false;
  if (Runner)
    Runner->Wait(); // the last batch's, ended
  Runner = std::move(runner);
  // Clocks and Work run parallel to Batch: the same position means the same job in all three.
  Clocks.assign(Batch.size(), TJobClock());
  Work.assign(Batch.size(), 0);
  WorkLeft = 0;
  // Work is measured for automatic sharing alone. Otherwise WorkLeft stays 0, which makes CoresFor
  // answer 0. The floor of 1 keeps an empty file from counting as no work.
  if (Setup.JobsAtOnce == 0)
    for (size_t i = 0; i < Batch.size(); ++i) {
      std::error_code error;
      const auto bytes = std::filesystem::file_size(List[Batch[i]].Source, error);
      Work[i] = error ? 1.0 : std::max(1.0, double(bytes)); // a pipe: unknown, small
      WorkLeft += Work[i];
    }
  BatchStart = SteadyClock::now();
  IsRunning = true;
  KeepQueue = false;
  for (int index : Batch) {
    List[index].State = TJobState::Waiting;
    List[index].Log.clear();
  }
  // The states are set first, so the journal shows the batch as Waiting before a listener hears of
  // it.
  WriteJournal(false);
  for (int index : Batch)
    for (TBatchListener* listener : Listeners)
      listener->JobChanged(index, List[index], TJobChange::State);
  // The callbacks are in place before the runner starts, since its reports can come as soon as it
  // does.
  Runner->OnLog = [this](int job, TLogLevel level, const std::string& line) {
    Log(job, level, line);
  };
  Runner->OnProgress = [this](int job, int frame, int fps, int current, float, float,
                              int64_t size, int total) {
    Progress(job, frame, fps, current, size, total);
  };
  Runner->OnTerminate = [this](int job, bool finished, bool exception, const std::string& why) {
    Terminate(job, finished, exception, why);
  };
  // The lock is given up before the runner starts: its threads need it for planning and reports.
  // The reference and count are taken while it is still held.
  TJobRunner& started = *Runner;
  const int count = int(Batch.size());
  guard.unlock();
  // Automatic mode allows as many jobs as there are usable cores; a negative setting counts as 1.
  started.Start(count, Setup.JobsAtOnce == 0 ? UsableCores() : std::max(1, Setup.JobsAtOnce),
                *this);
  return true;
}

void TBatchSession::StopRunner(bool keepQueue) {
  TJobRunner* runner = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    if (!IsRunning)
      return;
    // Once set for a batch this stays set: a plain Stop after an Abandon does not make the journal
    // forget the queue.
    KeepQueue = KeepQueue || keepQueue;
    runner = Runner.get();
  }
  // Not under the lock: a runner may wait for its jobs' events to be taken.
  if (keepQueue)
    runner->Abort();
  else
    runner->Stop();
}

void TBatchSession::Stop() { StopRunner(false); }

void TBatchSession::Abandon() { StopRunner(true); }

// Waiting releases the lock by one level only, so a thread that already holds it, such as a
// listener in a callback, would keep the runner from reporting the end. False means the bound
// passed with the batch still running.
bool TBatchSession::Wait(std::chrono::milliseconds bound) {
  std::unique_lock<std::recursive_mutex> guard(Lock);
  if (!EndedSignal.wait_for(guard, bound, [this] { return !IsRunning; }))
    return false;
  TJobRunner* runner = Runner.get();
  guard.unlock();
  if (runner)
    runner->Wait(); // its thread is done with its last event
  return true;
}

bool TBatchSession::Running() const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return IsRunning;
}

int TBatchSession::Count() const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return int(List.size());
}

// Gives a copy, so the caller's job does not change under it. An index outside the list, negative
// ones included, throws std::out_of_range.
TBatchJob TBatchSession::Job(int index) const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return List.at(size_t(index));
}

std::vector<TBatchJob> TBatchSession::Jobs() const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return List;
}

// With four jobs, one done, one half through and two waiting, the share is 1.5 / 4 = 0.375; after
// 30 seconds that leaves 30 * 0.625 / 0.375 = 50. A canceled job counts as ended and as a full
// share, but neither as done nor as failed.
TBatchSession::TTotal TBatchSession::Total() const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  TTotal total;
  double shares = 0;
  for (int index : Batch) {
    const TBatchJob& job = List[index];
    if (job.State == TJobState::Skipped)
      continue;
    ++total.Jobs;
    if (HasEnded(job.State)) {
      ++total.Ended;
      total.Done += job.State == TJobState::Done;
      total.Failed += job.State == TJobState::Failed;
      shares += 1;
    } else if (job.State == TJobState::Running)
      shares += job.Progress.Share;
  }
  total.Share = total.Jobs > 0 ? shares / total.Jobs : 0;
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - BatchStart).count();
  // Very early the division by a tiny share would give wild figures, so until both bounds are
  // passed the seconds left stay at -1, not known.
  if (IsRunning && total.Share > 0.02 && elapsed > 0.5)
    total.SecondsLeft = elapsed * (1 - total.Share) / total.Share;
  return total;
}

// Turns the list position into the batch position the runner knows; a job outside the batch gives
// -1.
pid_t TBatchSession::WorkerPid(int index) const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  const auto at = std::find(Batch.begin(), Batch.end(), index);
  return IsRunning && Runner && at != Batch.end() ? Runner->WorkerPid(int(at - Batch.begin())) : -1;
}

std::string TBatchSession::JournalError() const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return Journal ? Journal->Error : std::string();
}

// Here `index` is a position in Batch, not in List; one beyond the batch throws.
std::string TBatchSession::Source(int index) const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return List[Batch.at(size_t(index))].Source;
}

TInputOptions TBatchSession::Input(int index) const {
  TInputOptions input;
  InitInputOptions(input);
  input.FileName = Source(index);
  input.ExtraOptions = Setup.InputLines;
  return input;
}

// An empty result means the source can be used. Otherwise the job ends as Skipped before the
// reason is returned, so a later Terminate for it changes nothing.
std::string TBatchSession::Check(int index, TAVProbe& probe, bool keepOpen) {
  const std::string source = Source(index);
  std::string problem;
  try {
    problem = keepOpen ? OpenSource(probe, source) : CheckSource(probe, source);
  } catch (const std::exception& e) { // the libraries' binding: not loaded, a call missing
    problem = NameOnce(source, e.what());
  }
  if (!problem.empty())
    EndOnce(Batch[index], TJobState::Skipped, problem);
  return problem;
}

// Keeps an exception in planning from unwinding through the runner's thread: the job ends as
// Failed, and the runner gets a record that carries the reason in Refused.
TWorkerJob TBatchSession::Plan(int index, const TAVProbe& probe, bool reserve) {
  try {
    return PlanJob(index, probe, reserve);
  } catch (const std::exception& e) {
    TWorkerJob job;
    job.Source = Source(index);
    job.Refused = e.what();
    EndOnce(Batch[index], TJobState::Failed, job.Refused);
    return job;
  }
}

// Chooses the output, adds the batch's lines, then with `reserve` builds a full worker job and
// decides on its split; without it just the output name and options are filled in. Refusals and a
// fit that fails are gathered in the job and turned into one Failed end at the bottom.
TWorkerJob TBatchSession::PlanJob(int index, const TAVProbe& probe, bool reserve) {
  const std::string source = Source(index);
  const TInputOptions input = Input(index);
  TWorkerJob job;
  job.Source = source;
  job.Input = input;
  if (Setup.SizeLimit > 0 && !reserve) {
    job.Refused = "a size limit needs the workers";
  } else {
    TSizeFit fit;
    // A size row reads the cut here, with the libraries loaded (the probe
    // needed them), not with the settings: the window and --in-process take
    // their settings before they load them.
    TOutputPlan plan =
        Setup.SizeLimit > 0
            ? PlanSizedOutput(Setup.Row, Setup.SizeLimit, source, Setup.SameFolder,
                              Setup.OutputFolder, probe,
                              ReadCut(Setup.InputLines + JobLines), fit)
            : PlanOutput(Setup.Row, source, Setup.SameFolder, Setup.OutputFolder, probe);
    // The row's lines, then the batch's: the batch's win. A source that
    // cannot fit names no output; the job fails with the fit's reason.
    plan.Options.ExtraOptions += JobLines;
    for (const std::string& line : plan.Notes)
      Log(index, llInfo, line);
    if (fit.Error.empty() && reserve) {
      job = MakeWorkerJob(source, input, plan.FileName, plan.Options);
      // Set before the split is planned, because PlanSplitParts takes the job's cores from here.
      job.Cores = CoresFor(index);
      if (Split.IsTask()) {
        PlanSplitTask(probe, job);
      } else if (!TInputSource::IsStream(source)) {
        std::string whole;
        job.SplitParts = PlanSplitParts(probe, job, whole);
        if (job.SplitParts > 1 && Setup.SizeLimit > 0) {
          // Its passes plan one encode's bytes.
          job.SplitParts = 1;
          whole = "its size limit is kept by one encode";
        }
        if (!whole.empty())
          Log(index, llInfo, "Encoded whole, not in parts: " + whole);
      }
    } else if (fit.Error.empty()) {
      job.Output = plan.FileName;
      job.Options = plan.Options;
    }
    job.Fit = fit;
  }
  // Taken this late so that the slow planning above does not hold up other jobs' reports; the
  // calls in it that need the lock take it briefly themselves.
  std::lock_guard<std::recursive_mutex> guard(Lock);
  const int session = Batch[index];
  // A refusal is reported ahead of a failed fit. Either way the job returns without an output
  // being recorded in the list.
  if (!job.Fit.Error.empty() || !job.Refused.empty()) {
    EndOnce(session, TJobState::Failed,
            job.Refused.empty() ? SizeFitFailure(job.Fit) : job.Refused);
    return job;
  }
  // Its output's name is taken: the journal knows it before a byte is
  // written. It runs from its first report on.
  List[session].Output = job.Output;
  Changed(session, TJobChange::State);
  return job;
}

// With 8 usable cores, four jobs at once and a batch of two, atOnce is 2 and each job plans with 4
// cores. That estimate serves when CoresFor gave 0; a measured share goes first.
int TBatchSession::PlanSplitParts(const TAVProbe& probe, const TWorkerJob& job,
                                  std::string& whole) const {
  TSplitCase split;
  split.Asked = Split.Parts;
  // The batch's jobs at once share the cores; a batch of fewer jobs leaves
  // them more.
  const int atOnce = std::clamp(Setup.JobsAtOnce, 1, std::max(1, int(Batch.size())));
  split.Cores = job.Cores > 0 ? job.Cores : std::max(1, UsableCores() / atOnce);
  split.VideoCodec = probe.VideoStreamCount > 0 ? Setup.Row.VideoCodec : "";
  // The container's duration is in microseconds. An unknown one is negative in the libraries, and
  // becomes 0 here like a missing context.
  split.Seconds = probe.FormatContext && probe.FormatContext->duration > 0
                      ? double(probe.FormatContext->duration) / 1e6
                      : 0;
  split.Lines = job.Input.ExtraOptions + job.Options.ExtraOptions;
  whole.clear();
  if (probe.SubtitleStreamCount > 0 && Split.Parts > 1)
    whole = "its subtitles would be cut";
  return whole.empty() ? SplitParts(split, whole) : 1;
}

// The checks run from the settings to the source, and the first that fails gives the reason.
// PlanSplitParts comes last as it needs a valid request. A refusal is left in the job, and PlanJob
// ends it as Failed.
void TBatchSession::PlanSplitTask(const TAVProbe& probe, TWorkerJob& job) {
  std::string whole;
  if (Split.Parts < 2 || Split.Folder.empty())
    whole = "a task of a split needs split=N (2 or more) and split_dir";
  else if (Setup.SizeLimit > 0 || TInputSource::IsStream(job.Source))
    whole = "a split needs a file source and no size limit";
  else if (Split.Part > Split.Parts)
    whole = "split_part is beyond split";
  else if (PlanSplitParts(probe, job, whole) < 2 && whole.empty())
    whole = "it is not split";
  std::error_code ignored;
  if (!whole.empty()) {
    job.Refused = "cannot be encoded in parts: " + whole;
    std::filesystem::remove(job.Output, ignored); // the name it took, still empty
    return;
  }
  job.SplitParts = Split.Parts;
  job.SplitPart = Split.Part;
  job.SplitJoin = Split.Join;
  job.SplitFolder = Split.Folder;
  // Part 0 is the joining task, so it keeps the output name the plan reserved; parts from 1 on
  // give it up and write a file in the split folder, with the same extension.
  if (Split.Part == 0)
    return; // the join: into the planned output
  // A part's task writes its part, not the output.
  std::filesystem::remove(job.Output, ignored);
  const std::string part = SplitPartFile(
      Split.Folder, Split.Part, std::filesystem::path(job.Output).extension().string());
  // The record is about to be replaced, and the descriptor it holds would be left open with
  // nothing to close it.
  if (job.SourceFd >= 0)
    close(job.SourceFd);
  job = MakeWorkerJob(job.Source, job.Input, part, job.Options);
  job.SplitParts = Split.Parts;
  job.SplitPart = Split.Part;
  job.SplitFolder = Split.Folder;
}

// With 8 cores and 1000 units left, a job of 700 gets 8 * 0.7 = 5.6, rounded to 6, and one of 100
// gets 0.8, rounded to 1. Terminate lowers WorkLeft as jobs end, so those planned later get larger
// shares.
int TBatchSession::CoresFor(int index) const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  if (Setup.JobsAtOnce != 0 || index < 0 || index >= int(Work.size()) || WorkLeft <= 0)
    return 0;
  // Its share of what is left of the batch, itself and the running jobs
  // included: one long file gets every core, clips of a like size one each,
  // a long file among clips the share of the work it is.
  const int cores = UsableCores();
  return std::clamp(int(std::lround(cores * Work[size_t(index)] / WorkLeft)), 1, cores);
}

// The first report moves a job from Waiting to Running, and listeners hear of the new state before
// the progress. A report that arrives after the end is dropped, so it cannot bring the job back to
// Running.
void TBatchSession::Progress(int index, int frame, int fps, int currentMs, int64_t size,
                             int totalMs) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  if (index < 0 || index >= int(Batch.size()))
    return;
  TBatchJob& job = List[Batch[index]];
  if (HasEnded(job.State))
    return;
  const bool began = job.State != TJobState::Running;
  job.State = TJobState::Running;
  TJobClock& clock = Clocks[index];
  // Sampled before Speed and SecondsLeft are asked for, so both take this report into account.
  clock.Sample(NowMs(), currentMs);
  TJobProgress& p = job.Progress;
  p.Frame = frame;
  p.Fps = fps;
  p.CurrentMs = currentMs;
  p.TotalMs = totalMs;
  // An unknown length shows no share rather than dividing by nothing.
  p.Share = totalMs > 0 ? std::clamp(double(currentMs) / totalMs, 0.0, 1.0) : 0;
  p.Speed = clock.Speed();
  p.SecondsLeft = clock.SecondsLeft(totalMs);
  job.OutputSize = size;
  if (began)
    Changed(Batch[index], TJobChange::State);
  Changed(Batch[index], TJobChange::Progress);
}

// An index outside the batch becomes -1: the line reaches the listeners but is stored with no job.
void TBatchSession::Log(int index, TLogLevel level, const std::string& line) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  const int session = index >= 0 && index < int(Batch.size()) ? Batch[index] : -1;
  if (session >= 0) {
    std::vector<std::string>& log = List[session].Log;
    // Makes room for the new line: a full log loses its oldest, and after the push it holds
    // exactly LogLinesKept.
    if (log.size() >= TBatchJob::LogLinesKept)
      log.erase(log.begin(), log.begin() + long(log.size() - TBatchJob::LogLinesKept + 1));
    log.push_back(line);
  }
  for (TBatchListener* listener : Listeners)
    listener->JobLogged(session, level, line);
}

// The first end wins. A source that Check marked Skipped stays so, with its reason, when the
// runner later reports it as terminated.
void TBatchSession::EndOnce(int session, TJobState state, const std::string& reason) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  TBatchJob& job = List[session];
  if (HasEnded(job.State))
    return; // told once: a later word on it is the runner's echo
  job.State = state;
  job.Reason = reason;
  if (state == TJobState::Done) {
    // The last report may fall short of the full length, so a done job is set to a whole share
    // here.
    job.Progress.Share = 1;
    job.Progress.SecondsLeft = -1;
    std::error_code unknown;
    // The size on disk replaces the last reported one; if it cannot be read, the reported one
    // stays.
    const auto size = fs::file_size(job.Output, unknown);
    if (!unknown)
      job.OutputSize = int64_t(size);
  }
  Changed(session, TJobChange::State);
}

// An index of 0 or more ends one job; a negative one ends the batch as a whole.
void TBatchSession::Terminate(int index, bool finished, bool exception,
                              const std::string& message) {
  std::unique_lock<std::recursive_mutex> guard(Lock);
  if (index >= 0) {
    if (index < int(Work.size())) {
      // Subtracted and zeroed together, so a second report for the same job takes nothing more
      // from WorkLeft.
      WorkLeft -= Work[size_t(index)];
      Work[size_t(index)] = 0; // told once
    }
    if (index < int(Batch.size()))
      EndOnce(Batch[index],
              exception  ? TJobState::Failed
              : finished ? TJobState::Done
                         : TJobState::Canceled,
              exception ? message : std::string());
    return;
  }
  for (int session : Batch) // none should be left; were one, it did not finish
    EndOnce(session, TJobState::Canceled, {});
  // An abandoned batch is not marked as ended, which leaves it in the journal for Restore.
  if (Journal && !KeepQueue)
    Journal->End();
  // Cleared before BatchEnded is called, so listeners and waiters agree that the batch is over.
  // The lock is held throughout, so Wait returns only after the listeners have been told.
  IsRunning = false;
  for (TBatchListener* listener : Listeners)
    listener->BatchEnded();
  EndedSignal.notify_all();
}

// Called with the lock held. Progress goes to the listeners alone; a state change also goes to the
// journal, and when its Change returns true the whole journal is written anew.
void TBatchSession::Changed(int session, TJobChange change) {
  const TBatchJob& job = List[session];
  // An abandoned batch's jobs keep the states they had for the journal: a
  // job cut there is run again when the batch is brought back.
  if (Journal && change == TJobChange::State &&
      !(KeepQueue && job.State == TJobState::Canceled) && Journal->Change(session, job))
    WriteJournal(false);
  for (TBatchListener* listener : Listeners)
    listener->JobChanged(session, job, change);
}

// Writes the settings and the whole list, not just the batch, so the caller must hold the lock.
void TBatchSession::WriteJournal(bool ended) {
  if (Journal)
    Journal->Write(Setup, List, ended);
}

} // namespace kestro
