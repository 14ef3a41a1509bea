// kestroconvert --watch: files that arrive in a folder, converted once each
// when complete, across restarts, with their sources kept, moved or deleted.
#include "../engine/MediaReadBack.h"
#include "CliSupport.h"
#include "ScratchTest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

using namespace kestro;
using namespace kestro::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The events of one watch as they come, for the steps that drive it.
class TWatchEvents {
public:
  void Take(const std::string& line) {
    const json event = json::parse(line, nullptr, false);
    if (!event.is_object())
      return;
    std::lock_guard<std::mutex> lock(Lock);
    if (event.value("event", "") == "result")
      Results.push_back(event);
    else if (event.value("event", "") == "log") {
      Logs.push_back(event.value("message", ""));
      if (Logs.back().starts_with("caught up"))
        CaughtUpAfter.push_back(Results.size());
    }
    Changed.notify_all();
  }
  // Whether `ready` came true within `bound`.
  bool WaitFor(const std::function<bool()>& ready, std::chrono::seconds bound = 60s) {
    std::unique_lock<std::mutex> lock(Lock);
    return Changed.wait_for(lock, bound, ready);
  }
  bool WaitForResults(size_t count, std::chrono::seconds bound = 60s) {
    return WaitFor([&] { return Results.size() >= count; }, bound);
  }
  bool WaitForLog(const std::string& part, std::chrono::seconds bound = 30s) {
    return WaitFor(
        [&] {
          for (const std::string& line : Logs)
            if (line.find(part) != std::string::npos)
              return true;
          return false;
        },
        bound);
  }
  // Whether the watch said it caught up after its `results`th result within
  // `bound`: every file that had arrived by then was converted, failed or
  // known, and nothing ran. What a fault would make of those files (a
  // second conversion, an output taken for a source) comes before it.
  bool WaitForCaughtUp(size_t results, std::chrono::seconds bound = 60s) {
    return WaitFor([&] { return !CaughtUpAfter.empty() && CaughtUpAfter.back() >= results; },
                   bound);
  }
  // How many results of `status` the source `name` (its file name) had.
  int Count(const std::string& name, const std::string& status) {
    std::lock_guard<std::mutex> lock(Lock);
    int count = 0;
    for (const json& r : Results)
      if (fs::path(r.value("source", "")).filename() == name && r.value("status", "") == status)
        ++count;
    return count;
  }
  std::vector<json> AllResults() {
    std::lock_guard<std::mutex> lock(Lock);
    return Results;
  }

  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<json> Results;
  std::vector<std::string> Logs;
  std::vector<size_t> CaughtUpAfter; // how many results came before each "caught up"
};

class Watch : public TScratchTest {
protected:
  Watch() : TScratchTest("watch") {}
  void SetUp() override {
    TScratchTest::SetUp();
    In = Folder + "/in";
    Out = Folder + "/out";
    fs::create_directories(In);
    // The watch's journal, this test's own.
    setenv("XDG_STATE_HOME", (Folder + "/state").c_str(), 1);
  }

  // Runs a watch of In into Out with `extra` arguments while `steps` drive
  // it; it is stopped with SIGTERM when they are done.
  TResult RunWatch(TWatchEvents& events, const std::vector<std::string>& extra,
                   const std::function<void()>& steps) {
    std::vector<std::string> args{"--watch", In, "-o", Out, "--json", "--settle", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunCli(
        args,
        [&](const std::string& line) {
          events.Take(line);
          return false;
        },
        [&](pid_t pid) {
          EXPECT_TRUE(events.WaitForLog("watching")) << "the watch never began";
          steps();
          kill(pid, SIGTERM);
        });
  }

  // Copies a fixture into the watched folder in one go, put in place whole.
  void Drop(const char* fixture, const std::string& name) {
    const fs::path target = fs::path(In) / name;
    fs::create_directories(target.parent_path());
    const fs::path hidden = target.parent_path() / ("." + target.filename().string() + ".part");
    fs::copy_file(Media(fixture), hidden, fs::copy_options::overwrite_existing);
    fs::rename(hidden, target);
  }

  std::vector<std::string> Outputs() {
    std::vector<std::string> names;
    std::error_code missing;
    for (const auto& entry : fs::recursive_directory_iterator(Out, missing))
      if (entry.is_regular_file())
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string In, Out;
};

} // namespace

// A file written in pieces over 15 s, kept open and with pauses longer
// than the settle time, is taken once, after it was closed: its output is
// as long as the source. Its writing begins before the watch does, so the
// watch hears nothing of the first piece: it finds the file by its walk.
TEST_F(Watch, AFileStillBeingWrittenIsTakenOnceWhenComplete) {
  TWatchEvents events;
  std::atomic<bool> closed{false}, takenEarly{false};
  std::ifstream source(Media("song.mp3"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(source)), {});
  std::thread writer([&] {
    {
      std::ofstream slow(In + "/slow.mp3", std::ios::binary);
      constexpr int Pieces = 6;
      for (int i = 0; i < Pieces; ++i) {
        const size_t from = bytes.size() * size_t(i) / Pieces,
                     to = bytes.size() * size_t(i + 1) / Pieces;
        slow.write(bytes.data() + from, std::streamsize(to - from));
        slow.flush();
        std::this_thread::sleep_for(2500ms); // longer than the settle time
        if (!events.AllResults().empty())
          takenEarly = true;
      }
    }
    closed = true;
  });
  // The first piece is written before the watch starts.
  const auto begun = [&] {
    std::error_code missing;
    const auto size = fs::file_size(In + "/slow.mp3", missing);
    return !missing && size > 0;
  };
  for (int tries = 0; tries < 1000 && !begun(); ++tries)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(begun()) << "the writer never began";
  const TResult r = RunWatch(events, {"-p", "mp3"}, [&] {
    writer.join();
    EXPECT_TRUE(events.WaitForResults(1)) << "the complete file was never converted";
    EXPECT_TRUE(events.WaitForCaughtUp(1)); // nothing more comes of it
  });
  if (writer.joinable())
    writer.join();
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(closed);
  EXPECT_FALSE(takenEarly) << "the file was taken while it was being written";
  EXPECT_EQ(events.Count("slow.mp3", "done"), 1) << r.Out;
  EXPECT_EQ(events.AllResults().size(), 1u) << r.Out;
  const TFileSummary out = ReadBack(Out + "/slow (MP3 audio).mp3");
  ASSERT_TRUE(out.Opened);
  ASSERT_EQ(out.Streams.size(), 1u);
  EXPECT_NEAR(out.Streams[0].DurationSec, Fixtures::SongMp3.DurationSec, 0.2);
}

// Fifty files dropped at once, in the folder and below it: each converted
// once, and the outputs are not taken as sources.
TEST_F(Watch, FiftyFilesDroppedAtOnceAreEachConvertedOnce) {
  TWatchEvents events;
  constexpr int Files = 50;
  const TResult r = RunWatch(events, {"-p", "mp3", "-j", "2"}, [&] {
    for (int i = 0; i < Files; ++i)
      Drop("tiny.wav", (i % 2 ? "sub/" : "") + std::string("tone") + std::to_string(i) + ".wav");
    EXPECT_TRUE(events.WaitForResults(Files, 120s));
    EXPECT_TRUE(events.WaitForCaughtUp(Files)); // nothing more comes
  });
  EXPECT_EQ(r.Status, 0) << r.Err;
  for (int i = 0; i < Files; ++i)
    EXPECT_EQ(events.Count("tone" + std::to_string(i) + ".wav", "done"), 1) << i;
  EXPECT_EQ(events.AllResults().size(), size_t(Files));
  EXPECT_EQ(Outputs().size(), size_t(Files));
}

// Outputs written into the watched folder itself, beside their sources,
// are never taken for sources; a file replaced by a new one of the same
// name is converted again.
TEST_F(Watch, AReplacedFileIsConvertedAgainAndOutputsAreNotSources) {
  TWatchEvents events;
  const TResult r = RunCli(
      {"--watch", In, "--same-folder", "-p", "mp3", "--json", "--settle", "1"},
      [&](const std::string& line) {
        events.Take(line);
        return false;
      },
      [&](pid_t pid) {
        EXPECT_TRUE(events.WaitForLog("watching"));
        Drop("song.mp3", "a.mp3");
        EXPECT_TRUE(events.WaitForResults(1));
        EXPECT_TRUE(events.WaitForCaughtUp(1)); // the output was seen: it is not taken
        Drop("tone.wav", "a.mp3");              // another sound under the same name
        EXPECT_TRUE(events.WaitForResults(2));
        EXPECT_TRUE(events.WaitForCaughtUp(2));
        kill(pid, SIGTERM);
      });
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(events.Count("a.mp3", "done"), 2) << r.Out;
  EXPECT_EQ(events.AllResults().size(), 2u) << r.Out;
  EXPECT_TRUE(fs::exists(In + "/a (MP3 audio).mp3"));
  EXPECT_TRUE(fs::exists(In + "/a (MP3 audio [1]).mp3"));
}

// A watch stopped in the middle of a job and started again converts that
// job again, and nothing that was done twice; the stopped job left nothing.
TEST_F(Watch, AStoppedJobIsConvertedAgainAtTheNextStartAndNothingTwice) {
  Drop("small_176x144.avi", "first.avi");
  // Slow enough to be stopped in the middle: a hook that waits on each picture.
  const std::vector<std::string> slow{
      "-p", "3gp", "-x", std::string("vhook=") + KESTRO_HOOK_DIR + "/testhook_slow.so"};
  {
    TWatchEvents events;
    const TResult r = RunCli(
        [&] {
          std::vector<std::string> args{"--watch", In, "-o", Out, "--json", "--settle", "1"};
          args.insert(args.end(), slow.begin(), slow.end());
          return args;
        }(),
        [&](const std::string& line) {
          events.Take(line);
          // The second file is under way: stop as a user would.
          return line.find("\"progress\"") != std::string::npos &&
                 line.find("second.avi") != std::string::npos;
        },
        [&](pid_t) {
          EXPECT_TRUE(events.WaitForResults(1, 90s));
          Drop("small_176x144.avi", "second.avi");
        });
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(events.Count("first.avi", "done"), 1) << r.Out;
    EXPECT_EQ(events.Count("second.avi", "done"), 0) << r.Out;
    EXPECT_EQ(Outputs(), std::vector<std::string>{"first (3GPP 176x144).3gp"})
        << "nothing of the stopped job";
  }
  TWatchEvents events;
  const TResult r = RunWatch(events, slow, [&] {
    EXPECT_TRUE(events.WaitForResults(1, 90s));
    EXPECT_TRUE(events.WaitForCaughtUp(1)); // first.avi was seen, and left alone
  });
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(events.Count("second.avi", "done"), 1) << r.Out;
  EXPECT_EQ(events.AllResults().size(), 1u) << "first.avi was converted before" << r.Out;
  EXPECT_EQ(Outputs(),
            (std::vector<std::string>{"first (3GPP 176x144).3gp", "second (3GPP 176x144).3gp"}));
}

// What becomes of the sources: a done one moved or deleted as asked, a
// failed one left where it is and not tried again (not even by the next
// start), unless it changes.
TEST_F(Watch, MoveAndDeleteTouchOnlySourcesWhoseOutputIsDone) {
  struct TCase {
    const char* Name;
    std::vector<std::string> After;
    bool Moved, Deleted;
  } cases[] = {
      {"keep", {}, false, false},
      {"move", {"--after", "move", ""}, true, false},
      {"delete", {"--after", "delete"}, false, true},
  };
  for (TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(In);
    fs::remove_all(Out);
    fs::create_directories(In);
    const std::string moved = Folder + "/moved-" + c.Name;
    if (c.Moved)
      c.After.back() = moved;
    std::vector<std::string> extra{"-p", "mp3"};
    extra.insert(extra.end(), c.After.begin(), c.After.end());
    // The next start leaves the failed source alone too (tried with one of
    // the cases: it is the journal's doing, the same for all).
    const int runs = c.Deleted ? 2 : 1;
    for (int run = 0; run < runs; ++run) {
      TWatchEvents events;
      const TResult r = RunWatch(events, extra, [&] {
        if (run == 0) {
          Drop("song.mp3", "sub/good.mp3");
          Drop("garbage.avi", "broken.avi");
          EXPECT_TRUE(events.WaitForResults(2));
        }
        EXPECT_TRUE(events.WaitForCaughtUp(run == 0 ? 2 : 0)); // nothing is tried again
      });
      EXPECT_EQ(r.Status, 0) << r.Err;
      EXPECT_EQ(events.Count("good.mp3", "done"), run == 0 ? 1 : 0) << r.Out;
      EXPECT_EQ(events.Count("broken.avi", "failed"), run == 0 ? 1 : 0) << r.Out;
    }
    EXPECT_TRUE(fs::exists(In + "/broken.avi")) << "a failed job's source stays";
    EXPECT_EQ(fs::exists(In + "/sub/good.mp3"), !c.Moved && !c.Deleted);
    EXPECT_EQ(fs::exists(moved + "/sub/good.mp3"), c.Moved);
    EXPECT_EQ(Outputs(), std::vector<std::string>{"good (MP3 audio).mp3"});
  }
}

// The watched folder removed and made again: the watch says it waits, and
// goes on with what arrives in the new one.
TEST_F(Watch, TheWatchSurvivesItsFolderRemovedAndMadeAgain) {
  TWatchEvents events;
  const TResult r = RunWatch(events, {"-p", "mp3"}, [&] {
    Drop("song.mp3", "before.mp3");
    EXPECT_TRUE(events.WaitForResults(1));
    fs::remove_all(In);
    EXPECT_TRUE(events.WaitForLog("waiting for it to come back"));
    fs::create_directories(In);
    EXPECT_TRUE(events.WaitForLog("watching " + In + " again"));
    Drop("tone.wav", "after.wav");
    EXPECT_TRUE(events.WaitForResults(2));
  });
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(events.Count("before.mp3", "done"), 1) << r.Out;
  EXPECT_EQ(events.Count("after.wav", "done"), 1) << r.Out;
}

// Arguments that cannot make a watch are refused before anything starts.
TEST_F(Watch, BadArgumentsAreRefused) {
  const struct {
    std::vector<std::string> Args;
    const char* Says;
  } cases[] = {
      {{"--watch", "IN", "some.avi"}, "--watch takes no files"},
      {{"--watch", "IN", "--after", "move", "IN"}, "other than the watched one"},
      {{"--watch", "IN", "--after", "bin"}, "is not keep, delete or move DIR"},
      {{"--watch", "IN", "--settle", "-1"}, "is not a number of seconds"},
      {{"--after", "delete", "some.avi"}, "go with --watch"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const std::string& a : c.Args)
      args.push_back(a == "IN" ? In : a);
    const TResult r = RunCli(args);
    EXPECT_EQ(r.Status, 2) << c.Says;
    EXPECT_NE(r.Err.find(c.Says), std::string::npos) << r.Err;
  }
}
