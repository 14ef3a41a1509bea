/*
 * Drives one conversion engine from construction through Reset, Start, Cancel and destruction, and
 * checks what it reports on the way. Most runs are made to fail in their set-up, so a test sees a
 * worker thread start, end and notify without converting a picture. A recorder attached to the
 * engine collects log lines and the termination, often on another thread, so tests poll
 * GetTerminated or free the engine before they count. The last tests turn open errors of the
 * library into readable messages.
 */
#include "BlockedThread.h"
#include "EngineTestSupport.h"
#include "FixtureMedia.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

using namespace kestro;
using namespace kestro::test;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// A folder of its own per test, removed after it.
fs::path ScratchFolder() {
  // Google Test gives null here outside a running test, so this is for test bodies and not for
  // static set-up.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path folder = fs::path(::testing::TempDir()) /
                    (std::string("lifecycle-") + info->test_suite_name() + "-" + info->name());
  // The path is the same on each run of a test, so what an earlier run left is deleted first. A
  // second call within one test would empty the folder again.
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// A real input and output whose run the set-up refuses at once (one stream
// map for the output's two streams): a quick end that writes nothing.
void PrepareQuickFailure(TCustomFFmpeg& engine, const fs::path& output) {
  engine.SetVerboseOnly(-1);
  ASSERT_TRUE(engine.OpenInputFile(Fixtures::MediaPath(Fixtures::ClipAvi.Name)));
  // The map is set while opening the output still succeeds; the mismatch, one map against two
  // streams, comes out in Start. That is why both files can be asserted open here and the failure
  // still belongs to the run.
  engine.SetOption("map", "0.0");
  ASSERT_TRUE(engine.OpenOutputFile(output.string()));
}

// Compared as a whole with the recorded and the stored message, so a change of wording in the
// engine has to be made here as well.
constexpr const char* QuickFailure = "Number of stream maps must match number of output streams";

class EngineLifecycle : public ::testing::Test {
protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps Google Test from running the test body, so no test goes on
    // without the libraries.
    LoadLibrariesOrFail();
    Engine.Reset();
    Recorder.Attach(Engine);
  }
  TCustomFFmpeg Engine;
  TRecorder Recorder;
};

} // namespace

// Two engines are compared: `fresh` is only constructed, while the fixture's Engine has been
// through Reset in SetUp. Plain values are read from the first, the option contexts from the
// second.
TEST_F(EngineLifecycle, NewEngineHasTheDocumentedDefaults) {
  TCustomFFmpeg fresh;
  EXPECT_EQ(fresh.GetSettings().AudioChannels, 2);
  EXPECT_EQ(fresh.GetSettings().AudioSampleRate, 44100);
  EXPECT_EQ(fresh.GetSettings().AudioVolume, 256);
  EXPECT_EQ(fresh.GetSettings().VideoSyncMethod, -1);
  EXPECT_EQ(fresh.GetSettings().TopFieldFirst, -1);
  EXPECT_EQ(fresh.GetSettings().LoopOutput, -1);
  EXPECT_EQ(fresh.GetSettings().FramePixFmt, -1);
  EXPECT_EQ(fresh.GetSettings().AudioSampleFmt, -1);
  EXPECT_EQ(fresh.GetSettings().PadColor[0], 16);
  EXPECT_EQ(fresh.GetSettings().PadColor[1], 128);
  EXPECT_EQ(fresh.GetSettings().PadColor[2], 128);
  for (int limit : fresh.GetSettings().MaxFrames)
    EXPECT_EQ(limit, 2147483647);
  EXPECT_EQ(fresh.GetSettings().RecordingTime, 9223372036854775807LL);
  for (uint32_t pictures : fresh.GetQuantizerHistogram())
    EXPECT_EQ(pictures, 0u);
  EXPECT_EQ(fresh.GetReportInterval(), 500000);
  EXPECT_EQ(fresh.GetTotalOutputDuration(), -1);
  EXPECT_FLOAT_EQ(fresh.GetSettings().AudioQScale, -99999.0f);
  EXPECT_FLOAT_EQ(fresh.GetSettings().MuxMaxDelay, 0.7f);
  EXPECT_FLOAT_EQ(fresh.GetSettings().MuxPreload, 0.5f);
  EXPECT_EQ(fresh.GetSettings().SwsFlags, 4u);
  EXPECT_EQ(fresh.GetSettings().Verbose, 1);
  EXPECT_EQ(fresh.GetSettings().IntraDcPrecision, 8);
  // Construction allocates nothing; Reset makes the option contexts.
  EXPECT_EQ(fresh.GetSettings().FormatOptionContext, nullptr);
  for (int type = 0; type < MediaTypeCount; ++type)
    ASSERT_NE(Engine.GetSettings().CodecOptionContexts[type], nullptr);
  EXPECT_EQ(Engine.GetSettings().CodecOptionContexts[AVMEDIA_TYPE_AUDIO]->codec_type,
            AVMEDIA_TYPE_AUDIO);
  EXPECT_NE(Engine.GetSettings().FormatOptionContext, nullptr);
  EXPECT_NE(Engine.GetSettings().ScalerOptionContext, nullptr);
}

// Options are first moved off their defaults, so that a Reset doing nothing would show: "ac" goes
// to 1 and must come back as 2, two maps must drop to 0, and the opened input must be closed.
TEST_F(EngineLifecycle, ResetRestoresDefaultsAndReleasesSettings) {
  Engine.SetOption("ac", "1");
  Engine.SetOption("vcodec", "h263");
  Engine.SetOption("map", "0.0");
  Engine.SetOption("map", "0.1");
  ASSERT_TRUE(Engine.OpenInputFile(Fixtures::MediaPath(Fixtures::ClipAvi.Name)));
  Engine.Reset();
  EXPECT_EQ(Engine.GetSettings().AudioChannels, 2);
  EXPECT_EQ(Engine.GetSettings().VideoCodecName, nullptr);
  EXPECT_EQ(Engine.GetSettings().StreamMapCount, 0);
  EXPECT_EQ(Engine.GetInputFileCount(), 0);

  // A failed run's outcome is gone with the reset too.
  const fs::path folder = ScratchFolder();
  PrepareQuickFailure(Engine, folder / "x.mkv");
  // Start(false) has finished the run when it returns, so the outcome is read next without a wait.
  Engine.Start(false);
  ASSERT_TRUE(Engine.GetExceptionRaised());
  Engine.Reset();
  EXPECT_FALSE(Engine.GetExceptionRaised());
  EXPECT_FALSE(Engine.GetTerminated());
}

// Start looks for an output before an input: with neither file the message is still the one about
// the output. Each case has its own engine, as a refused start leaves it terminated.
TEST_F(EngineLifecycle, StartRefusesMissingFiles) {
  const fs::path folder = ScratchFolder();
  struct Case {
    bool Output, Input;
    const char* Message;
  } cases[] = {{false, true, "Must supply at least one output file"},
               {false, false, "Must supply at least one output file"},
               {true, false, "Must supply at least one input file"}};
  for (const Case& c : cases) {
    TCustomFFmpeg engine;
    engine.Reset();
    engine.SetVerboseOnly(-1);
    if (c.Input) {
      ASSERT_TRUE(engine.OpenInputFile(Fixtures::MediaPath(Fixtures::ClipAvi.Name)));
    }
    if (c.Output) {
      ASSERT_TRUE(engine.OpenOutputFile((folder / "alone.mkv").string()));
    }
    TRecorder recorder;
    // Attached after the files are opened, so the single line expected below can come from Start
    // alone.
    recorder.Attach(engine);
    EXPECT_EQ(engine.Start(true), nullptr);
    // Fatal, because the next line reads Lines[0].
    ASSERT_EQ(recorder.Lines.size(), 1u) << c.Message;
    EXPECT_EQ(recorder.Lines[0], std::make_pair(llError, std::string(c.Message)));
    EXPECT_EQ(recorder.Terminations, 1);
    EXPECT_TRUE(recorder.ExceptionAtTerminate);
    EXPECT_EQ(recorder.MessageAtTerminate, c.Message);
    // A refusal is delivered on the calling thread, even though a worker was asked for. The
    // recorder's fields can therefore be read here without its lock and without waiting.
    EXPECT_EQ(recorder.TerminateThread, std::this_thread::get_id());
    EXPECT_TRUE(engine.GetTerminated());
    EXPECT_FALSE(engine.GetRunning());
    EXPECT_FALSE(fs::exists(folder / "alone.mkv")) << "an output that got no byte is removed";
  }
}

TEST_F(EngineLifecycle, StartOnARunningOrTerminatedEngineChangesNothing) {
  const fs::path folder = ScratchFolder();
  PrepareQuickFailure(Engine, folder / "x.mkv");
  // Until Resume the worker holds still, which gives the checks below a steady state: running,
  // nothing logged, nothing terminated.
  TFFmpegThread* worker = Engine.Start(true);
  ASSERT_NE(worker, nullptr);
  ASSERT_TRUE(Engine.GetRunning());
  // A second start while the first waits to run: refused without a word.
  EXPECT_EQ(Engine.Start(true), nullptr);
  EXPECT_EQ(Engine.Start(false), nullptr);
  EXPECT_TRUE(Recorder.Lines.empty());
  EXPECT_EQ(Recorder.Terminations, 0);
  EXPECT_TRUE(Engine.GetRunning());

  worker->Resume();
  // Waits at most 400 times 5 ms, about 2 seconds, so a run that never ends fails the assertion
  // below and does not hang the suite.
  for (int i = 0; i < 400 && !Engine.GetTerminated(); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(Engine.GetTerminated());
  {
    // The lock is given up before the next Start. A refusal can call back on this thread, and
    // OnTerminate would then lock the same non-recursive mutex a second time.
    std::lock_guard<std::mutex> lock(Recorder.Lock);
    ASSERT_EQ(Recorder.Terminations, 1);
    EXPECT_EQ(Recorder.MessageAtTerminate, QuickFailure);
  }
  // A terminated engine runs nothing more until it is reset.
  EXPECT_EQ(Engine.Start(false), nullptr);
  std::lock_guard<std::mutex> lock(Recorder.Lock);
  // Still one: the refused start neither notified again nor replaced the message of the first run.
  EXPECT_EQ(Recorder.Terminations, 1);
  EXPECT_EQ(Engine.GetExceptionMessage(), QuickFailure);
}

TEST_F(EngineLifecycle, CancelBeforeStartNotifiesOnceFromAnotherThread) {
  // An engine of its own: freeing it joins every thread it started, so after
  // that no notification can still be on its way.
  auto engine = std::make_unique<TCustomFFmpeg>();
  engine->Reset();
  Recorder.Attach(*engine);
  engine->Cancel();
  // The second Cancel comes while the first may still be under delivery, and must not lead to a
  // second notification.
  engine->Cancel();
  // A cancelled job is not started after all, even before its termination
  // has been delivered.
  EXPECT_EQ(engine->Start(false), nullptr);
  EXPECT_FALSE(engine->GetRunning());
  for (int i = 0; i < 200 && !engine->GetTerminated(); ++i)
    std::this_thread::sleep_for(5ms);
  engine->Cancel(); // terminated: left alone
  EXPECT_TRUE(engine->GetTerminated());
  // Has to come before the count is read; a notification sent late would otherwise be missed and
  // the test would pass by luck.
  engine.reset();
  std::lock_guard<std::mutex> lock(Recorder.Lock);
  EXPECT_EQ(Recorder.Terminations, 1);
  // Cancel hands the termination to another thread, unlike a refused Start, which reports on the
  // caller's.
  EXPECT_NE(Recorder.TerminateThread, std::this_thread::get_id());
  EXPECT_FALSE(Recorder.FinishedAtTerminate);
  EXPECT_FALSE(Recorder.ExceptionAtTerminate);
  // The streamed text is evaluated only when the expectation fails, and then Lines has a first
  // element.
  EXPECT_TRUE(Recorder.Lines.empty()) << Recorder.Lines[0].second;
}

TEST_F(EngineLifecycle, WorkerStartsSuspendedAndRunsAfterResume) {
  // A run the set-up refuses at once is enough to see the thread body, the
  // failure report and the clean-up.
  const fs::path folder = ScratchFolder();
  PrepareQuickFailure(Engine, folder / "x.mkv");
  // Taken before Start, so that the difference computed later holds just the threads that came
  // after it.
  const std::set<pid_t> before = ThreadIds();
  TFFmpegThread* worker = Engine.Start(true, tpLower);
  ASSERT_NE(worker, nullptr);
  EXPECT_TRUE(worker->Suspended());
  EXPECT_TRUE(Engine.GetRunning());
  // The worker is among the threads the start made; with all of them
  // asleep, it waits at its gate, and nothing of the run has happened.
  const std::set<pid_t> started = ThreadsStartedSince(before);
  ASSERT_FALSE(started.empty());
  // Waiting for each thread to block replaces a fixed sleep: a worker that wrongly ran on would
  // have had its chance to before the count of 0 is checked.
  for (const pid_t id : started)
    EXPECT_TRUE(WaitUntilBlocked([id] { return id; })) << "the worker never waited";
  {
    std::lock_guard<std::mutex> lock(Recorder.Lock);
    EXPECT_EQ(Recorder.Terminations, 0);
  }
  worker->Resume();
  for (int i = 0; i < 400 && !Engine.GetTerminated(); ++i)
    std::this_thread::sleep_for(5ms);
  std::lock_guard<std::mutex> lock(Recorder.Lock);
  EXPECT_EQ(Recorder.Terminations, 1);
  EXPECT_TRUE(Recorder.ExceptionAtTerminate);
  EXPECT_EQ(Recorder.MessageAtTerminate, QuickFailure);
  EXPECT_FALSE(Recorder.FinishedAtTerminate);
  // The run closes both files itself when it fails; no Reset is needed for the counts to return to
  // 0.
  EXPECT_EQ(Engine.GetInputFileCount(), 0);
  EXPECT_EQ(Engine.GetOutputFileCount(), 0);
  EXPECT_FALSE(Engine.GetRunning());
  EXPECT_FALSE(fs::exists(folder / "x.mkv")) << "a refused run leaves no file";
}

// Cancel keeps arriving while runs end: each run is still told exactly once
// that it terminated, however the two meet.
TEST(EngineCancelRace, CancelAtTheEndNotifiesExactlyOnce) {
  LoadLibrariesOrFail();
  const fs::path folder = ScratchFolder();
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    TRecorder recorder;
    // Declared outside the block and filled after it, when the engine is gone and the count can no
    // longer change.
    int terminations;
    {
      TCustomFFmpeg engine;
      engine.Reset();
      recorder.Attach(engine);
      PrepareQuickFailure(engine, folder / "x.mkv");
      TFFmpegThread* worker = engine.Start(true);
      // Checked before the canceller exists: an ASSERT that returned past a joinable std::thread
      // would end the whole process.
      ASSERT_NE(worker, nullptr);
      // Holds the canceller in its loop until the worker is about to be resumed, so the two start
      // close together.
      std::atomic<bool> go{false};
      std::thread canceller([&] {
        while (!go)
          std::this_thread::yield();
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (!engine.GetTerminated() && std::chrono::steady_clock::now() < end)
          engine.Cancel();
        // Usually reaches an engine that has already terminated, where Cancel must add no
        // notification.
        engine.Cancel();
      });
      go = true;
      worker->Resume();
      // Joined before the block ends, since the thread uses `engine` and `go` by reference.
      canceller.join();
      for (int i = 0; i < 400 && !engine.GetTerminated(); ++i)
        std::this_thread::sleep_for(1ms);
    } // the engine waits for its threads
    {
      std::lock_guard<std::mutex> lock(recorder.Lock);
      terminations = recorder.Terminations;
    }
    ASSERT_EQ(terminations, 1);
  }
}

// The worker is held inside the log callback while the engine is destroyed. A destructor that gave
// up waiting would return with callbackDone still false, as the flag is set 1.5 seconds after the
// callback is entered.
TEST(EngineDestruction, WaitsForAWorkerBlockedInACallback) {
  LoadLibrariesOrFail();
  std::atomic<bool> inCallback{false}, callbackDone{false};
  // The callback is a plain function pointer, so its lambda cannot capture; the two flags reach it
  // through this struct. The struct and flags are declared before the engine and so outlive it.
  struct Ctx {
    std::atomic<bool>* In;
    std::atomic<bool>* Done;
  } ctx{&inCallback, &callbackDone};
  auto engine = std::make_unique<TCustomFFmpeg>();
  engine->Reset();
  engine->SetLogCallback({[](void* c, TCustomFFmpeg*, TLogLevel, const std::string&) {
                            auto* x = static_cast<Ctx*>(c);
                            *x->In = true;
                            std::this_thread::sleep_for(1500ms); // longer than ten 100 ms waits
                            *x->Done = true;
                          },
                          &ctx});
  PrepareQuickFailure(*engine, ScratchFolder() / "x.mkv");
  TFFmpegThread* worker = engine->Start(true);
  ASSERT_NE(worker, nullptr);
  worker->Resume();
  // Destroying the engine earlier would stop a worker that had not yet entered the callback, which
  // is another case.
  while (!inCallback)
    std::this_thread::sleep_for(1ms);
  engine.reset();
  EXPECT_TRUE(callbackDone);
}

TEST(EngineDestruction, NeverResumedWorkerEndsWithTheEngine) {
  LoadLibrariesOrFail();
  // Outside the block so that it outlives the engine, whose destructor may still deliver a
  // termination to it.
  TRecorder recorder;
  {
    TCustomFFmpeg engine;
    engine.Reset();
    recorder.Attach(engine);
    PrepareQuickFailure(engine, ScratchFolder() / "x.mkv");
    ASSERT_NE(engine.Start(true), nullptr);
  }
  // The destructor's Stop resumes the worker: the run sees the stop request,
  // and either way nothing runs on freed state.
  EXPECT_LE(recorder.Terminations, 1);
}

// The result is the file name followed by a colon and a text chosen by the code. AVERROR negates
// an errno value, so the table mixes such codes with the library's own. Different codes may share
// a text: EIO and AVERROR_EOF do, and EACCES gets the general one.
TEST(FormatOpenError, MapsLibraryCodesToMessages) {
  struct Case {
    int Code;
    const char* Text;
  } cases[] = {
      {AVERROR(ENOENT), "a.avi: no such file or directory"},
      {AVERROR(EIO), "a.avi: I/O error occurred\r\nUsually that means that input file is "
                     "truncated and/or corrupted."},
      {AVERROR_EOF, "a.avi: I/O error occurred\r\nUsually that means that input file is "
                    "truncated and/or corrupted."},
      {AVERROR(ENOMEM), "a.avi: memory allocation error occurred"},
      {AVERROR(EINVAL), "a.avi: Error while parsing header"},
      {AVERROR(EDOM), "a.avi: Incorrect image filename syntax.\r\nUse '%d' to specify the image "
                      "number:\r\n  for img1.jpg, img2.jpg, ..., use 'img%d.jpg';\r\n  for "
                      "img001.jpg, img002.jpg, ..., use 'img%03d.jpg'."},
      {AVERROR_INVALIDDATA, "a.avi: Unknown format"},
      {-42, "a.avi: Unknown format"},
      {-1, "a.avi: Error while opening file"},
      {AVERROR(EACCES), "a.avi: Error while opening file"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatOpenError("a.avi", c.Code), c.Text) << c.Code;
}

// Takes the codes from real failed opens, where the table above supplies them by hand. Files with
// unusable content and an absent file must give different texts.
TEST(FormatOpenError, BrokenTestMediaGetsAnUnderstandableText) {
  LoadLibrariesOrFail();
  struct Case {
    std::string Path;
    const char* Expected;
  } cases[] = {
      {Fixtures::MediaPath("garbage.avi"), ": Unknown format"},
      {Fixtures::MediaPath("empty.avi"), ": Unknown format"},
      {Fixtures::MediaPath("no-such-file.avi"), ": no such file or directory"},
  };
  for (const Case& c : cases) {
    // Must be null so that the library allocates the context. When the open fails it frees that
    // context itself, so nothing is closed here.
    AVFormatContext* context = nullptr;
    const int code = avformat::avformat_open_input(&context, c.Path.c_str(), nullptr, nullptr);
    ASSERT_LT(code, 0) << c.Path;
    EXPECT_EQ(FormatOpenError(c.Path, code), c.Path + c.Expected);
  }
}
