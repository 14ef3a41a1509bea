/*
 * Copies option records into a job and applies them to its engine, starts the engine, and holds up
 * the job's destruction until its worker has ended and an awaited cancellation notice has been
 * handled.
 */
#include "ConverterJob.h"

namespace kestro {

TFFmpeg::TFFmpeg() : Engine(std::make_unique<TCustomFFmpeg>()) {
  Engine->SetCancelledBeforeRunCallback({&CancelledBeforeRun, this});
  Probe.Enable();
}

TFFmpeg::~TFFmpeg() {
  // The engine would wait for its threads only after our fields are gone.
  Engine->Stop();
  if (Worker)
    Worker->Join();
  // A notice is awaited only where a terminate callback exists to deliver it. NoticeArrived stays
  // set, so one handled before this wait is not missed.
  std::unique_lock<std::mutex> lock(NoticeMutex);
  NoticeDone.wait(lock, [this] { return !NoticeAwaited || NoticeArrived; });
}

void TFFmpeg::TranslateInputOptions(TInputOptions& options, const std::string& fileName) {
  if (options.FileName.empty())
    options.FileName = fileName;
  AssignInputOptions(options);
  ApplyInputOptions(*Engine, InputOptions);
}

void TFFmpeg::TranslateOutputOptions(TOutputOptions& options, const std::string& fileName,
                                     const THookCallbacks& hooks) {
  if (options.FileName.empty())
    options.FileName = fileName;
  AssignOutputOptions(options);
  ApplyOutputRecord(*Engine, OutputOptions, hooks);
}

TFFmpegThread* TFFmpeg::StartJob(bool useThread, TConvertPriority priority) {
  TFFmpegThread* worker = Engine->Start(useThread, priority);
  if (worker)
    Worker = worker;
  return worker;
}

void TFFmpeg::CancelledBeforeRun(void* job, TCustomFFmpeg* engine) {
  if (!engine->GetTerminateCallback())
    return;
  TFFmpeg& self = *static_cast<TFFmpeg*>(job);
  std::lock_guard<std::mutex> lock(self.NoticeMutex);
  self.NoticeAwaited = true;
}

void TFFmpeg::NoticeHandled() {
  std::lock_guard<std::mutex> lock(NoticeMutex);
  NoticeArrived = true;
  // Notified under the lock, so the destructor cannot wake, finish and destroy NoticeDone while
  // this call still uses it.
  NoticeDone.notify_all();
}

} // namespace kestro
