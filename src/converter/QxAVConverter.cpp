// The converter component: its jobs' scheduling and events.
#include "QxAVConverter.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace kestro {

// ---- Delayed starts without an owner's event loop

class TDelayedCalls {
public:
  ~TDelayedCalls() { Stop(); }

  void Post(std::chrono::milliseconds delay, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(Mutex);
    if (Stopped)
      return;
    Calls.push_back({std::chrono::steady_clock::now() + delay, std::move(action)});
    if (!Thread.joinable())
      Thread = std::thread(&TDelayedCalls::Body, this);
    Wake.notify_all();
  }

  // Calls not yet due are dropped.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Stopped = true;
      Calls.clear();
    }
    Wake.notify_all();
    if (!Thread.joinable())
      return;
    if (Thread.get_id() == std::this_thread::get_id())
      Thread.detach(); // stopped from one of its own calls
    else
      Thread.join();
  }

private:
  struct TCall {
    std::chrono::steady_clock::time_point Due;
    std::function<void()> Action;
  };

  void Body() {
    std::unique_lock<std::mutex> lock(Mutex);
    while (!Stopped) {
      if (Calls.empty()) {
        Wake.wait(lock);
        continue;
      }
      auto next = std::min_element(Calls.begin(), Calls.end(),
                                   [](const TCall& a, const TCall& b) { return a.Due < b.Due; });
      if (std::chrono::steady_clock::now() < next->Due) {
        Wake.wait_until(lock, next->Due);
        continue;
      }
      std::function<void()> action = std::move(next->Action);
      Calls.erase(next);
      lock.unlock();
      action();
      lock.lock();
    }
  }

  std::mutex Mutex;
  std::condition_variable Wake;
  std::vector<TCall> Calls;
  bool Stopped = false;
  std::thread Thread;
};

// ---- TCustomAVConverter

TCustomAVConverter::TCustomAVConverter() : DelayedCalls(std::make_unique<TDelayedCalls>()) {
  Probe.Enable();
  std::lock_guard<std::mutex> registry(ConverterRegistry().Mutex);
  ConverterRegistry().Items.push_back(this);
  ApplyLibraryLevel();
}

TCustomAVConverter::~TCustomAVConverter() {
  {
    std::lock_guard<std::mutex> registry(ConverterRegistry().Mutex);
    auto& items = ConverterRegistry().Items;
    items.erase(std::remove(items.begin(), items.end(), this), items.end());
    ApplyLibraryLevel();
  }
  {
    // Waits for an event in progress; none is raised and no job starts after.
    TComponentLock lock(Lock);
    Destroying = true;
    PendingCount = 0;
    *Alive = false;
  }
  DelayedCalls->Stop();
  std::vector<std::shared_ptr<TFFmpeg>> jobs;
  {
    TComponentLock lock(Lock);
    jobs = JobList.Clear();
  }
  jobs.clear(); // stops running jobs and waits for them
}

bool TCustomAVConverter::LoadLibraries(const std::string& folder, bool versioned, TLibrarySet set) {
  if (!LoadAllLibraries(folder, versioned, set)) {
    LastError = LibraryLoadError();
    return false;
  }
  avutil::av_log_set_callback(&LibraryLogCallback);
  std::lock_guard<std::mutex> registry(ConverterRegistry().Mutex);
  ApplyLibraryLevel();
  return true;
}

void TCustomAVConverter::SetLogLevel(TLogLevel value) {
  std::lock_guard<std::mutex> registry(ConverterRegistry().Mutex);
  FLogLevel = value;
  ApplyLibraryLevel();
}

void TCustomAVConverter::ApplyLibraryLevel() {
  // The libraries are asked for what the most verbose component shows;
  // each component then drops what is beyond its own level.
  if (ConverterRegistry().Items.empty() || !LibrariesLoaded())
    return;
  int level = AV_LOG_QUIET;
  for (const TCustomAVConverter* component : ConverterRegistry().Items)
    level = std::max(level, LibraryLevelOf(component->FLogLevel));
  avutil::av_log_set_level(level);
  LibraryLogLevel = level;
}

void TCustomAVConverter::SetProgressInterval(int value) {
  FProgressInterval = value <= 100 ? 100 : value;
}

int TCustomAVConverter::AddInput(const std::string& fileName, TInputOptions* options) {
  // Without the libraries every engine call below would jump into nothing.
  if (!LibrariesLoaded()) {
    LastError = "Media libraries are not loaded";
    return -1;
  }
  auto job = std::make_shared<TFFmpeg>();
  job->Owner = this;
  TCustomFFmpeg& engine = *job->Engine;
  engine.SetAbortFlag(&Aborting);
  // Lines logged while the job is set up arrive with index -1.
  engine.SetLogCallback({&LogEntry, job.get()});
  try {
    engine.Reset();
    // The libraries' level is the component's.
    engine.SetVerboseOnly(VerbosityOf(FLogLevel.load()));
    if (options)
      job->TranslateInputOptions(*options, fileName);
    else
      job->ResetInputOptions();
    if (!engine.OpenInputFile(fileName)) {
      engine.SetLogCallback({});
      LastError = engine.GetLastError();
      return -1;
    }
    job->Probe.Attach(engine.GetInputFile(engine.GetInputFileCount() - 1));
    engine.SetProgressCallback({&ProgressEntry, job.get()});
    engine.SetTerminateCallback({&TerminateEntry, job.get()});
    TComponentLock lock(Lock);
    return JobList.Add(std::move(job));
  } catch (const std::exception& e) {
    LastError = e.what();
    return -1;
  }
}

bool TCustomAVConverter::SetOutput(int index, const std::string& fileName,
                                   TOutputOptions* options) {
  std::shared_ptr<TFFmpeg> job;
  {
    TComponentLock lock(Lock);
    job = JobList.Share(index);
  }
  try {
    if (options)
      job->TranslateOutputOptions(
          *options, fileName, {{&BeforeHookEntry, job.get()}, {&CustomHookEntry, job.get()}});
    else
      job->ResetOutputOptions();
    if (!job->Engine->OpenOutputFile(fileName)) {
      LastError = job->Engine->GetLastError();
      return false;
    }
    if (options)
      job->Engine->ParseOptionLines(options->StreamOptions);
    return true;
  } catch (const std::exception& e) {
    LastError = e.what();
    return false;
  }
}

void TCustomAVConverter::StartJobs(int threadMode) {
  RequestPendingLogClear();
  // Held while the first jobs start, so that a job ending at once cannot
  // start the next one under our feet.
  TComponentLock lock(Lock);
  NextIndex = 0;
  FinishedCount = 0;
  ThreadMode = threadMode;
  PendingCount = JobList.Count();
  for (int n = ThreadMode; PendingCount > 0;) {
    StartNext();
    if (--n <= 0)
      break;
  }
}

void TCustomAVConverter::StartNext() {
  TComponentLock lock(Lock);
  if (PendingCount <= 0 || Destroying)
    return;
  --PendingCount;
  const int index = NextIndex++;
  if (ThreadMode > 0) {
    RunJob(index);
  } else if (PostDelayed) {
    PostDelayed(100, [alive = Alive, this, index] {
      if (*alive)
        RunJob(index);
    });
  } else {
    DelayedCalls->Post(std::chrono::milliseconds(100), [this, index] { RunJob(index); });
  }
}

void TCustomAVConverter::RunJob(int index) {
  std::shared_ptr<TFFmpeg> job; // keeps a job run on this thread alive until it returns
  {
    TComponentLock lock(Lock);
    if (Destroying || index < 0 || index >= JobList.Count())
      return; // the list changed since the turn was given
    job = JobList.Share(index);
    job->Engine->SetReportInterval(int64_t(FProgressInterval) * 1000);
    job->Engine->SetVerboseOnly(VerbosityOf(FLogLevel.load()));
    if (ThreadMode > 0 || !PostDelayed) {
      // Started under the lock: its thread id is known before its first line.
      TFFmpegThread* worker = job->StartJob(true, FThreadPriority);
      job->ThreadID = worker ? worker->Id() : std::thread::id();
      if (worker)
        worker->Resume();
      return;
    }
    job->ThreadID = std::this_thread::get_id();
  }
  job->StartJob(false, FThreadPriority); // runs to its end, notification included
}

void TCustomAVConverter::StopJobs() {
  TComponentLock lock(Lock);
  PendingCount = 0;
  for (int i = 0; i < JobList.Count(); ++i)
    JobList.Items(i).Engine->Cancel();
}

void TCustomAVConverter::Abort() {
  Aborting = true;
  StopJobs();
}

void TCustomAVConverter::ClearJobs() {
  std::vector<std::shared_ptr<TFFmpeg>> jobs;
  Aborting = false;
  {
    TComponentLock lock(Lock);
    jobs = JobList.Clear();
    LastError.clear();
    ThreadMode = 0;
    // A new list starts counting afresh, or its first ending job would look
    // like the last one of the old batch.
    FinishedCount = 0;
    PendingCount = 0;
    NextIndex = -1;
  }
  // Freed without the lock: a running job's last events need it.
}

void TCustomAVConverter::DeleteJob(int index) {
  std::shared_ptr<TFFmpeg> job;
  {
    TComponentLock lock(Lock);
    job = JobList.Delete(index);
  }
}

TFFmpeg& TCustomAVConverter::Jobs(int index) {
  TComponentLock lock(Lock);
  return JobList.Items(index);
}

int TCustomAVConverter::JobCount() {
  TComponentLock lock(Lock);
  return JobList.Count();
}

AVFormatContext* TCustomAVConverter::JobInputContext(int index) {
  TComponentLock lock(Lock);
  TFFmpeg& job = JobList.Items(index);
  return job.Engine->GetInputFileCount() > 0 ? job.Engine->GetInputFile(0) : nullptr;
}

void TCustomAVConverter::DeliverLog(std::thread::id id, const void* owner, int level,
                                    const std::string& line, bool shown) {
  TComponentLock lock(Lock);
  // A context of a known engine decides; the thread only when none does.
  TFFmpeg* job = owner ? JobList.FindByEngine(owner) : JobList.FindByThreadID(id);
  if (job && level <= AV_LOG_ERROR)
    job->Engine->NoteLibraryError(WithoutClassTag(line));
  if (shown && level <= LibraryLevelOf(FLogLevel))
    DoLog(job, LogLevelOfLibrary(level), line);
}

void TCustomAVConverter::DoBeforeHook(TFFmpeg& job, int64_t pts, THookAction& action) {
  if (OnBeforeHook)
    OnBeforeHook(job.Index, pts, action);
}

void TCustomAVConverter::DoCustomHook(TFFmpeg& job, THookBitmap& bitmap, int frameNumber,
                                      int64_t pts, bool& update, bool& stopHook) {
  if (OnCustomHook)
    OnCustomHook(job.Index, bitmap, frameNumber, pts, update, stopHook);
}

void TCustomAVConverter::DoLog(TFFmpeg* job, TLogLevel level, const std::string& text) {
  if (!OnLog)
    return;
  TComponentLock lock(Lock);
  if (!Destroying)
    OnLog(job ? job->Index : -1, level, text);
}

void TCustomAVConverter::DoProgress(TFFmpeg& job, int frameNumber, int fps,
                                    int currentDurationMs, float quality, float bitrate,
                                    int64_t currentSize, int totalDurationMs) {
  if (!OnProgress)
    return;
  TComponentLock lock(Lock);
  if (!Destroying)
    OnProgress(job.Index, frameNumber, fps, currentDurationMs, quality, bitrate, currentSize,
               totalDurationMs);
}

void TCustomAVConverter::DoTerminate(TFFmpeg& job) {
  TComponentLock lock(Lock);
  if (Destroying)
    return;
  // The run has closed the input the probe was looking at.
  job.Probe.Close();
  if (OnTerminate)
    OnTerminate(job.Index, job.Engine->GetFinished(), job.Engine->GetExceptionRaised(),
                job.Engine->GetExceptionMessage());
  ++FinishedCount;
  if (PendingCount > 0) {
    StartNext(); // from this job's thread, after its event returned
  } else if (FinishedCount >= JobList.Count()) {
    if (OnTerminate)
      OnTerminate(-1, true, false, "");
    RequestPendingLogClear();
  }
}

void TCustomAVConverter::BeforeHookEntry(void* job, TCustomFFmpeg*, int64_t pts,
                                         THookAction& action) {
  TFFmpeg& self = *static_cast<TFFmpeg*>(job);
  self.Owner->DoBeforeHook(self, pts, action);
}

void TCustomAVConverter::CustomHookEntry(void* job, TCustomFFmpeg*, THookBitmap& bitmap,
                                         int frameNumber, int64_t pts, bool& update,
                                         bool& stopHook) {
  TFFmpeg& self = *static_cast<TFFmpeg*>(job);
  self.Owner->DoCustomHook(self, bitmap, frameNumber, pts, update, stopHook);
}

void TCustomAVConverter::LogEntry(void* job, TCustomFFmpeg*, TLogLevel level,
                                  const std::string& message) {
  TFFmpeg* self = static_cast<TFFmpeg*>(job);
  self->Owner->DoLog(self, level, message);
}

void TCustomAVConverter::ProgressEntry(void* job, TCustomFFmpeg*, int frameNumber, int fps,
                                       int currentDurationMs, float quality, float bitrate,
                                       int64_t currentSize, int totalDurationMs) {
  TFFmpeg& self = *static_cast<TFFmpeg*>(job);
  self.Owner->DoProgress(self, frameNumber, fps, currentDurationMs, quality, bitrate, currentSize,
                         totalDurationMs);
}

void TCustomAVConverter::TerminateEntry(void* job, TCustomFFmpeg*) {
  TFFmpeg& self = *static_cast<TFFmpeg*>(job);
  struct TDone {
    TFFmpeg& Job;
    ~TDone() { Job.NoticeHandled(); } // also when a handler throws
  } done{self};
  self.Owner->DoTerminate(self);
}

} // namespace kestro
