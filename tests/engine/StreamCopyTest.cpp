/*
 * Drives whole stream-copy runs of the engine and judges them by the files left on disk, the
 * exception state and the recorded log. A test goes through Prepare, which opens the input,
 * applies the test's options and creates the output, then starts the run and reads the result back
 * with ReadBack. Options have to be in place before the output is opened, so they travel as a
 * callback into Prepare. The cases cover complete copies, early ends by limit, stop or cancel,
 * setup errors, and outputs that vanish or cannot take data. Each test works in its own temporary
 * folder, which TearDown deletes with everything in it.
 */
#include "EngineTestSupport.h"
#include "FixtureMedia.h"
#include "MediaReadBack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

class Run : public ::testing::Test {
protected:
  void SetUp() override {
    LoadLibrariesOrFail();
    // mkdtemp replaces the six X in place and returns the same buffer, so the pattern has to be a
    // writable local array, copied into Folder before it goes out of scope.
    char pattern[] = "/tmp/kestro-run-XXXXXX";
    Folder = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(Folder); }
  std::string Out(const std::string& name) const { return Folder + "/" + name; }

  // A configured engine: input opened, `arrange` applied, output created.
  std::unique_ptr<TCustomFFmpeg> Prepare(const Fixtures::Media& source, const std::string& output,
                                         const std::function<void(TCustomFFmpeg&)>& arrange) {
    // Clearing the recorder before attaching it makes the termination count and the log belong to
    // this engine alone, which the tests that prepare several engines in a loop depend on. The
    // checks are EXPECT because gtest's ASSERT returns without a value and so does not compile in
    // a function that returns one; the engine therefore comes back even when an open failed.
    auto e = std::make_unique<TCustomFFmpeg>();
    e->Reset();
    e->SetVerboseOnly(-1);
    Recorder.Clear();
    Recorder.Attach(*e);
    EXPECT_TRUE(e->OpenInputFile(Fixtures::MediaPath(source.Name))) << e->GetLastError();
    arrange(*e);
    EXPECT_TRUE(e->OpenOutputFile(output)) << e->GetLastError();
    return e;
  }
  void RunToEnd(TCustomFFmpeg& e) {
    // The checks right after this call rely on the run being over when Start(false) returns. Tests
    // that expect a failing run call Start themselves, since this helper demands a run without an
    // exception.
    e.Start(false);
    EXPECT_EQ(Recorder.Terminations, 1);
    EXPECT_FALSE(e.GetExceptionRaised()) << e.GetExceptionMessage();
  }
  // Covers video, audio and subtitles alike, so that a stream of any of these kinds goes through
  // as packets and can be compared with its source one to one.
  static void CopyAll(TCustomFFmpeg& e) {
    e.SetOption("vcodec", "copy");
    e.SetOption("acodec", "copy");
    e.SetOption("scodec", "copy");
  }
  std::string Folder;
  TRecorder Recorder;
};

// The packets of `source` as written by the fixture generator.
TFileSummary Source(const Fixtures::Media& m) {
  return ReadBack(Fixtures::MediaPath(m.Name));
}

} // namespace

TEST_F(Run, StreamCopyKeepsEveryPacket) {
  struct Case {
    const Fixtures::Media& Source;
    const char* Output;
    const char* Format;
  } cases[] = {
      {Fixtures::H264Mp4, "copy.mkv", "matroska,webm"},
      {Fixtures::ClipAvi, "copy.avi", "avi"},
      {Fixtures::SubtitlesMkv, "subs.mkv", "matroska,webm"},
  };
  for (const Case& c : cases) {
    auto e = Prepare(c.Source, Out(c.Output), CopyAll);
    RunToEnd(*e);
    EXPECT_TRUE(e->GetFinished());
    // Both sides go through the same reader, so packet counts and durations are measured in the
    // same way and no expected numbers have to be kept here.
    const TFileSummary in = Source(c.Source), out = ReadBack(Out(c.Output));
    ASSERT_TRUE(out.Opened) << c.Output;
    EXPECT_EQ(out.Format, c.Format);
    // Has to be an ASSERT: the loop below runs over the input's streams and uses the same index on
    // the output's.
    ASSERT_EQ(out.Streams.size(), in.Streams.size()) << c.Output;
    for (size_t i = 0; i < in.Streams.size(); ++i) {
      SCOPED_TRACE(std::string(c.Output) + " stream " + std::to_string(i));
      EXPECT_EQ(out.Streams[i].Codec, in.Streams[i].Codec);
      EXPECT_EQ(out.Streams[i].Packets, in.Streams[i].Packets);
      EXPECT_EQ(out.Streams[i].KeyPackets, in.Streams[i].KeyPackets);
      // Containers keep times in different units, so a duration may shift slightly when the
      // packets change container; 50 ms allows for that rounding.
      EXPECT_NEAR(out.Streams[i].DurationSec, in.Streams[i].DurationSec, 0.05);
      EXPECT_EQ(out.Streams[i].Width, in.Streams[i].Width);
      EXPECT_EQ(out.Streams[i].SampleRate, in.Streams[i].SampleRate);
    }
  }
}

TEST_F(Run, StopConditionsEndTheCopyWithATrailer) {
  struct Case {
    const char* Name;
    std::function<void(TCustomFFmpeg&)> Arrange;
    double MaxVideoSeconds;
    // Serves as the upper limit and, at 80 percent, as the lower one. For "t" 2 the clip's 25
    // frames per second give about 50 packets, between 60 * 8 / 10 = 48 and 60; for "vframes" 10
    // the range is 8 to 10.
    int MaxVideoPackets;
  } cases[] = {
      {"t2", [](TCustomFFmpeg& e) { e.SetOption("t", "2"); }, 2.1, 60},
      {"vframes", [](TCustomFFmpeg& e) { e.SetOption("vframes", "10"); }, 0.5, 10},
  };
  for (const Case& c : cases) {
    // Capturing `c` by reference is fine because Prepare calls the lambda before it returns. The
    // copy codecs are set first, and the limit of the case is added to them.
    auto e = Prepare(Fixtures::ClipAvi, Out(std::string(c.Name) + ".mkv"), [&](TCustomFFmpeg& e) {
      CopyAll(e);
      c.Arrange(e);
    });
    RunToEnd(*e);
    const TFileSummary out = ReadBack(Out(std::string(c.Name) + ".mkv"));
    ASSERT_TRUE(out.Opened) << c.Name;
    const TStreamSummary* video = out.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    EXPECT_LE(video->Packets, c.MaxVideoPackets) << c.Name;
    EXPECT_GE(video->Packets, c.MaxVideoPackets * 8 / 10) << c.Name;
    EXPECT_LE(video->DurationSec, c.MaxVideoSeconds) << c.Name;
    EXPECT_TRUE(e->GetFinished());
  }
}

// The clip gives two output streams, so a single "map" already fails on the count. The next two
// cases give two maps to get past that check: one names an input stream that does not exist, the
// other swaps the streams so that output stream 0 meets a source of the wrong type. The maps apply
// to the output streams in the order they are set.
TEST_F(Run, MapAndSetupErrorsComeBeforeAnyHeader) {
  struct Case {
    std::function<void(TCustomFFmpeg&)> Arrange;
    const char* Message;
  } cases[] = {
      {[](TCustomFFmpeg& e) { e.SetOption("map", "0:0"); },
       "Number of stream maps must match number of output streams"},
      {[](TCustomFFmpeg& e) {
         e.SetOption("map", "0:5");
         e.SetOption("map", "0:1");
       },
       "Could not find input stream #0.5"},
      {[](TCustomFFmpeg& e) {
         e.SetOption("map", "0:1");
         e.SetOption("map", "0:0");
       },
       "Codec type mismatch for mapping #0.1 -> #0.0"},
      {[](TCustomFFmpeg& e) { e.SetOption("programid", "7"); },
       "Could not find input stream matching output stream #0.0"},
      {[](TCustomFFmpeg& e) { e.SetOption("vol", "512"); },
       "-acodec copy and -vol are incompatible (frames are not decoded)"},
      {[](TCustomFFmpeg& e) { e.SetOption("map_meta_data", "1:0"); },
       "Invalid output file index 1 map_meta_data(1,0)"},
  };
  for (const Case& c : cases) {
    Recorder.Clear();
    const std::string output = Out("fail.mkv");
    auto e = Prepare(Fixtures::ClipAvi, output, [&](TCustomFFmpeg& e) {
      CopyAll(e);
      c.Arrange(e);
    });
    // Prepare has succeeded by now; these option errors surface when the run starts, as an
    // exception state and a log line and not as a throw out of Start.
    e->Start(false);
    EXPECT_TRUE(e->GetExceptionRaised());
    EXPECT_EQ(e->GetExceptionMessage(), c.Message);
    EXPECT_TRUE(Recorder.Logged(c.Message));
    // Opening the output already creates the file, as the cancel test below asserts, so its
    // absence here shows that the failed run removed it again.
    EXPECT_FALSE(fs::exists(output)) << "nothing was written, so nothing is left: " << c.Message;
    EXPECT_EQ(e->GetOpenEncoderCount(), 0u);
    EXPECT_EQ(e->GetOpenDecoderCount(), 0u);
  }
}

TEST_F(Run, CopiedVideoStartsAtAKeyFrame) {
  // Start the read at a non-key position: the copy drops packets until the
  // next key frame.
  // Read a few packets away so the first one the run sees is not a key
  // frame: before the output opens, as a copy reads its input's first
  // packets from there on.
  auto e = Prepare(Fixtures::ClipAvi, Out("late.mkv"), [](TCustomFFmpeg& e) {
    AVPacket* packet = avcodec::av_packet_alloc();
    // Counts packets of stream 0, the video; packets of other streams read on the way are
    // discarded without counting. Each packet is unreferenced before the next read because
    // av_read_frame hands over a new reference each time.
    for (int read = 0; read < 3;) {
      ASSERT_EQ(avformat::av_read_frame(e.GetInputFile(0), packet), 0);
      read += packet->stream_index == 0 ? 1 : 0;
      avcodec::av_packet_unref(packet);
    }
    avcodec::av_packet_free(&packet);
    CopyAll(e);
    e.SetOption("an", "");
  });
  // With an offset other than 0 the time stamps of the copy would be shifted, and the test would
  // no longer look at a plain late start.
  ASSERT_EQ(e->GetInputTsOffset(0), 0) << "the clip's clock starts at 0";
  RunToEnd(*e);
  const TFileSummary out = ReadBack(Out("late.mkv"));
  const TStreamSummary* video = out.First(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video, nullptr);
  EXPECT_TRUE(video->FirstIsKey);
  // Three frames are read away here and the copy drops the rest of their group while waiting for a
  // key frame, so exactly one group is missing, not three frames.
  EXPECT_EQ(video->Packets, Fixtures::ClipAvi.VideoFrames - Fixtures::GopSize);
}

TEST_F(Run, StopMidRunStillWritesTheTrailer) {
  auto e = Prepare(Fixtures::ClipAvi, Out("stopped.mkv"), CopyAll);
  // An interval of 0 keeps reports from being held back, so the callback gets to see the run soon
  // after it passes 1000 ms.
  e->SetReportInterval(0);
  e->SetProgressCallback(
      {[](void*, TCustomFFmpeg* engine, int, int, int ms, float, float, int64_t, int) {
         // `ms` is the position in the output and not the time the run has taken: one second of
         // the clip is 25 frames, which is why more than 20 packets are expected below.
         if (ms > 1000)
           engine->Stop();
       },
       nullptr});
  RunToEnd(*e);
  // A stopped run counts as unfinished but not as failed: RunToEnd has already checked that no
  // exception was raised and that termination was reported once.
  EXPECT_FALSE(e->GetFinished());
  const TFileSummary out = ReadBack(Out("stopped.mkv"));
  ASSERT_TRUE(out.Opened);
  const TStreamSummary* video = out.First(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video, nullptr);
  EXPECT_GT(video->Packets, 20);
  EXPECT_LT(video->Packets, Fixtures::ClipAvi.VideoFrames);
  EXPECT_GT(out.DurationSec, 0.9); // the trailer made the file seekable and timed
}

TEST_F(Run, CancelBeforeStartLeavesNoEmptyOutput) {
  auto e = Prepare(Fixtures::ClipAvi, Out("never.mkv"), CopyAll);
  // Makes the later check meaningful: the file is there before the cancel, so its absence
  // afterwards is the work of Cancel.
  ASSERT_TRUE(fs::exists(Out("never.mkv")));
  e->Cancel();
  // Termination may come some time after Cancel returns, so it is polled for up to 200 * 5 ms = 1
  // second instead of being expected at once.
  for (int i = 0; i < 200 && !e->GetTerminated(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(e->GetTerminated());
  EXPECT_FALSE(fs::exists(Out("never.mkv")));
  EXPECT_EQ(e->GetOutputFileCount(), 0);
}

TEST_F(Run, OutputsThatCannotBeWrittenEndTheRunWithTheCause) {
  // Each case spoils the output after it was created; the run must fail and
  // say why instead of reporting a finished conversion.
  struct Case {
    // More than a label: the last check of the loop compares it with "replaced before the run", so
    // renaming that case would silently switch the check off.
    const char* Name;
    std::string Output;
    std::function<void(TCustomFFmpeg&, const std::string&)> Spoil; // before the run
    // Set when the file has to disappear while packets are being written; the progress callback
    // does it, since Spoil is called before the run starts.
    bool RemoveMidRun;
    const char* Message;
  } cases[] = {
      {"full disk", "/dev/full", {}, false, "Could not write '/dev/full': No space left on device"},
      {"removed before the run", Out("gone.mkv"),
       [](TCustomFFmpeg&, const std::string& out) { fs::remove(out); }, false,
       "was removed while it was being written"},
      {"replaced before the run", Out("other.mkv"),
       [](TCustomFFmpeg&, const std::string& out) {
         fs::remove(out);
         std::ofstream{out}; // empty, like an output that never got a byte
       },
       false, "was removed while it was being written"},
      {"removed mid-run", Out("mid.mkv"), {}, true, "was removed while it was being written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto e = Prepare(Fixtures::ClipAvi, c.Output, [](TCustomFFmpeg& e) {
      CopyAll(e);
      // The format is named outright because "/dev/full" has no extension from which it could be
      // derived.
      e.OptFormat("matroska");
    });
    // Cases without a Spoil step hold an empty std::function, and calling one would throw
    // std::bad_function_call.
    if (c.Spoil)
      c.Spoil(*e, c.Output);
    // Both path and switch for the callback: an empty string means there is nothing to remove, and
    // clearing it after the removal makes that happen once. The callback keeps a pointer to it, so
    // it has to outlive the run.
    std::string removeMidRun = c.RemoveMidRun ? c.Output : "";
    e->SetReportInterval(0);
    e->SetProgressCallback(
        {[](void* path, TCustomFFmpeg*, int, int, int ms, float, float, int64_t, int) {
           auto& name = *static_cast<std::string*>(path);
           if (ms > 1000 && !name.empty()) {
             fs::remove(name);
             name.clear();
           }
         },
         &removeMidRun});
    e->Start(false);
    EXPECT_EQ(Recorder.Terminations, 1);
    EXPECT_FALSE(e->GetFinished());
    EXPECT_TRUE(e->GetExceptionRaised());
    // Searched as a part of the message because most cases give a fragment without the path of the
    // temporary folder.
    EXPECT_NE(e->GetExceptionMessage().find(c.Message), std::string::npos)
        << e->GetExceptionMessage();
    EXPECT_EQ(e->GetOpenEncoderCount(), 0u);
    EXPECT_EQ(e->GetOpenDecoderCount(), 0u);
    // The engine is destroyed before the file is looked for, so a removal during its clean-up
    // would be noticed too.
    e.reset();
    if (std::string(c.Name) == "replaced before the run") {
      EXPECT_TRUE(fs::exists(c.Output)) << "a file the run did not create is left alone";
    }
  }
}
