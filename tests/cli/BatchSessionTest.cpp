// The batch session both programs run their batches through: every job
// told its end once, a finished job never shown stopped, and a batch cut in
// the middle brought back with nothing lost.
#include "BatchSession.h"
#include "../engine/MediaReadBack.h"
#include "CliSupport.h"
#include "CoreBudget.h"
#include "FixtureMedia.h"
#include "MediaLibs.h"
#include "ScratchTest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BatchSession : public TScratchTest {
protected:
  BatchSession() : TScratchTest("session") {}

  // A stand-in for the worker program, at Folder/name: after `prologue` it
  // reads its job into $job and its output's name into $out, then runs
  // `body`.
  std::string StandIn(const std::string& name, const std::string& prologue,
                      const std::string& body) {
    const std::string path = Folder + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" + prologue +
                               "job=$(cat)\n"
                               "out=$(printf '%s' \"$job\" | sed "
                               "'s/.*\"output\":\"\\([^\"]*\\)\".*/\\1/')\n" +
                               body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
};

// What a listener heard: every end, and the batch's.
class TEnds : public TBatchListener {
public:
  void JobChanged(int index, const TBatchJob& job, TJobChange change) override {
    std::lock_guard<std::mutex> guard(Lock);
    if (change == TJobChange::State && HasEnded(job.State))
      Told[index].push_back(job.State);
  }
  void BatchEnded() override {
    std::lock_guard<std::mutex> guard(Lock);
    ++BatchEnds;
  }
  std::mutex Lock;
  std::map<int, std::vector<TJobState>> Told;
  int BatchEnds = 0;
};

// Stop comes at random moments around the ends of jobs: before they begin,
// while they run, while a finished job's end is on its way. A job whose
// worker finished its output is Done whatever Stop did; every job is told
// its end once, and the batch its end once. The workers are stand-ins that
// finish at once or after a few milliseconds and answer SIGTERM as the real
// one does, unless they are already finishing.
TEST_F(BatchSession, StopAroundTheEndsOfJobsNeverRelabelsAFinishedJob) {
  const std::string stand = StandIn(
      "stand-in.sh",
      "trap 'printf \"{\\\"event\\\":\\\"result\\\",\\\"status\\\":\\\"failed\\\","
      "\\\"message\\\":\\\"stopped\\\"}\\n\"; exit 0' TERM\n",
      "printf '{\"event\":\"progress\",\"current_ms\":1,\"total_ms\":2}\\n'\n"
      "sleep 0.0$(( $$ % 3 )) & wait $!\n"
      "trap '' TERM\n"
      "printf complete > \"$out\"\n"
      "printf '{\"event\":\"result\",\"status\":\"done\",\"output\":\"%s\"}\\n' \"$out\"\n");
  const TPresetTable presets = LoadPresetTable();
  TBatchSettings settings;
  settings.Row = *presets.Find("3gp");
  settings.JobsAtOnce = 2;
  std::mt19937 random(20261213);
  std::map<TJobState, int> seen;
  constexpr int Rounds = 200;
  for (int round = 0; round < Rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    settings.OutputFolder = Folder + "/out" + std::to_string(round);
    TEnds ends;
    TBatchSession session(settings);
    session.AddListener(&ends);
    for (int job = 0; job < 4; ++job)
      session.Add(Fixtures::MediaPath("small_176x144.avi"));
    TRunnerSettings runner;
    runner.WorkerPath = stand;
    runner.KillAfterMs = 2000;
    ASSERT_TRUE(session.Start(std::make_unique<TWorkerRunner>(runner)));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 150000));
    session.Stop();
    ASSERT_TRUE(session.Wait(20s));
    // Read before the listener's lock is taken: the session tells its
    // listener under its own lock, so the two are never taken the other way.
    const std::vector<TBatchJob> jobs = session.Jobs();
    std::lock_guard<std::mutex> guard(ends.Lock);
    EXPECT_EQ(ends.BatchEnds, 1);
    for (int index = 0; index < int(jobs.size()); ++index) {
      const TBatchJob& job = jobs[size_t(index)];
      ASSERT_EQ(ends.Told[index].size(), 1u) << "job " << index << " told its end twice or never";
      EXPECT_EQ(ends.Told[index][0], job.State);
      ++seen[job.State];
      EXPECT_TRUE(job.State == TJobState::Done || job.State == TJobState::Canceled)
          << "job " << index << ": " << JobStateName(job.State) << ": " << job.Reason;
      const bool finished = !job.Output.empty() && ReadFile(job.Output) == "complete";
      EXPECT_EQ(job.State == TJobState::Done, finished)
          << "job " << index << ": " << JobStateName(job.State) << " " << job.Output;
    }
  }
  // The rounds met each side of the race.
  EXPECT_GT(seen[TJobState::Done], 0);
  EXPECT_GT(seen[TJobState::Canceled], 0);
  EXPECT_EQ(seen[TJobState::Done] + seen[TJobState::Canceled], 4 * Rounds);
}

// The journal: what a batch cut at any line leaves is read as the batch
// as it was then; a line cut short and what is not a journal are not read.
TEST_F(BatchSession, TheJournalReadsBackWhatWasWrittenUpToACutLine) {
  const std::string path = Folder + "/state/queue.json";
  TBatchSettings settings;
  settings.Row.Text = "3GPP 176*144 (*.3gp)";
  settings.OutputFolder = Folder + "/out";
  settings.OutputLines = "cores=1\n";
  settings.JobsAtOnce = 2;
  std::vector<TBatchJob> jobs(3);
  for (int i = 0; i < 3; ++i)
    jobs[i].Source = Folder + "/source " + std::to_string(i) + ".avi";
  {
    TQueueJournal journal(path);
    ASSERT_TRUE(journal.Write(settings, jobs, false)) << journal.Error;
    jobs[0].State = TJobState::Done;
    jobs[0].Output = Folder + "/out/a.3gp";
    journal.Change(0, jobs[0]);
    jobs[1].State = TJobState::Running;
    jobs[1].Output = Folder + "/out/b.3gp";
    journal.Change(1, jobs[1]);
  }
  std::string error;
  std::optional<TQueueJournal::TContents> read = TQueueJournal::Read(path, error);
  ASSERT_TRUE(read) << error;
  EXPECT_FALSE(read->Ended);
  EXPECT_EQ(read->Settings.Row.Text, settings.Row.Text);
  EXPECT_EQ(read->Settings.OutputLines, settings.OutputLines);
  EXPECT_EQ(read->Settings.JobsAtOnce, 2);
  ASSERT_EQ(read->Jobs.size(), 3u);
  EXPECT_EQ(read->Jobs[0].State, TJobState::Done);
  EXPECT_EQ(read->Jobs[0].Output, jobs[0].Output);
  EXPECT_EQ(read->Jobs[1].State, TJobState::Running);
  EXPECT_EQ(read->Jobs[2].State, TJobState::Ready);
  EXPECT_EQ(read->Jobs[2].Source, jobs[2].Source);

  const std::string whole = ReadFile(path);
  struct Case {
    const char* Name;
    std::string Text;
    bool Readable;
    TJobState Second;
  } cases[] = {
      {"a change cut short", whole + "{\"job\":1,\"state\":\"do", true, TJobState::Running},
      {"a change for no job", whole + "{\"job\":7,\"state\":\"done\"}\n", true, TJobState::Running},
      {"an unknown state", whole + "{\"job\":1,\"state\":\"maybe\"}\n", true, TJobState::Running},
      {"a later change", whole + "{\"job\":1,\"state\":\"done\",\"output\":\"b\"}\n", true,
       TJobState::Done},
      {"a snapshot cut short", whole.substr(0, 40), false, TJobState::Ready},
      {"no journal", "[1, 2, 3]\n", false, TJobState::Ready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.Text;
    read = TQueueJournal::Read(path, error);
    ASSERT_EQ(bool(read), c.Readable) << error;
    if (read)
      EXPECT_EQ(read->Jobs[1].State, c.Second);
    else
      EXPECT_NE(error, "");
  }
  fs::remove(path);
  EXPECT_FALSE(TQueueJournal::Read(path, error));
  EXPECT_EQ(error, "") << "no journal is no error";
}

// kestroconvert killed with SIGKILL in the middle of a batch, then run with
// --resume: the files done stay as they were, the one being converted is
// converted again from the start (what it had written is gone first), and
// the rest follow; nothing is left half-written.
TEST_F(BatchSession, ABatchKilledInTheMiddleComesBackWithResume) {
  setenv("XDG_STATE_HOME", (Folder + "/state").c_str(), 1);
  const std::string out = Folder + "/out";
  std::vector<std::string> sources;
  for (const char* name : {"first", "second", "third", "fourth"}) {
    sources.push_back(Folder + "/" + name + ".avi");
    fs::copy_file(Fixtures::MediaPath("small_176x144.avi"), sources.back());
  }
  // Each picture waits for the slow hook: the jobs last long enough to be cut.
  std::vector<std::string> args = {
      "-p", "3gp",    "-j",
      "1",  "--json", "-o",
      out,  "-x",     std::string("vhook=") + KESTRO_HOOK_DIR + "/testhook_slow.so"};
  args.insert(args.end(), sources.begin(), sources.end());
  std::string doneOutput;
  std::atomic<pid_t> batch{-1}; // told on another thread
  const TResult cut = RunCli(
      args,
      [&](const std::string& line) {
        const json event = json::parse(line, nullptr, false);
        if (event.value("event", "") == "result" && event.value("status", "") == "done")
          doneOutput = event.value("output", "");
        // The second job has begun writing: the batch is cut there.
        if (!doneOutput.empty() && event.value("event", "") == "progress" &&
            event.value("index", -1) == 1 && event.value("size", 0) > 0) {
          kill(batch.load(), SIGKILL);
        }
        return false;
      },
      [&](pid_t pid) { batch = pid; });
  ASSERT_EQ(cut.Status, 128 + SIGKILL) << cut.Out << cut.Err;
  ASSERT_FALSE(doneOutput.empty()) << cut.Out;
  const auto doneTime = fs::last_write_time(doneOutput);
  const std::string doneBytes = ReadFile(doneOutput);

  const TResult resumed = RunCli({"--resume"});
  EXPECT_EQ(resumed.Status, 0) << resumed.Out << resumed.Err;
  const std::vector<std::string> lines = resumed.Lines();
  ASSERT_EQ(lines.size(), 3u) << resumed.Out << resumed.Err;
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].rfind("done: " + sources[i + 1] + " -> " + out + "/", 0), 0u) << lines[i];
  // The first output is the one it was, untouched; each source has one whole output.
  EXPECT_EQ(fs::last_write_time(doneOutput), doneTime);
  EXPECT_EQ(ReadFile(doneOutput), doneBytes);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(out)) {
    names.insert(entry.path().filename().string());
    const TFileSummary summary = ReadBack(entry.path().string());
    EXPECT_TRUE(summary.Opened && summary.First(AVMEDIA_TYPE_VIDEO)) << entry.path();
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"first (3GPP 176x144).3gp", "second (3GPP 176x144).3gp",
                                   "third (3GPP 176x144).3gp", "fourth (3GPP 176x144).3gp"}));
  // Nothing more to bring back.
  const TResult again = RunCli({"--resume"});
  EXPECT_EQ(again.Status, 0);
  EXPECT_EQ(again.Lines(), std::vector<std::string>{"nothing to resume: the last batch ended"});
  unsetenv("XDG_STATE_HOME");
}

// Automatic jobs at once: each job gets the cores of its share of the
// batch's work, and no job starts while its cores are taken. A long source
// among short clips gets every core and runs alone; the clips get one each.
// The workers are stand-ins that note the cores their job was given and
// when they ran.
TEST_F(BatchSession, AutomaticJobsGiveEachJobItsShareOfTheCores) {
  const std::string runs = Folder + "/runs.log";
  const std::string stand = StandIn(
      "stand-in.sh", "",
      "cores=$(printf '%s' \"$job\" | grep -o 'cores=[0-9]*' | head -1)\n"
      "echo \"start|$out|$cores\" >> '" +
          runs +
          "'\n"
          "sleep 0.3\n"
          "echo \"end|$out|\" >> '" +
          runs +
          "'\n"
          "printf done > \"$out\"\n"
          "printf '{\"event\":\"result\",\"status\":\"done\",\"output\":\"%s\"}\\n' \"$out\"\n");
  const TPresetTable presets = LoadPresetTable();
  TBatchSettings settings;
  settings.Row = *presets.Find("mp4");
  settings.JobsAtOnce = 0;
  settings.OutputFolder = Folder + "/out";
  TBatchSession session(settings);
  // The long source is 60 s of pictures, the clips a few seconds of small ones.
  session.Add(Fixtures::MediaPath(Fixtures::SplitMp4.Name));
  for (const char* clip : {"small_176x144.avi", "clip.avi", "sar43.avi"})
    session.Add(Fixtures::MediaPath(clip));
  TRunnerSettings runner;
  runner.WorkerPath = stand;
  ASSERT_TRUE(session.Start(std::make_unique<TWorkerRunner>(runner)));
  ASSERT_TRUE(session.Wait(60s));
  for (const TBatchJob& job : session.Jobs())
    EXPECT_EQ(job.State, TJobState::Done) << job.Source << ": " << job.Reason;

  const int cores = session.Jobs().empty() ? 0 : UsableCores();
  std::map<std::string, std::string> given; // output -> its cores line
  std::set<std::string> runningNow;
  const std::string longOutput = session.Job(0).Output;
  std::istringstream log(ReadFile(runs));
  for (std::string line; std::getline(log, line);) {
    const size_t bar = line.find('|'), last = line.rfind('|');
    ASSERT_NE(bar, last) << line;
    const std::string word = line.substr(0, bar), output = line.substr(bar + 1, last - bar - 1);
    if (word == "start") {
      given[output] = line.substr(last + 1);
      if (output == longOutput && cores > 1) {
        EXPECT_TRUE(runningNow.empty()) << "the long job started beside another";
      } else if (cores > 1) {
        EXPECT_EQ(runningNow.count(longOutput), 0u) << output << " started beside the long job";
      }
      runningNow.insert(output);
    } else {
      runningNow.erase(output);
    }
  }
  ASSERT_EQ(given.size(), 4u) << ReadFile(runs);
  EXPECT_EQ(given[longOutput], "cores=" + std::to_string(cores));
  for (int index = 1; index < 4; ++index)
    EXPECT_EQ(given[session.Job(index).Output], "cores=1") << session.Job(index).Source;
}

} // namespace
