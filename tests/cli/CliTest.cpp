/*
 * Each test starts the converter as a separate process through RunCli, then checks its exit
 * status, its output lines and the files it left, which ReadBack opens for their streams. Sources
 * come from Media and outputs go under Folder. Tests that depend on timing feed the program
 * through a TPipeSource that stalls part-way, and act from a RunCli callback while the program
 * runs. Both callbacks have finished when RunCli returns, so the variables they set are read only
 * after that.
 */
#include "CliSupport.h"
#include "FixturePipe.h"
#include "FixtureMedia.h"
#include "MediaLibs.h"
#include "ScratchTest.h"
#include "../engine/MediaReadBack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Cli : public TScratchTest {
protected:
  Cli() : TScratchTest("cli") {}
};

} // namespace

TEST_F(Cli, ResultLinesAndExitStatus) {
  const std::string clip = Media("clip.avi"), garbage = Media("garbage.avi");
  // The cases share Folder, so their order matters. The first writes "clip (3GPP 176x144).3gp";
  // the last wants the same name and gets "[1]" added. The three between write nothing, which
  // gives the two files counted after the loop.
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::vector<std::string> Lines;
  } cases[] = {
      {{"-o", Folder, clip}, 0, {"done: " + clip + " -> " + Folder + "/clip (3GPP 176x144).3gp"}},
      {{"-o", Folder, garbage}, 1, {"skipped: " + garbage + ": Unknown format"}},
      {{"-o", Folder, Folder}, 1, {"skipped: " + Folder + ": is a folder"}},
      {{"-o", Folder, "-x", "croptop=3", clip},
       1,
       {"failed: " + clip + ": Top crop size must be a multiple of 2"}},
      {{"-o", Folder, "--preset", "3GPP 176x144", clip},
       0,
       {"done: " + clip + " -> " + Folder + "/clip (3GPP 176x144 [1]).3gp"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-p", "3gp"}; // a later --preset wins
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TResult r = RunCli(args);
    EXPECT_EQ(r.Status, c.Status) << r.Out << r.Err;
    // The whole output is compared, so an extra line fails the case as surely as a missing one.
    EXPECT_EQ(r.Lines(), c.Lines) << r.Err;
  }
  // A refused output leaves nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(Folder), fs::directory_iterator()), 2);
}

TEST_F(Cli, UsageErrorsExitWithTwo) {
  // The last entry is an empty list: a run without arguments counts as a usage error too.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--no-such-option", Media("clip.avi")},
           {"--preset", "Nothing like it", Media("clip.avi")},
           {"-j", "many", Media("clip.avi")},
           {},
       }) {
    const TResult r = RunCli(args);
    EXPECT_EQ(r.Status, 2) << r.Err;
    EXPECT_NE(r.Err.find("kestroconvert: "), std::string::npos);
  }
  EXPECT_EQ(RunCli({"--help"}).Status, 0);
  const TResult list = RunCli({"--list-presets"});
  // An assertion that ends the test, because the next line reads index 13, the fourteenth line.
  ASSERT_GE(list.Lines().size(), 14u);
  EXPECT_EQ(list.Lines()[13], "3GPP 176*144 (*.3gp)\t3gp");
}

TEST_F(Cli, OptionLinesReachEveryOutput) {
  // A filter chain too: the worker loads the filter library only for it.
  for (const std::string chain : {"", "vfilters=vflip"}) {
    SCOPED_TRACE(chain);
    // Without this the second pass would find the first pass's output in place and be given
    // another name, and the fixed path below would read the old file. The program has to create
    // the folder again.
    fs::remove_all(Folder);
    std::vector<std::string> args = {"-p", "3gp", "-o", Folder, "-x", "vframes=10"};
    // On the second pass there are two -x options. Ten packets are expected there as well, so the
    // second must add to the first, not replace it.
    if (!chain.empty())
      args.insert(args.end(), {"-x", chain});
    args.push_back(Media("clip.avi"));
    const TResult r = RunCli(args);
    ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
    const TFileSummary out = ReadBack(Folder + "/clip (3GPP 176x144).3gp");
    ASSERT_TRUE(out.Opened);
    const TStreamSummary* video = out.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->Packets, 10);
    EXPECT_EQ(video->Codec, "h263");
  }
}

TEST_F(Cli, TwoJobsRunAtOnce) {
  // The first source stalls half-way through its run until the second has
  // finished: only two jobs at once get past that.
  TPipeSource slow(Folder + "/slow.avi", "clip.avi", 1, 0.4);
  const std::string quick = Media("small_176x144.avi");
  bool sawQuick = false;
  const TResult r = RunCli({"-p", "3gp", "-j", "2", "-o", Folder + "/out", slow.Path, quick},
                           [&](const std::string& line) {
                             // rfind with position 0 matches only at the start of the line, so
                             // this is a prefix test.
                             if (line.rfind("done: " + quick, 0) == 0) {
                               sawQuick = true;
                               // Called while the program is still running. If the jobs ran one
                               // after the other, this line would never come, the slow source
                               // would stay stalled, and RunCli would kill the program at its time
                               // limit.
                               slow.Release();
                             }
                             // Returning true would make RunCli send SIGINT.
                             return false;
                           });
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  const std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 2u) << r.Out;
  // Lines come in the order the jobs finish, not the order of the arguments: the quick source was
  // named second.
  EXPECT_EQ(lines[0].rfind("done: " + quick, 0), 0u);
  EXPECT_EQ(lines[1].rfind("done: " + slow.Path, 0), 0u);
  EXPECT_TRUE(sawQuick);
}

TEST_F(Cli, InterruptStopsTheBatchAndKeepsNoEmptyOutput) {
  TPipeSource slow(Folder + "/slow.avi", "clip.avi", 1, 0.4);
  const std::string running = Folder + "/out/slow (3GPP 176x144).3gp";
  const std::string waiting = Folder + "/out/small_176x144 (3GPP 176x144).3gp";
  std::chrono::steady_clock::time_point interrupted;
  const TResult r = RunCli({"-p", "3gp", "-o", Folder + "/out", slow.Path, Media("small_176x144.avi")}, {},
                           [&](pid_t pid) {
                             // Once the stalled job has written its header, it is running.
                             for (int i = 0; i < 400; ++i) {
                               std::error_code ignored;
                               // On failure file_size returns the largest value of its type, which
                               // is also above 0, so the error code has to be checked as well. The
                               // loop waits at most 400 times 25 ms, 10 seconds, and then the
                               // signal is sent anyway.
                               if (fs::file_size(running, ignored) > 0 && !ignored)
                                 break;
                               std::this_thread::sleep_for(25ms);
                             }
                             kill(pid, SIGINT);
                             interrupted = std::chrono::steady_clock::now();
                             // The writer stalls: the program must end by itself.
                           });
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 1s);
  // 130 is 128 plus 2, the number of SIGINT. RunCli reports the same value for a program that
  // exits with 130 and for one the signal kills; the trailer checked below tells them apart.
  EXPECT_EQ(r.Status, 130) << r.Out << r.Err;
  const TFileSummary out = ReadBack(running);
  EXPECT_TRUE(out.Opened) << "the stopped output keeps its trailer";
  EXPECT_FALSE(fs::exists(waiting)) << "the job that never ran leaves no empty file";
}

TEST_F(Cli, ANamedPipeIsReadOnceAndInterruptEndsItWhileItsWriterStalls) {
  {
    TPipeSource pipe(Folder + "/piped.avi", "clip.avi", 1, 1.0);
    // Released before the run starts, so this source does not wait part-way.
    pipe.Release();
    const TResult r = RunCli({"-p", "3gp", "-o", Folder + "/out", pipe.Path});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    const TFileSummary out = ReadBack(Folder + "/out/piped (3GPP 176x144).3gp");
    ASSERT_TRUE(out.Opened);
    ASSERT_NE(out.First(AVMEDIA_TYPE_VIDEO), nullptr);
    EXPECT_NEAR(out.First(AVMEDIA_TYPE_VIDEO)->Packets, Fixtures::ClipAvi.VideoFrames, 2);
    // Bytes taken from a pipe cannot be read again, so a program that opened the source once to
    // examine it and again to convert it would need a second serving.
    EXPECT_EQ(pipe.Served(), 1);
  }
  // A writer that stalls before the source's header is complete: the
  // program is still adding its files when the signal comes.
  TPipeSource stalled(Folder + "/stalled.avi", "clip.avi", 1, 0.01);
  std::chrono::steady_clock::time_point interrupted;
  const TResult r = RunCli({"-p", "3gp", "-o", Folder + "/out2", stalled.Path}, {}, [&](pid_t pid) {
    // A failed expectation does not leave the callback, so the signal is still sent and the run
    // ends.
    EXPECT_TRUE(stalled.WaitHeld()); // its opening reads on at the stall
    kill(pid, SIGINT);
    interrupted = std::chrono::steady_clock::now();
  });
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 1s);
  EXPECT_EQ(r.Status, 130) << r.Out << r.Err;
  EXPECT_FALSE(fs::exists(Folder + "/out2/stalled (3GPP 176x144).3gp"));
}

TEST_F(Cli, DoubleDashEndsTheOptions) {
  fs::create_directories(Folder + "/in");
  fs::copy_file(Media("small_176x144.avi"), Folder + "/in/-dash.avi");
  const fs::path before = fs::current_path();
  // The program inherits the working directory, which lets the source be named by a bare
  // "-dash.avi"; with a folder in front, the argument would not begin with a dash.
  fs::current_path(Folder + "/in");
  const TResult r = RunCli({"-p", "3gp", "-o", Folder + "/out", "--", "-dash.avi"});
  // The working directory belongs to the whole test process, so it is put back before anything is
  // checked.
  fs::current_path(before);
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Lines(), std::vector<std::string>{"done: -dash.avi -> " + Folder +
                                                "/out/-dash (3GPP 176x144).3gp"});
}

TEST_F(Cli, SongsWithACoverGiveAudioOnlyOutputs) {
  for (const char* song : {Fixtures::CoverMp3, Fixtures::CoverUpperMp3, Fixtures::CoverM4a}) {
    SCOPED_TRACE(song);
    const TFileSummary source = ReadBack(Media(song));
    // Two streams in the source, sound and cover, give meaning to the single stream expected in
    // the output.
    ASSERT_EQ(source.Streams.size(), 2u) << "the fixture holds its cover";
    const TResult r = RunCli({"-p", "3gp", "-o", Folder, Media(song)});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    const std::string stem = fs::path(song).stem().string();
    const TFileSummary out = ReadBack(Folder + "/" + stem + " (3GPP 176x144).3gp");
    ASSERT_TRUE(out.Opened) << r.Out;
    ASSERT_EQ(out.Streams.size(), 1u);
    EXPECT_EQ(out.Streams[0].Codec, "amr_nb");
    EXPECT_NEAR(out.Streams[0].DurationSec, Fixtures::SongMp3.DurationSec, 0.2);
  }
}

TEST_F(Cli, AFailedJobIsReportedOnceAndLeavesNoOutput) {
  // 3GPP takes no MP3: copying clip.avi's audio fails at the header.
  const std::string clip = Media("clip.avi");
  const TResult r = RunCli({"-p", "3gp", "-o", Folder, "-x", "acodec=copy", clip});
  EXPECT_EQ(r.Status, 1);
  const std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 1u) << r.Out;
  EXPECT_EQ(lines[0].rfind("failed: " + clip + ": Could not write header", 0), 0u) << lines[0];
  // The reason belongs in the result line alone; finding it in the error output too would mean it
  // was reported twice.
  EXPECT_EQ(r.Err.find("Could not write header"), std::string::npos) << r.Err;
  EXPECT_FALSE(fs::exists(Folder + "/clip (3GPP 176x144).3gp"));
}
