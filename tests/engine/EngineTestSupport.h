// Shared helpers of the engine suites: libraries loaded once, and a
// recorder for the engine's log and termination callbacks.
#pragma once

#include "FFmpeg.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro::test {

// Returns void because the ASSERT macros can only be used in such functions. On failure they leave
// this helper, with the load error in the message.
inline void LoadLibrariesOrFail() {
  ASSERT_TRUE(LoadAllLibraries("", true)) << LibraryLoadError();
}

// Callbacks may arrive on a worker thread, so the fields are written under Lock; read them under
// it too unless the threads are known to be done. The engine keeps a raw pointer to the recorder.
struct TRecorder {
  std::mutex Lock;
  std::vector<std::pair<TLogLevel, std::string>> Lines;
  int Terminations = 0;
  std::thread::id TerminateThread;
  bool FinishedAtTerminate = false;
  bool ExceptionAtTerminate = false;
  std::string MessageAtTerminate;

  void Clear() {
    std::lock_guard<std::mutex> lock(Lock);
    Lines.clear();
    Terminations = 0;
    MessageAtTerminate.clear();
  }
  void Attach(TCustomFFmpeg& engine) {
    engine.SetLogCallback({&TRecorder::OnLog, this});
    engine.SetTerminateCallback({&TRecorder::OnTerminate, this});
  }
  // Takes the lock itself, so it must not be called with Lock held. A part of a line is enough to
  // match.
  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(Lock);
    for (auto& line : Lines)
      if (line.second.find(text) != std::string::npos)
        return true;
    return false;
  }
  static void OnLog(void* self, TCustomFFmpeg*, TLogLevel level, const std::string& message) {
    auto* r = static_cast<TRecorder*>(self);
    std::lock_guard<std::mutex> lock(r->Lock);
    r->Lines.emplace_back(level, message);
  }
  static void OnTerminate(void* self, TCustomFFmpeg* engine) {
    auto* r = static_cast<TRecorder*>(self);
    std::lock_guard<std::mutex> lock(r->Lock);
    // Counted and not just flagged, so that a double notification shows as 2.
    ++r->Terminations;
    r->TerminateThread = std::this_thread::get_id();
    // The engine's state is copied during the callback, since a later Reset clears it.
    r->FinishedAtTerminate = engine->GetFinished();
    r->ExceptionAtTerminate = engine->GetExceptionRaised();
    r->MessageAtTerminate = engine->GetExceptionMessage();
  }
};

// The option lines of the 3GPP preset.
inline const char* const ThreeGpp = "vcodec=h263\nacodec=libamr_nb\ns=176x144\nac=1\nar=8000\n"
                                    "b=120000\nab=10200";

} // namespace kestro::test
