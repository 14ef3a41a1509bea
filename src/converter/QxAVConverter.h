// The converter component: a list of jobs (one engine per source file), run
// one or several at a time, reporting through events that carry the job's
// index. It also routes the media libraries' own log lines to the component
// and job they belong to.
#pragma once

#include "AVProbe.h"
#include "ConverterEvents.h"
#include "ConverterJob.h"
#include "FFmpeg.h"
#include "JobList.h"
#include "LibraryLogRouting.h"
#include "OptionRecords.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kestro {

class TDelayedCalls;

class TCustomAVConverter {
public:
  TCustomAVConverter();
  virtual ~TCustomAVConverter();
  TCustomAVConverter(const TCustomAVConverter&) = delete;
  TCustomAVConverter& operator=(const TCustomAVConverter&) = delete;

  // A process that runs one job may leave the filter library until a job
  // asks for a filter chain (TLibrarySet::WithoutFilters).
  bool LoadLibraries(const std::string& folder, bool versioned = true,
                     TLibrarySet set = TLibrarySet::All);
  // Returns the new job's index, or -1 with the reason in LastError.
  int AddInput(const std::string& fileName, TInputOptions* options = nullptr);
  // Throws std::out_of_range for an index that is not in the list.
  bool SetOutput(int index, const std::string& fileName, TOutputOptions* options = nullptr);
  void StartJobs(int threadMode);
  void StopJobs();
  // StopJobs, and an input still being opened by AddInput (a pipe whose
  // writer stalls, say) gives up too. For ending the program: until
  // ClearJobs, every open gives up at once.
  void Abort();
  void ClearJobs();
  void DeleteJob(int index);
  TFFmpeg& Jobs(int index);
  int JobCount();
  AVFormatContext* JobInputContext(int index);

  TLogLevel LogLevel() const { return FLogLevel.load(); }
  void SetLogLevel(TLogLevel value);
  int ProgressInterval() const { return FProgressInterval; }
  void SetProgressInterval(int value);
  TConvertPriority ThreadPriority() const { return FThreadPriority; }
  void SetThreadPriority(TConvertPriority value) { FThreadPriority = value; }

  std::string LastError;
  TAVProbe Probe;
  // Thread mode 0 or less runs each job on this owner's thread; without it
  // the job runs on a thread of its own, likewise 100 ms after its turn came.
  TPostDelayed PostDelayed;

  TBeforeHookEvent OnBeforeHook;
  TCustomHookEvent OnCustomHook;
  TLogEvent OnLog;
  TProgressEvent OnProgress;
  TTerminateEvent OnTerminate;

  // A complete library log line raised on thread `id` by a context of
  // engine `owner` (null when unknown), at the libraries' `level`. A line the
  // libraries' level hides (`shown` false) only tells its job why it failed.
  void DeliverLog(std::thread::id id, const void* owner, int level, const std::string& line,
                  bool shown = true);

protected:
  // The engines call back only through these, with the job as context.
  virtual void DoBeforeHook(TFFmpeg& job, int64_t pts, THookAction& action);
  virtual void DoCustomHook(TFFmpeg& job, THookBitmap& bitmap, int frameNumber, int64_t pts,
                            bool& update, bool& stopHook);
  virtual void DoLog(TFFmpeg* job, TLogLevel level, const std::string& text);
  virtual void DoProgress(TFFmpeg& job, int frameNumber, int fps, int currentDurationMs,
                          float quality, float bitrate, int64_t currentSize, int totalDurationMs);
  virtual void DoTerminate(TFFmpeg& job);

  void StartNext();
  void RunJob(int index);

  std::recursive_mutex Lock;
  TFFmpegList JobList;
  int NextIndex = -1;
  int ThreadMode = 0;
  int FinishedCount = 0;
  int PendingCount = 0;

private:
  static void BeforeHookEntry(void* job, TCustomFFmpeg* engine, int64_t pts,
                              THookAction& action);
  static void CustomHookEntry(void* job, TCustomFFmpeg* engine, THookBitmap& bitmap,
                              int frameNumber, int64_t pts, bool& update, bool& stopHook);
  static void LogEntry(void* job, TCustomFFmpeg* engine, TLogLevel level,
                       const std::string& message);
  static void ProgressEntry(void* job, TCustomFFmpeg* engine, int frameNumber, int fps,
                            int currentDurationMs, float quality, float bitrate,
                            int64_t currentSize, int totalDurationMs);
  static void TerminateEntry(void* job, TCustomFFmpeg* engine);

  // The process-wide library level: the most verbose of the live components'.
  static void ApplyLibraryLevel();

  std::atomic<TLogLevel> FLogLevel{llInfo}; // changed under the registry lock
  int FProgressInterval = 500; // ms
  TConvertPriority FThreadPriority = tpNormal;
  bool Destroying = false; // no more events or starts
  std::atomic<bool> Aborting{false}; // every job's inputs give up
  // Lets a delayed start posted to the owner find out we are gone.
  std::shared_ptr<std::atomic<bool>> Alive = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<TDelayedCalls> DelayedCalls;
};

class TQxAVConverter : public TCustomAVConverter {
public:
  static std::string GetVersion() { return "2.2"; }
  std::string Version() const { return GetVersion(); }
};

} // namespace kestro
