// Jobs added, run one or several at a time, stopped and removed, with real
// conversions of the test media (stream copy into Matroska: milliseconds).
#include "ConverterTestSupport.h"
#include "MediaReadBack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>

using namespace kestro;
using namespace kestro::test;

namespace {

// Runs real stream copies through the component and checks which job runs when, on which thread,
// and which events it raises. A test adds jobs, attaches the recorder, calls StartJobs or StopJobs
// and waits for the batch end, a Terminate event with index -1 that follows those of the jobs;
// after that it reads the recorded events and the output files. Mode 1 runs one job after another,
// mode 2 two at once, and mode 0 each job after a delay. Sources that hold back data keep a job
// running at a known point while the test looks or stops it.
class Scheduling : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(C.LoadLibraries("", true)) << C.LastError;
    C.SetLogLevel(llQuiet);
  }
  // A job copying `source` into `outputName`; returns its index.
  int AddCopyJob(const std::string& source, const std::string& outputName) {
    const int index = C.AddInput(source);
    // The ASSERT macros work only in functions that return void, so the helper notes the failure
    // and goes on. Callers assert on the returned index, which stays valid even when SetOutput
    // failed.
    EXPECT_GE(index, 0) << source << ": " << C.LastError;
    if (index >= 0) {
      TOutputOptions o = CopyRecord();
      EXPECT_TRUE(C.SetOutput(index, Folder / outputName, &o)) << C.LastError;
    }
    return index;
  }
  int AddCopyJob(const Fixtures::Media& media, const std::string& outputName) {
    return AddCopyJob(Fixtures::MediaPath(media.Name), outputName);
  }
  std::vector<int> TerminatedOrder() {
    std::vector<int> order;
    // The list includes the -1 of the batch end, so a full run of three jobs gives 0, 1, 2, -1.
    for (const TEvent& e : Recorder.Snapshot(TEvent::Terminate))
      order.push_back(e.Index);
    return order;
  }

  TQxAVConverter C;
  TTempFolder Folder;
  TEventRecorder Recorder;
};

} // namespace

TEST(Properties, ProgressIntervalHasAFloorOf100) {
  TQxAVConverter c;
  // Anything below 100, negative values included, is raised to 100, while 101 is kept as given.
  for (auto [given, kept] : {std::pair{50, 100}, {100, 100}, {101, 101}, {-5, 100}}) {
    c.SetProgressInterval(given);
    EXPECT_EQ(c.ProgressInterval(), kept) << given;
  }
  EXPECT_EQ(c.Version(), "2.2");
  EXPECT_EQ(c.LogLevel(), llInfo);
  EXPECT_EQ(c.ThreadPriority(), tpNormal);
}

TEST_F(Scheduling, ModeOneRunsJobsOneAfterAnother) {
  const Fixtures::Media* sources[] = {&Fixtures::ClipAvi, &Fixtures::H264Mp4, &Fixtures::Mpeg2Vob};
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(AddCopyJob(*sources[i], std::to_string(i) + ".mkv"), i);
  std::atomic<int> startedTooEarly{0};
  Recorder.Attach(C, [&](int index) {
    // The batch end, with index -1, and the last job have no next job to look at.
    if (index < 0 || index + 1 >= 3)
      return;
    // The next job has not started, and does not while this event lasts.
    TFFmpeg& next = C.Jobs(index + 1);
    if (next.Engine->GetRunning() || next.Engine->GetTerminated() ||
        next.ThreadID != std::thread::id())
      ++startedTooEarly;
    // Draws the event out, so that a next job started too soon would overlap with it instead of
    // slipping by unseen.
    std::this_thread::sleep_for(20ms);
  });
  C.StartJobs(1);
  ASSERT_TRUE(Recorder.WaitForBatchEnd());

  EXPECT_EQ(startedTooEarly, 0);
  EXPECT_EQ(TerminatedOrder(), (std::vector<int>{0, 1, 2, -1}));
  const auto ends = Recorder.Snapshot(TEvent::Terminate);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(ends[i].Finished) << i;
    EXPECT_FALSE(ends[i].Exception) << ends[i].Text;
    EXPECT_NE(ends[i].Thread, std::this_thread::get_id());
    // The job stays in the list after its end, so its thread id can still be compared.
    EXPECT_EQ(ends[i].Thread, C.Jobs(i).ThreadID);
  }
  EXPECT_TRUE(ends[3].Finished);
  EXPECT_FALSE(ends[3].Exception);
  EXPECT_EQ(ends[3].Text, "");
  // Every event of a job comes after the previous job's end event returned.
  for (const TEvent& p : Recorder.Snapshot(TEvent::Progress)) {
    if (p.Index > 0) {
      EXPECT_GT(p.Time, ends[p.Index - 1].Time) << p.Index;
    }
  }
  for (int i = 0; i < 3; ++i) {
    const test::TFileSummary out = test::ReadBack(Folder / (std::to_string(i) + ".mkv"));
    EXPECT_TRUE(out.Opened) << i;
    EXPECT_EQ(out.Streams.size(), 2u) << i;
  }
}

TEST_F(Scheduling, ModeTwoRunsTwoJobsAtOnceOnTwoThreads) {
  // Each source holds back part of its data until Release, so neither job can finish before the
  // test has seen both running.
  TSlowSource first(Folder / "first.mkv", Fixtures::MultiAudioMkv.Name, 0.7);
  TSlowSource second(Folder / "second.mkv", Fixtures::MultiAudioMkv.Name, 0.7);
  ASSERT_EQ(AddCopyJob(first.Path, "0.mkv"), 0);
  ASSERT_EQ(AddCopyJob(second.Path, "1.mkv"), 1);
  ASSERT_EQ(AddCopyJob(Fixtures::ClipAvi, "2.mkv"), 2);
  Recorder.Attach(C);
  C.StartJobs(2);

  // Both wait for the rest of their source, at the same time.
  const auto running = [&](int index) { return C.Jobs(index).Engine->GetRunning(); };
  EXPECT_TRUE(WaitUntil([&] { return running(0) && running(1); }));
  EXPECT_TRUE(first.WaitHeld() && second.WaitHeld());
  // Asked again after both are held: the first wait alone would not show that both jobs were still
  // running at this point.
  EXPECT_TRUE(running(0) && running(1));
  EXPECT_FALSE(running(2) || C.Jobs(2).Engine->GetTerminated()); // its turn has not come
  first.Release();
  second.Release();
  ASSERT_TRUE(Recorder.WaitForBatchEnd());

  const auto order = TerminatedOrder();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.back(), -1);
  // The first two jobs may end in either order, so the jobs are compared as a set and only the
  // batch end has a fixed place.
  EXPECT_EQ(std::set<int>(order.begin(), order.end() - 1), (std::set<int>{0, 1, 2}));
  EXPECT_NE(order[0], 2); // the third job ran only after one of the first two ended
  std::set<std::thread::id> threads;
  for (const TEvent& e : Recorder.Snapshot(TEvent::Terminate))
    if (e.Index >= 0) {
      EXPECT_TRUE(e.Finished) << e.Index << " " << e.Text;
      EXPECT_EQ(e.Thread, C.Jobs(e.Index).ThreadID);
      threads.insert(e.Thread);
    }
  // The third job gets a thread of its own as well; that of an ended job is not used again.
  EXPECT_EQ(threads.size(), 3u);
}

TEST_F(Scheduling, ModeZeroStartsEachJob100msAfterItsTurn) {
  // With a loop attached the jobs run on the thread that turns the loop, here the test's own.
  // Without one they run on another thread.
  for (const bool ownerLoop : {true, false}) {
    SCOPED_TRACE(ownerLoop ? "owner's loop" : "no loop");
    // Each pass has its own component, so a loop attached in the first has no part in the second.
    TQxAVConverter c;
    c.SetLogLevel(llQuiet);
    TEventRecorder recorder;
    recorder.Attach(c);
    TEventLoop loop;
    if (ownerLoop)
      loop.Attach(c);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(c.AddInput(Fixtures::MediaPath(Fixtures::ClipAvi.Name)), i) << c.LastError;
      TOutputOptions o = CopyRecord();
      // The flag becomes the first digit of the name: the pass with a loop writes 10.mkv and
      // 11.mkv, the other 00.mkv and 01.mkv.
      ASSERT_TRUE(c.SetOutput(i, Folder / (std::to_string(ownerLoop) + std::to_string(i) + ".mkv"), &o));
    }
    const auto begin = TClock::now();
    c.StartJobs(0);
    ASSERT_TRUE(loop.RunUntil([&] { return recorder.BatchEnded(); }));

    const auto ends = recorder.Snapshot(TEvent::Terminate);
    ASSERT_EQ(ends.size(), 3u);
    // The second delay counts from the end of the first job, not from StartJobs. Both are lower
    // bounds, so a slow machine cannot fail them.
    EXPECT_GE(ends[0].Time - begin, 100ms);
    EXPECT_GE(ends[1].Time - ends[0].Time, 100ms);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(ends[i].Index, i);
      EXPECT_TRUE(ends[i].Finished);
      EXPECT_EQ(ends[i].Thread == std::this_thread::get_id(), ownerLoop);
    }
    // The loop is asked for one delay per job and for none after the last.
    EXPECT_EQ(loop.Delays, ownerLoop ? (std::vector<int>{100, 100}) : std::vector<int>{});
  }
}

TEST_F(Scheduling, StopBeforeAnyStartEndsEveryJobUnfinished) {
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(AddCopyJob(Fixtures::ClipAvi, std::to_string(i) + ".mkv"), i);
  Recorder.Attach(C);
  // No job has a thread yet, but each must still get its end event, marked neither finished nor
  // failed, and the batch end must follow.
  C.StopJobs();
  ASSERT_TRUE(Recorder.WaitForBatchEnd());
  const auto ends = Recorder.Snapshot(TEvent::Terminate);
  ASSERT_EQ(ends.size(), 4u);
  // The three notices have no promised order among themselves, so the indexes are gathered in a
  // set.
  std::set<int> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.insert(ends[i].Index);
    EXPECT_FALSE(ends[i].Finished);
    EXPECT_FALSE(ends[i].Exception);
    EXPECT_NE(ends[i].Thread, std::this_thread::get_id());
  }
  EXPECT_EQ(jobs, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(ends[3].Index, -1);
  EXPECT_TRUE(ends[3].Finished);
  // Ended jobs are not run again. Freeing them joins every thread they
  // started, so by then any event of a run set going has come.
  C.StartJobs(1);
  C.ClearJobs();
  EXPECT_EQ(Recorder.Snapshot(TEvent::Terminate).size(), 4u);
  EXPECT_TRUE(Recorder.Snapshot(TEvent::Progress).empty());
}

TEST_F(Scheduling, StopMidRunEndsTheRunningJobWithItsTrailer) {
  TSlowSource slow(Folder / "slow.mkv", Fixtures::MultiAudioMkv.Name, 0.7);
  ASSERT_EQ(AddCopyJob(slow.Path, "0.mkv"), 0);
  ASSERT_EQ(AddCopyJob(Fixtures::ClipAvi, "1.mkv"), 1);
  Recorder.Attach(C);
  C.StartJobs(1);
  ASSERT_TRUE(WaitUntil([&] { return C.Jobs(0).Engine->GetRunning(); }));
  ASSERT_TRUE(slow.WaitHeld()); // through what it has, now waiting for more
  // The stop has to be asked for before the source is released; otherwise the job could copy the
  // rest and end as finished.
  C.StopJobs();
  slow.Release(); // the read it waits in returns; the stop is seen next
  ASSERT_TRUE(Recorder.WaitForBatchEnd());

  // The job that never started may be told first: its notice comes from a
  // thread of its own.
  const auto ends = Recorder.Snapshot(TEvent::Terminate);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(std::set<int>({ends[0].Index, ends[1].Index}), (std::set<int>{0, 1}));
  for (int i = 0; i < 2; ++i) {
    // A stopped job is neither finished nor failed: both flags stay false and no error is
    // reported.
    EXPECT_FALSE(ends[i].Finished) << ends[i].Index;
    EXPECT_FALSE(ends[i].Exception) << ends[i].Text;
  }
  EXPECT_EQ(ends[2].Index, -1);

  // The packet count of the whole source is the measure: the output must hold some packets but
  // fewer than that, which shows a copy broken off partway.
  const test::TFileSummary in = test::ReadBack(Fixtures::MediaPath(Fixtures::MultiAudioMkv.Name));
  const test::TFileSummary out = test::ReadBack(Folder / "0.mkv");
  ASSERT_TRUE(out.Opened);
  ASSERT_FALSE(out.Streams.empty());
  EXPECT_GT(out.Streams[0].Packets, 0);
  EXPECT_LT(out.Streams[0].Packets, in.Streams[0].Packets);
  EXPECT_GT(out.DurationSec, 0.0); // written by the trailer
}

TEST_F(Scheduling, DeletingAJobRenumbersTheLaterOnes) {
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(AddCopyJob(Fixtures::ClipAvi, std::to_string(i) + ".mkv"), i);
  // The jobs that were 2 and 3 become 1 and 2 but keep their output names, so index 1 now writes
  // 2.mkv.
  C.DeleteJob(1);
  ASSERT_EQ(C.JobCount(), 3);
  std::vector<std::string> outputsByIndex(3);
  Recorder.Attach(C, [&](int index) {
    // Looks the job up by the index the event carries, so an event still using an old number would
    // put the wrong name here or ask for a job that does not exist.
    if (index >= 0)
      outputsByIndex[size_t(index)] = C.Jobs(index).OutputOptions.FileName;
  });
  C.StartJobs(1);
  ASSERT_TRUE(Recorder.WaitForBatchEnd());
  EXPECT_EQ(TerminatedOrder(), (std::vector<int>{0, 1, 2, -1}));
  EXPECT_EQ(outputsByIndex, (std::vector<std::string>{Folder / "0.mkv", Folder / "2.mkv",
                                                      Folder / "3.mkv"}));
  for (const TEvent& p : Recorder.Snapshot(TEvent::Progress))
    EXPECT_TRUE(p.Index >= 0 && p.Index < 3) << p.Index;
  EXPECT_FALSE(std::filesystem::exists(Folder / "1.mkv")); // never written: removed with its job
  // Index 3 was valid before the deletion; with three jobs left it is one past the end.
  EXPECT_THROW(C.DeleteJob(3), std::out_of_range);
}

TEST_F(Scheduling, HookEventsCarryTheJobIndexAndTheAnswers) {
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(C.AddInput(Fixtures::MediaPath(Fixtures::ClipAvi.Name)), i);
  TOutputOptions custom, before;
  custom.EnableCustomHook = true;
  before.EnableBeforeHook = true;
  ASSERT_TRUE(C.SetOutput(0, Folder / "custom.mkv", &custom)) << C.LastError;
  ASSERT_TRUE(C.SetOutput(1, Folder / "before.mkv", &before)) << C.LastError;
  std::string seen;
  // Set after SetOutput has installed the engine's hooks, so those hooks must look the handler up
  // when they are called.
  C.OnCustomHook = [&](int index, THookBitmap& bitmap, int frame, int64_t pts, bool& update,
                       bool& stop) {
    seen += "custom " + std::to_string(index) + " " + std::to_string(bitmap.Width) + " " +
            std::to_string(frame) + " " + std::to_string(pts) + ";";
    update = false;
    stop = true;
  };
  C.OnBeforeHook = [&](int index, int64_t pts, THookAction& action) {
    seen += "before " + std::to_string(index) + " " + std::to_string(pts) + ";";
    action = haIgnore;
  };

  // No conversion runs here. The test takes the callbacks out of the two engines and calls them as
  // an engine would, so the job index can come only from the context stored with each callback or
  // from the engine passed in.
  TCustomFFmpeg& first = *C.Jobs(0).Engine;
  TCustomFFmpeg& second = *C.Jobs(1).Engine;
  const auto& customHook = first.GetCustomHookCallback();
  const auto& beforeHook = second.GetBeforeHookCallback();
  ASSERT_TRUE(customHook);
  ASSERT_TRUE(beforeHook);
  EXPECT_FALSE(first.GetBeforeHookCallback() || second.GetCustomHookCallback());
  THookBitmap bitmap;
  bitmap.SetSize(16, 8);
  // The starting values are the opposite of what the handler answers, so the checks show that its
  // answers come back through the references.
  bool update = true, stop = false;
  customHook.Func(customHook.Context, &first, bitmap, 3, 120000, update, stop);
  THookAction action = haContinue;
  beforeHook.Func(beforeHook.Context, &second, 40000, action);
  EXPECT_EQ(seen, "custom 0 16 3 120000;before 1 40000;");
  EXPECT_FALSE(update);
  EXPECT_TRUE(stop);
  EXPECT_EQ(action, haIgnore);
}

TEST_F(Scheduling, AJobWithoutOutputEndsWithItsError) {
  ASSERT_EQ(C.AddInput(Fixtures::MediaPath(Fixtures::ClipAvi.Name)), 0);
  Recorder.Attach(C);
  // SetOutput was never called, yet the start itself does not fail: the error arrives with the
  // job's end event and as a log line, and the batch still ends.
  C.StartJobs(1);
  ASSERT_TRUE(Recorder.WaitForBatchEnd());
  const auto ends = Recorder.Snapshot(TEvent::Terminate);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_FALSE(ends[0].Finished);
  EXPECT_TRUE(ends[0].Exception);
  EXPECT_EQ(ends[0].Text, "Must supply at least one output file");
  EXPECT_EQ(Recorder.Lines(0), (std::vector<std::string>{"Must supply at least one output file"}));
  ASSERT_FALSE(Recorder.Snapshot(TEvent::Log).empty());
  EXPECT_EQ(Recorder.Snapshot(TEvent::Log).front().Level, llError);
}

TEST_F(Scheduling, StartingAnEmptyListRaisesNothing) {
  Recorder.Attach(C);
  C.StartJobs(1);
  C.StartJobs(0);
  // Not even the batch end is raised when there are no jobs.
  EXPECT_TRUE(Recorder.Snapshot(TEvent::Terminate).empty());
  // A job started after them gets its turn as they would have, 100 ms on:
  // by its end, whatever the empty starts had set going has come.
  ASSERT_EQ(AddCopyJob(Fixtures::ClipAvi, "0.mkv"), 0);
  C.StartJobs(0);
  ASSERT_TRUE(Recorder.WaitForBatchEnd());
  EXPECT_EQ(TerminatedOrder(), (std::vector<int>{0, -1}));
}

TEST_F(Scheduling, ABrokenSourceIsRefusedWithTheEnginesReason) {
  for (const std::string name : {Fixtures::GarbageAvi, Fixtures::EmptyAvi, "missing.avi"}) {
    SCOPED_TRACE(name);
    const std::string path = Fixtures::MediaPath(name.c_str());
    // A separate engine opens the same path to supply the expected text, so the test does not
    // depend on its wording.
    TCustomFFmpeg engine;
    engine.Reset();
    ASSERT_FALSE(engine.OpenInputFile(path));
    // Without this, a message left by the pass before could pass for the new one.
    C.LastError.clear();
    EXPECT_EQ(C.AddInput(path), -1);
    EXPECT_EQ(C.LastError, engine.GetLastError());
    EXPECT_FALSE(C.LastError.empty());
    // The refused source leaves no job behind, unlike a refused output.
    EXPECT_EQ(C.JobCount(), 0);
  }
}

TEST_F(Scheduling, AnOutputThatCannotBeMadeFailsAndTheJobStays) {
  const struct Case {
    std::string Output;
    std::string Format;
    std::string Error; // empty: the engine's own text
  } cases[] = {
      {"/nonexistent-folder/out.mkv", "", ""},
      {Folder / "out.mkv", "no-such-format", "Unknown output format: no-such-format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Output);
    const int index = C.AddInput(Fixtures::MediaPath(Fixtures::ClipAvi.Name));
    ASSERT_GE(index, 0);
    TOutputOptions o = CopyRecord();
    o.FileFormat = c.Format;
    EXPECT_FALSE(C.SetOutput(index, c.Output, &o));
    EXPECT_EQ(C.LastError, c.Error.empty() ? C.Jobs(index).Engine->GetLastError() : c.Error);
    EXPECT_FALSE(C.LastError.empty());
    // The job of the first case is still in the list, so the second case works on index 1 and
    // expects a count of 2.
    EXPECT_EQ(C.JobCount(), index + 1);
  }
  // One past the end and -1: a wrong index throws, while an output that cannot be made returns
  // false and fills LastError.
  for (int index : {C.JobCount(), -1})
    EXPECT_THROW(C.SetOutput(index, Folder / "x.mkv"), std::out_of_range) << index;
}
