// One job of the converter component: an engine with its option records
// and a probe of its input. The engine's callbacks carry the job as their
// context.
#pragma once

#include "AVProbe.h"
#include "ConverterEvents.h"
#include "FFmpeg.h"
#include "OptionRecords.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kestro {

class TCustomAVConverter;

class TFFmpeg {
public:
  TFFmpeg();
  ~TFFmpeg();
  TFFmpeg(const TFFmpeg&) = delete;
  TFFmpeg& operator=(const TFFmpeg&) = delete;

  // First, so that it goes last: the probe looks at the engine's input.
  const std::unique_ptr<TCustomFFmpeg> Engine;
  TCustomAVConverter* Owner = nullptr; // the component the callbacks report to
  int Index = -1;           // position in the component's list
  std::thread::id ThreadID; // the thread running the job; none until started
  TInputOptions InputOptions;
  TOutputOptions OutputOptions;
  TAVProbe Probe;

  void AssignInputOptions(const TInputOptions& options) { InputOptions = options; }
  void AssignOutputOptions(const TOutputOptions& options) { OutputOptions = options; }
  void ResetInputOptions() { InitInputOptions(InputOptions); }
  void ResetOutputOptions() { InitOutputOptions(OutputOptions); }

  // Fill an empty file name in the caller's record, keep a copy, apply it.
  void TranslateInputOptions(TInputOptions& options, const std::string& fileName);
  void TranslateOutputOptions(TOutputOptions& options, const std::string& fileName,
                              const THookCallbacks& hooks);

  // The engine's Start, remembering the worker it made.
  TFFmpegThread* StartJob(bool useThread, TConvertPriority priority);
  // Called once a termination notice has been handled.
  void NoticeHandled();

private:
  // A job that never ran is told so from a thread of the engine's, and that
  // notice reads the job's own fields: the job waits for it before they go.
  static void CancelledBeforeRun(void* job, TCustomFFmpeg* engine);

  TFFmpegThread* Worker = nullptr;
  std::mutex NoticeMutex;
  std::condition_variable NoticeDone;
  bool NoticeAwaited = false;
  bool NoticeArrived = false;
};

} // namespace kestro
