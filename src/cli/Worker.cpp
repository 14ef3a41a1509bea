#include "Worker.h"

#include "PassDescriptors.h"
#include "QxAVConverter.h"
#include "RecordJson.h"
#include "Sandbox.h"
#include "SizeFit.h"
#include "SplitWorker.h"
#include "WorkerChannel.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

namespace kestro {

namespace {

using nlohmann::json;

const char* LevelName(TLogLevel level) {
  switch (level) {
  case llQuiet: return "quiet";
  case llError: return "error";
  case llInfo: return "info";
  case llDebug: return "debug";
  default: return "all";
  }
}

struct TJob {
  std::string Source, Output;
  TInputOptions Input;
  TOutputOptions Options;
  TLogLevel LogLevel = llQuiet;
  TSizeFit Fit; // LimitBytes 0: no size limit
  int SplitParts = 1;
  std::string WorkerPath; // what the workers of its parts run
  int SplitPart = 0;      // one task of a split spread over machines
  bool SplitJoin = false;
  std::string SplitFolder;
};

// The job read from `text`, or the reason it cannot be run. `passed` is the
// source's descriptor that came with it (-1: the one the job names).
std::string ReadJob(const std::string& text, int passed, TJob& job) {
  try {
    const json in = json::parse(text);
    if (!in.is_object())
      return "the job is not a JSON object";
    for (const char* field : {"source", "output"})
      if (!in.contains(field) || !in[field].is_string() || in[field].get<std::string>().empty())
        return std::string("the job has no \"") + field + "\" file name";
    job.Source = in["source"];
    job.Output = in["output"];
    InitInputOptions(job.Input);
    InitOutputOptions(job.Options);
    if (in.contains("input_options"))
      in["input_options"].get_to(job.Input);
    if (in.contains("output_options"))
      in["output_options"].get_to(job.Options);
    // The runner's open descriptor of the source, for a file removed since.
    if (in.contains("source_fd") && access(job.Source.c_str(), F_OK) != 0)
      job.Source = job.Input.FileName =
          "/proc/self/fd/" + std::to_string(passed >= 0 ? passed : in["source_fd"].get<int>());
    if (in.contains("size_limit"))
      in["size_limit"].get_to(job.Fit);
    if (in.contains("split_parts"))
      job.SplitParts = in["split_parts"].get<int>();
    if (in.contains("worker_path"))
      job.WorkerPath = in["worker_path"].get<std::string>();
    job.SplitPart = in.value("split_part", 0);
    job.SplitJoin = in.value("split_join", false);
    job.SplitFolder = in.value("split_dir", std::string());
    if (in.contains("log_level"))
      job.LogLevel = TLogLevel(in["log_level"].get<int>());
    return {};
  } catch (const std::exception& e) {
    return std::string("the job is not valid JSON: ") + e.what();
  }
}

// The job on standard input, read to its end. When standard input is the
// runner's socket, the source's open descriptor may come along: `passed`.
std::string ReadJobText(int& passed) {
  std::string text;
  char buffer[4096];
  for (;;) {
    std::vector<int> came;
    bool truncated = false;
    ssize_t n = ReceiveWithDescriptors(STDIN_FILENO, buffer, sizeof buffer, came, truncated);
    if (n < 0 && errno == ENOTSOCK) // a pipe or a file: no descriptor comes
      n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    // The job's source is the last descriptor sent; any other is closed.
    for (int fd : came) {
      if (passed >= 0)
        close(passed);
      passed = fd;
    }
    if (n <= 0)
      return text;
    text.append(buffer, size_t(n));
  }
}

} // namespace

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

int RunWorker(const std::string& libraryFolder) {
  // From here on, what anything in this process prints goes to the job's
  // log; the events have the channel to themselves.
  TWorkerChannel events;
  // The libraries load before the job is read: a worker started ahead has
  // them ready when its job comes. The filter library waits for a job that
  // asks for a filter chain (its output is set up before the sandbox).
  TQxAVConverter converter;
  converter.SetLogLevel(llQuiet);
  const bool loaded = converter.LoadLibraries(libraryFolder, true, TLibrarySet::WithoutFilters);
  int passed = -1;
  const std::string text = ReadJobText(passed);
  if (text.empty())
    return 0; // started ahead, and no job came
  TJob job;
  if (const std::string problem = ReadJob(text, passed, job); !problem.empty()) {
    events.Failed(problem);
    return 1;
  }
  converter.SetLogLevel(job.LogLevel);
  converter.SetProgressInterval(200);
  if (!loaded) {
    events.Failed("the media libraries cannot be loaded: " + converter.LastError);
    return 1;
  }
  std::mutex lock;
  std::condition_variable allDone;
  bool finished = false, stopped = false;
  std::string outcome; // the pass's failure; empty when it converted
  std::atomic<int> pass{1}, passes{1}; // read by the progress events' thread
  converter.OnLog = [&](int, TLogLevel level, const std::string& message) {
    // A failed run's own message comes whatever the level; its result says it.
    if (level != llQuiet && level <= job.LogLevel)
      events.Write({{"event", "log"}, {"level", LevelName(level)}, {"message", message}});
  };
  const auto started = std::chrono::steady_clock::now();
  // The passes of a job count as one run: its progress goes through each.
  converter.OnProgress = [&](int, int frame, int fps, int current, float, float, int64_t size,
                             int total) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const int64_t done = int64_t(pass.load() - 1) * total + current;
    events.Write({{"event", "progress"}, {"frame", frame}, {"fps", fps}, {"current_ms", done},
                  {"total_ms", int64_t(total) * passes.load()}, {"size", size},
                  {"speed", elapsed > 0 ? done / 1000.0 / elapsed : 0.0}});
  };
  converter.OnTerminate = [&](int index, bool done, bool exception, const std::string& message) {
    std::lock_guard<std::mutex> guard(lock);
    if (index == -1) {
      finished = true;
      allDone.notify_all();
    } else if (exception)
      outcome = message;
    else if (!done)
      outcome = "stopped";
  };

  // SIGINT/SIGTERM stop the job the way Ctrl-C does: the output is closed
  // properly. The thread is left blocked in sigwait when the job ends.
  std::function<void()> stopAction = [&converter] { converter.Abort(); };
  std::thread([&stopAction, &lock, &allDone, &stopped] {
    const sigset_t signals = StopSignals();
    int signal = 0;
    if (sigwait(&signals, &signal) == 0) {
      std::function<void()> action;
      {
        std::lock_guard<std::mutex> guard(lock);
        stopped = true;
        action = stopAction;
      }
      action();
      allDone.notify_all();
    }
  }).detach();

  auto info = [&](const std::string& line) {
    if (job.LogLevel >= llInfo)
      events.Write({{"event", "log"}, {"level", "info"}, {"message", line}});
  };
  // One run of the job with `options`; an empty text when it converted.
  bool sandboxed = false;
  auto runPass = [&](const TOutputOptions& options, int number, int of) -> std::string {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (stopped)
        return "stopped";
      pass = number;
      passes = of;
      finished = false;
      outcome.clear();
    }
    converter.ClearJobs();
    TOutputOptions output = options;
    if (converter.AddInput(job.Source, &job.Input) < 0 ||
        !converter.SetOutput(0, job.Output, &output))
      return converter.LastError;
    // The source and the output are open: from here the job needs no
    // sockets, no programs and no files outside the output's folder.
    if (!sandboxed) {
      sandboxed = true;
      for (const std::string& missing : ApplyWorkerSandbox(job.Output))
        info(missing);
    }
    converter.StartJobs(1);
    std::unique_lock<std::mutex> guard(lock);
    if (stopped) { // came while the job was being started
      guard.unlock();
      converter.StopJobs();
      guard.lock();
    }
    while (!finished)
      allDone.wait_for(guard, std::chrono::milliseconds(100));
    return outcome;
  };

  std::string failure;
  bool split = false;
  if (job.SplitParts > 1 && job.Fit.LimitBytes == 0 && !job.WorkerPath.empty()) {
    const TSplitJob parts{job.Source,     job.Output,     job.Input,     job.Options,
                          job.LogLevel,   job.SplitParts, job.WorkerPath, job.SplitPart,
                          job.SplitJoin, job.SplitFolder};
    // While the parts run, a stop goes to their workers.
    const TStopHandover handover = [&](std::function<void()> action) {
      std::lock_guard<std::mutex> guard(lock);
      if (action)
        stopAction = std::move(action);
      else
        stopAction = [&converter] { converter.Abort(); };
      return stopped;
    };
    failure = RunSplitJob(parts, events, handover, split);
    handover({});
  }
  if (!split) // converted whole
    failure = job.Fit.LimitBytes > 0
                  ? RunWithinSize(job.Fit, job.Options, job.Output, runPass, info)
                  : runPass(job.Options, 1, 1);
  {
    // A stop that came while the source or the output was being opened
    // ends the open with the library's words: the job was stopped all the
    // same, and a stopped job is taken up again by --resume.
    std::lock_guard<std::mutex> guard(lock);
    if (stopped && !failure.empty())
      failure = "stopped";
  }
  const json result =
      failure.empty()
          ? json{{"event", "result"}, {"status", "done"}, {"output", job.Output}}
          : json{{"event", "result"}, {"status", "failed"}, {"message", failure}};
  events.Close(); // what was printed comes before the result
  events.Write(result);
  // The detached signal thread may still hold references: leave at once.
  std::_Exit(failure.empty() ? 0 : 1);
}

} // namespace kestro
