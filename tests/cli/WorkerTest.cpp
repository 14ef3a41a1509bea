// Jobs in worker processes: the worker's JSON protocol, and the runner that
// kestroconvert uses by default (crashes, stalls and stops cost one job).
#include "Worker.h"
#include "../engine/MediaReadBack.h"
#include "CliSupport.h"
#include "FixtureMedia.h"
#include "FixturePipe.h"
#include "MediaLibs.h"
#include "ProcessRunner.h"
#include "RecordJson.h"
#include "ScratchTest.h"
#include "WorkerTemplate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class Workers : public TScratchTest {
protected:
  Workers() : TScratchTest("worker") {}
};

// Runs `kestroconvert --worker` with `job` on its standard input; killed and
// failed after 60 s.
TResult RunWorkerProgram(const std::string& job) {
  const std::string jobFile = fs::temp_directory_path() / ("kestro-job-" + std::to_string(getpid()));
  std::ofstream(jobFile) << job;
  TResult r;
  {
    const int saved = dup(STDIN_FILENO);
    const int in = open(jobFile.c_str(), O_RDONLY);
    dup2(in, STDIN_FILENO); // the child inherits it as its job
    close(in);
    r = RunCli({"--worker"}, {}, {}, 0, std::chrono::seconds(60));
    dup2(saved, STDIN_FILENO);
    close(saved);
  }
  fs::remove(jobFile);
  return r;
}

std::vector<json> Events(const TResult& r) {
  std::vector<json> events;
  for (const std::string& line : r.Lines()) {
    events.push_back(json::parse(line, nullptr, false));
    EXPECT_FALSE(events.back().is_discarded()) << "not JSON: " << line;
  }
  return events;
}

int CountResults(const std::vector<json>& events) {
  return int(std::count_if(events.begin(), events.end(),
                           [](const json& e) { return e.value("event", "") == "result"; }));
}

// The runner's job that converts `source` to a small 3GPP `output`.
TWorkerJob SmallJob(const std::string& source, const std::string& output) {
  TInputOptions input;
  InitInputOptions(input);
  input.FileName = source;
  TOutputOptions options;
  InitOutputOptions(options);
  json{{"FileFormat", "3gp"}, {"VideoCodec", "h263"},    {"FrameSize", "176x144"},
       {"AudioCodec", "aac"}, {"AudioSampleRate", 8000}, {"AudioChannels", 1}}
      .get_to(options);
  return MakeWorkerJob(source, input, output, options);
}

// Runs `entry` as kestroconvert's worker does.
int RunWorkerHere() {
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return RunWorker("");
}

// The worker processes of `parent` still running.
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> pids;
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ignored)) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;)
      pids.push_back(pid);
  }
  return pids;
}

} // namespace

TEST_F(Workers, AWorkerRunsAJsonJobAndReportsOneResult) {
  const std::string output = Folder + "/clip.3gp";
  const json job = {{"source", Media("clip.avi")},
                    {"output", output},
                    {"output_options",
                     {{"FileFormat", "3gp"}, {"VideoCodec", "h263"}, {"FrameSize", "176x144"},
                      {"AudioCodec", "aac"}, {"AudioSampleRate", 8000}, {"AudioChannels", 1}}}};
  const TResult r = RunWorkerProgram(job.dump());
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  const std::vector<json> events = Events(r);
  ASSERT_FALSE(events.empty());
  int progress = 0;
  for (const json& e : events)
    if (e["event"] == "progress") {
      ++progress;
      for (const char* field : {"frame", "fps", "current_ms", "total_ms", "size", "speed"})
        EXPECT_TRUE(e.contains(field)) << e.dump();
    }
  EXPECT_GT(progress, 0);
  EXPECT_EQ(CountResults(events), 1);
  EXPECT_EQ(events.back(), (json{{"event", "result"}, {"status", "done"}, {"output", output}}));
  const TFileSummary out = ReadBack(output);
  ASSERT_TRUE(out.Opened);
  ASSERT_NE(out.First(AVMEDIA_TYPE_VIDEO), nullptr);
  EXPECT_EQ(out.First(AVMEDIA_TYPE_VIDEO)->Width, 176);
}

TEST_F(Workers, WorkersStartedAheadTakeTheJobsAndTheUnneededOnesGo) {
  // Workers started ahead are the worker program, or copies of this process
  // (which has the libraries loaded). A copy that kept another's end of its
  // job would wait for that job's end for ever: the watchdog fails it. With
  // a template, the workers after those come from it, and it goes too.
  struct Case {
    const char* Name;
    int Ahead, Jobs;
    bool Copies = false;
    bool Template = false;
  } cases[] = {
      {"none started ahead", 0, 2},
      {"one per job", 2, 2},
      {"more than the jobs", 3, 1},
      {"a batch that never starts", 2, 0},
      {"copies, one per job", 2, 2, true},
      {"copies, more than the jobs", 3, 1, true},
      {"copies for a batch that never starts", 2, 0, true},
      {"a copied template, more jobs than workers ahead", 1, 3, true, true},
      {"a template started afresh", 0, 3, false, true},
      {"a copied template for a batch that never starts", 1, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<TWorkerJob> jobs;
    std::vector<std::string> outputs;
    for (int i = 0; i < c.Jobs; ++i) {
      // The source goes once its job is made: the worker reads it through
      // the descriptor that comes along with the job.
      const std::string source = Folder + "/source" + std::to_string(i) + ".avi";
      fs::copy_file(Media("small_176x144.avi"), source);
      outputs.push_back(Folder + "/out" + std::to_string(i) + ".3gp");
      jobs.push_back(SmallJob(source, outputs.back()));
      fs::remove(source);
    }
    std::atomic<int> done{0};
    {
      TRunnerSettings settings;
      settings.WorkerPath = KESTROCONVERT;
      settings.StallTimeoutS = 20;
      settings.KeepTemplate = c.Template;
      TProcessRunner runner(settings);
      runner.OnTerminate = [&](int index, bool converted, bool, const std::string& message) {
        if (index < 0)
          return;
        EXPECT_TRUE(converted) << "job " << index << ": " << message;
        done += converted ? 1 : 0;
      };
      if (c.Copies)
        ASSERT_EQ(runner.Prefork(c.Ahead, RunWorkerHere), c.Ahead);
      else
        runner.Prestart(c.Ahead);
      if (c.Jobs > 0) {
        runner.Start(std::move(jobs), 1);
        runner.Wait();
      }
    }
    EXPECT_EQ(done, c.Jobs);
    for (const std::string& output : outputs) {
      const TFileSummary out = ReadBack(output);
      ASSERT_TRUE(out.Opened) << output;
      ASSERT_NE(out.First(AVMEDIA_TYPE_VIDEO), nullptr);
      EXPECT_EQ(out.First(AVMEDIA_TYPE_VIDEO)->Width, 176);
    }
    // Every worker, whether it got a job or not, is gone and waited for.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST_F(Workers, ATemplatesWorkerReportsItsEndAndTheJobsOutliveTheTemplate) {
  // The first job stalls on its pipe while something is killed: its worker
  // (a child of the template, which reports how it ended) or the template
  // (the workers it made carry on, and the next start afresh).
  struct Case {
    const char* Name;
    bool KillTemplate;
    const char* FirstMessage; // empty: the first job converts
  } cases[] = {
      {"its worker is killed", false, "The conversion stopped unexpectedly (SIGKILL)"},
      {"the template is killed", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TPipeSource slow(Folder + "/slow.avi", "clip.avi", 1, 0.4);
    std::vector<std::string> outputs;
    std::vector<TWorkerJob> jobs;
    for (int i = 0; i < 3; ++i) {
      outputs.push_back(Folder + "/" + c.Name + std::to_string(i) + ".3gp");
      jobs.push_back(SmallJob(i == 0 ? slow.Path : Media("small_176x144.avi"), outputs.back()));
    }
    std::mutex lock;
    std::map<int, std::string> ends; // "done", or the failure's message
    {
      TRunnerSettings settings;
      settings.WorkerPath = KESTROCONVERT;
      settings.StallTimeoutS = 20;
      settings.KeepTemplate = true;
      TProcessRunner runner(settings);
      runner.OnTerminate = [&](int index, bool converted, bool, const std::string& message) {
        std::lock_guard<std::mutex> guard(lock);
        if (index >= 0)
          ends[index] = converted ? "done" : message;
      };
      runner.Start(std::move(jobs), 1);
      std::error_code none;
      for (int i = 0; i < 800 && !(fs::file_size(outputs[0], none) > 0 && !none); ++i)
        std::this_thread::sleep_for(25ms);
      ASSERT_GT(fs::file_size(outputs[0], none), 0u); // it has begun
      if (c.KillTemplate) {
        const std::vector<pid_t> children = Children(getpid()); // the workers are its
        ASSERT_EQ(children.size(), 1u);
        kill(children[0], SIGKILL);
      } else
        kill(runner.WorkerPid(0), SIGKILL);
      slow.Release();
      runner.Wait();
    }
    EXPECT_EQ(ends, (std::map<int, std::string>{
                        {0, *c.FirstMessage ? c.FirstMessage : "done"}, {1, "done"}, {2, "done"}}));
    EXPECT_EQ(fs::exists(outputs[0]), !*c.FirstMessage);
    for (size_t i = *c.FirstMessage ? 1 : 0; i < outputs.size(); ++i)
      EXPECT_TRUE(ReadBack(outputs[i]).Opened) << outputs[i];
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // the template was waited for
    EXPECT_EQ(errno, ECHILD);
  }
}

// A file the host holds open for writing (a download, another thread's
// output) is not held open by a worker, whether started afresh or copied
// from a template, nor by the template: the worker keeps to its job, and a
// watch does not take that file for one still being written elsewhere.
TEST_F(Workers, WorkersCarryNoneOfTheHostsOpenFiles) {
  const std::string held = Folder + "/held.txt";
  const int fd = open(held.c_str(), O_WRONLY | O_CREAT, 0644); // kept open on exec
  ASSERT_GE(fd, 0);
  for (const bool keepTemplate : {false, true}) {
    SCOPED_TRACE(keepTemplate ? "from a template" : "started afresh");
    TPipeSource slow(Folder + "/slow.avi", "clip.avi", 1, 0.4);
    const std::string output = Folder + "/out" + std::to_string(keepTemplate) + ".3gp";
    std::vector<TWorkerJob> jobs;
    jobs.push_back(SmallJob(slow.Path, output));
    std::vector<pid_t> processes;
    std::vector<pid_t> holders;
    {
      TRunnerSettings settings;
      settings.WorkerPath = KESTROCONVERT;
      settings.StallTimeoutS = 20;
      settings.KeepTemplate = keepTemplate;
      TProcessRunner runner(settings);
      runner.Start(std::move(jobs), 1);
      std::error_code none;
      for (int i = 0; i < 800 && !(fs::file_size(output, none) > 0 && !none); ++i)
        std::this_thread::sleep_for(25ms);
      // The runner's children and theirs: a template's workers are its own.
      processes = Children(getpid());
      for (size_t i = 0; i < processes.size(); ++i)
        for (pid_t grandchild : Children(processes[i]))
          processes.push_back(grandchild);
      for (pid_t process : processes) {
        std::error_code gone;
        for (const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(process) + "/fd", gone))
          if (fs::read_symlink(entry.path(), gone) == held)
            holders.push_back(process);
      }
      slow.Release();
      runner.Wait();
    }
    EXPECT_EQ(processes.size(), keepTemplate ? 2u : 1u) << "the worker was not found running";
    EXPECT_TRUE(holders.empty()) << "held open by process " << holders.front();
    EXPECT_TRUE(ReadBack(output).Opened);
  }
  close(fd);
}

TEST_F(Workers, ATemplatesWorkerIsSignalledThroughItsHandleAndOnlyWhileItLives) {
  // The template waits for its workers, so once a worker has ended its pid
  // may be another process's. The handle that comes with the pid reaches
  // the worker while it lives, and nothing once it has been waited for.
  const std::function<int()> entry = [] {
    char c; // runs until its job socket closes
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 3;
  };
  std::unique_ptr<TWorkerTemplate> made = TWorkerTemplate::Copy(entry, {});
  ASSERT_TRUE(made);
  // Reads the worker's events to their end: the template's "exit" line.
  const auto endOf = [](int events) {
    std::string text;
    char buffer[256];
    for (;;) {
      pollfd ready{events, POLLIN, 0};
      if (poll(&ready, 1, 10000) != 1)
        return std::string("(no end within 10 s) ") + text;
      const ssize_t n = read(events, buffer, sizeof buffer);
      if (n <= 0)
        return text;
      text.append(buffer, size_t(n));
    }
  };
  struct Case {
    const char* Name;
    bool KillThroughHandle;
    int WaitStatus;
  } cases[] = {{"killed through its handle", true, SIGKILL}, {"ends by itself", false, 3 << 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int job[2], events[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, job), 0);
    ASSERT_EQ(pipe2(events, O_CLOEXEC), 0);
    int handle = -1;
    const pid_t pid = made->Make(job[0], events[1], 0, handle);
    close(job[0]);
    close(events[1]);
    ASSERT_GT(pid, 0);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(SignalWorker(pid, handle, 0), 0) << strerror(errno);
    if (c.KillThroughHandle) {
      EXPECT_EQ(SignalWorker(pid, handle, SIGKILL), 0) << strerror(errno);
    }
    close(job[1]);
    EXPECT_EQ(endOf(events[0]),
              "\n{\"event\":\"exit\",\"wait_status\":" + std::to_string(c.WaitStatus) + "}\n");
    close(events[0]);
    errno = 0;
    EXPECT_EQ(SignalWorker(pid, handle, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    close(handle);
  }
  made.reset();
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // the template was waited for
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Workers, ABrokenJobGivesOneFailedResult) {
  struct Case {
    std::string Job, Message;
  } cases[] = {
      {"{\"source\": ", "the job is not valid JSON"},
      {"[1, 2]", "the job is not a JSON object"},
      {"{\"source\": \"" + Media("clip.avi") + "\"}", "the job has no \"output\" file name"},
      {json{{"source", Media("clip.avi")}, {"output", Folder + "/x.3gp"},
            {"output_options", {{"Title", std::string(600, 't')}}}}.dump(),
       "\"Title\" is longer than 511 bytes"},
      {json{{"source", Media("clip.avi")}, {"output", Folder + "/x.3gp"},
            {"output_options", {{"GOPSize", "twelve"}}}}.dump(),
       "type must be number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Job);
    const TResult r = RunWorkerProgram(c.Job);
    EXPECT_EQ(r.Status, 1);
    const std::vector<json> events = Events(r);
    ASSERT_EQ(events.size(), 1u) << r.Out;
    EXPECT_EQ(events[0].value("status", ""), "failed");
    EXPECT_NE(events[0].value("message", "").find(c.Message), std::string::npos) << events[0];
  }
  EXPECT_FALSE(fs::exists(Folder + "/x.3gp"));
}

TEST_F(Workers, WorkersGiveTheSameOutputsAsTheJobsInProcess) {
  const std::vector<std::string> sources = {Media("clip.avi"), Media("small_176x144.avi"),
                                            Media("song.mp3")};
  std::vector<std::string> workers = {"-p", "3gp", "-j", "2", "-o", Folder + "/workers", "--json"};
  std::vector<std::string> inProcess = {"-p", "3gp", "-j", "2", "-o", Folder + "/in", "--in-process"};
  workers.insert(workers.end(), sources.begin(), sources.end());
  inProcess.insert(inProcess.end(), sources.begin(), sources.end());
  const TResult viaWorkers = RunCli(workers);
  const TResult here = RunCli(inProcess);
  EXPECT_EQ(viaWorkers.Status, 0) << viaWorkers.Out << viaWorkers.Err;
  EXPECT_EQ(here.Status, 0) << here.Out << here.Err;

  const std::vector<json> events = Events(viaWorkers);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (json{{"event", "end"}}));
  std::set<int> done;
  for (const json& e : events) {
    if (e["event"] == "end")
      continue;
    ASSERT_TRUE(e.contains("index") && e.contains("source")) << e;
    EXPECT_EQ(e["source"], sources.at(e["index"].get<size_t>()));
    if (e["event"] == "result" && e["status"] == "done")
      done.insert(e["index"].get<int>());
  }
  EXPECT_EQ(done, (std::set<int>{0, 1, 2}));

  size_t compared = 0;
  for (const auto& entry : fs::directory_iterator(Folder + "/in")) {
    SCOPED_TRACE(entry.path().filename().string());
    const TFileSummary a = ReadBack(entry.path());
    const TFileSummary b = ReadBack(Folder + "/workers/" + entry.path().filename().string());
    ASSERT_TRUE(a.Opened && b.Opened);
    ASSERT_EQ(a.Streams.size(), b.Streams.size());
    for (size_t s = 0; s < a.Streams.size(); ++s) {
      EXPECT_EQ(a.Streams[s].Codec, b.Streams[s].Codec);
      EXPECT_EQ(a.Streams[s].Packets, b.Streams[s].Packets);
    }
    EXPECT_EQ(fs::file_size(entry.path()),
              fs::file_size(Folder + "/workers/" + entry.path().filename().string()));
    ++compared;
  }
  EXPECT_EQ(compared, sources.size());
}

// A cut of the source (a start, a length) is read from the option lines when
// a job is planned; in-process that is before the runner loads the libraries.
TEST_F(Workers, ACutOfTheSourceGivesTheSameOutputInProcessAsInWorkers) {
  const std::vector<std::vector<std::string>> cuts = {
      {"-x", "t=0.5"}, {"-x", "ss=0.5", "-x", "t=0.5"}, {"--input-option", "ss=0.5", "-x", "t=0.5"}};
  int round = 0;
  for (const std::vector<std::string>& cut : cuts) {
    SCOPED_TRACE(cut.size() == 2 ? cut[1] : cut[1] + " " + cut[3]);
    std::string outputs[2];
    for (const bool inProcess : {false, true}) {
      outputs[inProcess] = Folder + "/cut" + std::to_string(round) + (inProcess ? "-in" : "-workers");
      std::vector<std::string> args = {"-q", "-p", "mp4", "-o", outputs[inProcess]};
      args.insert(args.end(), cut.begin(), cut.end());
      if (inProcess)
        args.push_back("--in-process");
      args.push_back(Media("clip.avi"));
      const TResult r = RunCli(args);
      ASSERT_EQ(r.Status, 0) << (inProcess ? "in-process: " : "workers: ") << r.Out << r.Err;
    }
    ++round;
    const fs::path name = fs::directory_iterator(outputs[0])->path().filename();
    const TFileSummary inWorkers = ReadBack(outputs[0] + "/" + name.string());
    const TFileSummary here = ReadBack(outputs[1] + "/" + name.string());
    ASSERT_TRUE(inWorkers.Opened && here.Opened);
    EXPECT_NEAR(here.DurationSec, 0.5, 0.15);
    EXPECT_EQ(fs::file_size(outputs[0] + "/" + name.string()),
              fs::file_size(outputs[1] + "/" + name.string()));
  }
}

TEST_F(Workers, AKilledWorkerFailsItsJobAloneAndLeavesNoOutput) {
  TPipeSource slow(Folder + "/slow.avi", "clip.avi", 1, 0.4);
  const std::string quick = Media("small_176x144.avi");
  const std::string slowOutput = Folder + "/out/slow (3GPP 176x144).3gp";
  std::atomic<bool> quickDone{false};
  const TResult r = RunCli(
      {"-p", "3gp", "-j", "2", "-o", Folder + "/out", slow.Path, quick},
      [&](const std::string& line) {
        if (line.rfind("done: " + quick, 0) == 0)
          quickDone = true;
        return false;
      },
      [&](pid_t pid) {
        // Once the other job is done, the stalled one is the only worker left.
        for (int i = 0; i < 400 && !quickDone; ++i)
          std::this_thread::sleep_for(25ms);
        for (int i = 0; i < 400; ++i) {
          std::error_code ignored;
          if (fs::file_size(slowOutput, ignored) > 0 && !ignored)
            break;
          std::this_thread::sleep_for(25ms);
        }
        for (pid_t child : Children(pid))
          kill(child, SIGKILL);
      },
      0, std::chrono::seconds(60));
  EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{
                           "done: " + quick + " -> " + Folder + "/out/small_176x144 (3GPP 176x144).3gp",
                           "failed: " + slow.Path + ": The conversion stopped unexpectedly (SIGKILL)"}));
  EXPECT_FALSE(fs::exists(slowOutput));
  EXPECT_TRUE(fs::exists(Folder + "/out/small_176x144 (3GPP 176x144).3gp"));
}

TEST_F(Workers, AStalledJobIsFailedByTheWatchdog) {
  TPipeSource slow(Folder + "/slow.avi", "clip.avi", 1, 0.4);
  const std::string quick = Media("small_176x144.avi");
  const auto started = std::chrono::steady_clock::now();
  const TResult r = RunCli({"-p", "3gp", "-j", "2", "--stall-timeout", "2", "-o", Folder + "/out", slow.Path, quick},
                           {}, {}, 0, std::chrono::seconds(25));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{
                           "done: " + quick + " -> " + Folder + "/out/small_176x144 (3GPP 176x144).3gp",
                           "failed: " + slow.Path + ": No progress for 2 s"}));
  EXPECT_FALSE(fs::exists(Folder + "/out/slow (3GPP 176x144).3gp"));
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
}

TEST_F(Workers, InterruptEndsEveryWorkerWithinOneSecond) {
  TPipeSource first(Folder + "/first.avi", "clip.avi", 1, 0.4);
  TPipeSource second(Folder + "/second.avi", "clip.avi", 1, 0.4);
  std::vector<pid_t> workers;
  std::chrono::steady_clock::time_point interrupted;
  const TResult r = RunCli({"-p", "3gp", "-j", "2", "-o", Folder + "/out", first.Path, second.Path}, {},
                           [&](pid_t pid) {
                             for (int i = 0; i < 400 && Children(pid).size() < 2; ++i)
                               std::this_thread::sleep_for(25ms);
                             EXPECT_TRUE(first.WaitHeld() && second.WaitHeld()); // both read their share
                             workers = Children(pid);
                             kill(pid, SIGINT);
                             interrupted = std::chrono::steady_clock::now();
                           },
                           0, std::chrono::seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 1s);
  EXPECT_EQ(r.Status, 130) << r.Out << r.Err;
  EXPECT_EQ(workers.size(), 2u);
  for (pid_t worker : workers)
    EXPECT_NE(kill(worker, 0), 0) << "worker " << worker << " is still there";
}

TEST_F(Workers, ACrashingOrRunawayHookFailsItsJobAlone) {
  struct Case {
    std::string Hook, Message;
  } cases[] = {
      {"testhook_crash.so", "The conversion stopped unexpectedly (SIGSEGV)"},
      {"testhook_hog.so", "The conversion stopped unexpectedly (SIGABRT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Hook);
    if (c.Hook == "testhook_hog.so" && !TProcessRunner::MemoryCapApplies())
      continue; // uncapped, it would take the machine's memory
    const std::string source = Media("clip.avi");
    const std::string out = Folder + "/" + c.Hook;
    const TResult r = RunCli({"-p", "3gp", "--memory-limit", "1G", "-o", out, "-x",
                              std::string("vhook=") + KESTRO_HOOK_DIR + "/" + c.Hook, source},
                             {}, {}, 0, std::chrono::seconds(60));
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    // In an instrumented build the sanitizer catches the crash itself and
    // ends the worker with its own exit status instead of the signal.
    const std::string message = TProcessRunner::MemoryCapApplies()
                                    ? c.Message
                                    : "The conversion stopped unexpectedly (exit status 1)";
    EXPECT_EQ(r.Lines(), std::vector<std::string>{"failed: " + source + ": " + message});
    EXPECT_TRUE(fs::is_empty(out)) << "the crashed job's output is removed";
  }
}

TEST_F(Workers, BadLimitsAreUsageErrors) {
  struct Case {
    std::vector<std::string> Args;
    std::string Message;
  } cases[] = {
      {{"--stall-timeout", "0"}, "'0' is not a number of seconds (1 to 86400)"},
      {{"--stall-timeout", "2s"}, "'2s' is not a number of seconds (1 to 86400)"},
      {{"--memory-limit", "4T"}, "'4T' is not a memory size (e.g. 512M, 4G)"},
      {{"--memory-limit", "-1G"}, "'-1G' is not a memory size (e.g. 512M, 4G)"},
      {{"--memory-limit", "0"}, "'0' is not a memory size (e.g. 512M, 4G)"},
  };
  for (Case& c : cases) {
    c.Args.push_back(Media("clip.avi"));
    const TResult r = RunCli(c.Args);
    EXPECT_EQ(r.Status, 2) << r.Err;
    EXPECT_NE(r.Err.find("kestroconvert: " + c.Message), std::string::npos) << r.Err;
  }
}

// Whatever comes on a worker's channel that is no event of a worker's ends
// that worker and fails its job alone: the other job converts and the
// parent (this process) goes on. The hostile worker is a stand-in that
// writes the message and waits; the other job's is the real one.
TEST_F(Workers, AMessageThatCannotBeReadFailsItsJobAlone) {
  const std::string stand = Folder + "/stand-in.sh";
  std::ofstream(stand) << "#!/bin/sh\n"
                          "job=$(cat)\n"
                          "case \"$job\" in\n"
                          "  *hostile*) cat \"$KESTRO_TEST_MESSAGE\"; exec sleep 30 ;;\n"
                          "esac\n"
                          "printf '%s' \"$job\" | exec " KESTROCONVERT " \"$@\"\n";
  fs::permissions(stand, fs::perms::owner_all);
  const std::string long70k(70 * 1024, 'y');
  struct Case {
    const char* Name;
    std::string Message;
  } cases[] = {
      {"a field of the wrong type", "{\"event\":\"progress\",\"frame\":\"many\"}\n"},
      {"a log message that is no text", "{\"event\":\"log\",\"level\":\"info\",\"message\":42}\n"},
      {"an unknown event", "{\"event\":\"reboot\"}\n"},
      {"no event at all", "[1,2,3]\n"},
      {"not JSON", "this is not JSON\n"},
      {"binary bytes", std::string("\0\xff\xfe\x01\n", 5)},
      {"a result that is neither", "{\"event\":\"result\",\"status\":\"maybe\"}\n"},
      {"an end only a template says", "{\"event\":\"exit\",\"wait_status\":0}\n"},
      {"a line over the bound", "{\"event\":\"log\",\"message\":\"" + long70k + "\"}\n"},
      {"a megabyte without an end", std::string(1 << 20, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string message = Folder + "/message";
    std::ofstream(message, std::ios::binary) << c.Message;
    setenv("KESTRO_TEST_MESSAGE", message.c_str(), 1);
    std::vector<TWorkerJob> jobs;
    for (const char* name : {"hostile", "calm"})
      jobs.push_back(SmallJob(Media("small_176x144.avi"), Folder + "/" + name + ".3gp"));
    // The job's text names the stand-in's part.
    jobs[0].Input.FileName = jobs[0].Source = Folder + "/hostile.avi";
    fs::copy_file(Media("small_176x144.avi"), jobs[0].Source, fs::copy_options::overwrite_existing);
    std::map<int, std::pair<bool, std::string>> ends;
    const auto started = std::chrono::steady_clock::now();
    {
      TRunnerSettings settings;
      settings.WorkerPath = stand;
      settings.StallTimeoutS = 20;
      TProcessRunner runner(settings);
      runner.OnTerminate = [&](int index, bool converted, bool, const std::string& why) {
        if (index >= 0)
          ends[index] = {converted, why};
      };
      runner.Start(std::move(jobs), 2);
      runner.Wait();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the hostile worker was waited for";
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0], std::make_pair(false, std::string("The worker sent a message that could not be read")));
    EXPECT_EQ(ends[1], std::make_pair(true, std::string()));
    EXPECT_FALSE(fs::exists(Folder + "/hostile.3gp"));
    EXPECT_TRUE(ReadBack(Folder + "/calm.3gp").Opened);
    fs::remove(Folder + "/calm.3gp");
  }
  unsetenv("KESTRO_TEST_MESSAGE");
}

// What a hook prints on standard output and standard error, events'
// lookalikes and bytes that are no text among it, goes to its job's log,
// cut into lines of a bounded length; the job converts.
TEST_F(Workers, WhatAHookPrintsGoesToTheJobsLog) {
  const std::string source = Media("small_176x144.avi");
  const TResult r = RunCli({"-p", "3gp", "--log-level", "info", "-o", Folder + "/out", "-x",
                            std::string("vhook=") + KESTRO_HOOK_DIR + "/testhook_noise.so", source},
                           {}, {}, 0, std::chrono::seconds(60));
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Lines(), std::vector<std::string>{"done: " + source + " -> " + Folder +
                                                "/out/small_176x144 (3GPP 176x144).3gp"});
  EXPECT_NE(r.Err.find("{\"event\":\"progress\",\"frame\":\"many\"}"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("noise on standard error"), std::string::npos);
  EXPECT_NE(r.Err.find("bytes"), std::string::npos);
  // The run without an end comes in pieces of the line bound.
  EXPECT_NE(r.Err.find(std::string(4000, 'x')), std::string::npos);
  EXPECT_EQ(r.Err.find(std::string(4001, 'x')), std::string::npos);
}
