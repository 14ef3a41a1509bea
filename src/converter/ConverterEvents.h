// What the converter component tells its owner, and the levels of its log.
#pragma once

#include "FFmpeg.h"
#include "LogLevel.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kestro {

// Events run on the thread that runs the job; the component does not move
// them to the user-interface thread.
using TBeforeHookEvent = std::function<void(int AIndex, int64_t APTS, THookAction& AHookAction)>;
using TCustomHookEvent = std::function<void(int AIndex, THookBitmap& ABitmap, int AFrameNumber,
                                            int64_t APTS, bool& AUpdate, bool& AStopHook)>;
using TLogEvent = std::function<void(int AIndex, TLogLevel ALogLevel, const std::string& AMsg)>;
using TProgressEvent =
    std::function<void(int AIndex, int AFrameNumber, int AFPS, int ACurrentDuration,
                       float AQuality, float ABitRate, int64_t ACurrentSize,
                       int ATotalOutputDuration)>;
using TTerminateEvent =
    std::function<void(int AIndex, bool AFinished, bool AException, const std::string& AMessage)>;

// Given by an owner with an event loop: run the action on its user-interface
// thread after the delay.
using TPostDelayed = std::function<void(int ADelayMs, std::function<void()> AAction)>;

} // namespace kestro
