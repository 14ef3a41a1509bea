#include "ProcessRunner.h"

#include "CoreBudget.h"
#include "InputSource.h"
#include "PassDescriptors.h"
#include "RecordJson.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

namespace kestro {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One running worker: its process, the read end of its output and what it said.
struct TProcessRunner::TWorker {
  int Index = -1;
  int Cores = 0; // what its job was given
  pid_t Pid = -1;
  int Out = -1;
  std::string Pending;
  Clock::time_point LastProgress;
  bool HasResult = false, Done = false, Stalled = false;
  bool FromTemplate = false; // its end comes as an "exit" line, not by waiting
  int Handle = -1;           // then signalled through this pid descriptor, where there is one
  bool ExitSeen = false;
  int WaitStatus = 0;
  std::string Message;
  bool Unreadable = false; // it sent what is no event of a worker's
  bool Killed = false;
  bool Stopped = false; // told to stop by the batch's Stop
};

namespace {

// A file descriptor closed with its owner.
struct TFd {
  int Fd = -1;
  ~TFd() {
    if (Fd >= 0)
      close(Fd);
  }
};

constexpr int SourceFd = 3;

// A worker's two channels: a socket for its job (the source's descriptor
// goes along) and a pipe for its events. Both close on exec.
bool MakeChannels(int in[2], int out[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
    return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  return true;
}

std::string SignalName(int signal) {
  if (const char* abbrev = sigabbrev_np(signal))
    return std::string("SIG") + abbrev;
  return strsignal(signal);
}

// Sends `text`, with `passed` (a descriptor, or -1) riding along its first
// bytes, over the socket `fd`.
void SendWithDescriptor(int fd, const std::string& text, int passed) {
  size_t done = 0;
  if (passed >= 0 && !text.empty()) {
    const ssize_t n = SendWithDescriptors(fd, text.data(), text.size(), &passed, 1);
    if (n <= 0)
      return;
    done = size_t(n);
  }
  for (; done < text.size();) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += size_t(n);
  }
}

} // namespace

TWorkerJob MakeWorkerJob(const std::string& source, const TInputOptions& input,
                         const std::string& output, const TOutputOptions& options) {
  const bool stream = TInputSource::IsStream(source);
  const bool reserved = bool(std::ofstream{output, std::ios::app});
  TWorkerJob job;
  job.Source = source;
  job.Output = output;
  job.Input = input;
  job.Options = options;
  job.SourceFd = stream ? -1 : open(source.c_str(), O_RDONLY | O_CLOEXEC);
  job.OutputReserved = reserved;
  return job;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRO_SANITIZED 1
#endif
#endif

bool TProcessRunner::MemoryCapApplies() {
#ifdef KESTRO_SANITIZED
  return false;
#else
  return true;
#endif
}

uint64_t TProcessRunner::WorkerMemoryCap() const {
  return MemoryCapApplies() ? Settings.MemoryLimit : 0;
}

TProcessRunner::TProcessRunner(TRunnerSettings settings) : Settings(std::move(settings)) {
  if (pipe2(WakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
    WakeFds[0] = WakeFds[1] = -1;
}

TProcessRunner::~TProcessRunner() {
  Stop();
  Wait();
  EndSpares(); // started ahead for a batch that never began
  Template.reset();
  for (int fd : WakeFds)
    if (fd >= 0)
      close(fd);
  for (const TWorkerJob& job : Jobs) // jobs that never began
    if (job.SourceFd >= 0)
      close(job.SourceFd);
}

std::string CoreShareLine(int jobsAtOnce) {
  const int cores = UsableCores();
  return "cores=" + std::to_string(std::max(1, cores / std::max(1, jobsAtOnce))) + "\n";
}

void TProcessRunner::Start(std::vector<TWorkerJob> jobs, int parallel) {
  const int count = int(jobs.size());
  Jobs = std::move(jobs);
  Start(count, {}, parallel);
}

void TProcessRunner::Start(int count, TJobFeed feed, int parallel) {
  Jobs.resize(size_t(std::max(0, count)));
  Feed = std::move(feed);
  Parallel = std::max(1, parallel);
  Pids.assign(Jobs.size(), -1);
  Runner = std::thread([this] { Loop(); });
}

// Jobs are made a few ahead of the running ones, so that a source removed
// or an output folder emptied before a job's turn is noticed as before, but
// never so many that the batch's open sources approach the process's limit
// on descriptors.
void TProcessRunner::FeedAhead(size_t until) {
  if (!Feed)
    return;
  if (FedAhead == 0) {
    rlimit files{};
    const rlim_t soft = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    // Each running job holds a few descriptors (its channels, a spare's);
    // half of what is left may go to sources waiting for their turn.
    const rlim_t spare = soft > rlim_t(64 + 8 * Parallel) ? (soft - 64 - 8 * Parallel) / 2 : 0;
    FedAhead = std::max<size_t>(1, std::min<size_t>(64, size_t(spare)));
  }
  until = std::min(Jobs.size(), until + FedAhead);
  for (; Fed < until; ++Fed)
    Jobs[Fed] = Feed(int(Fed));
}

void TProcessRunner::Stop() {
  Stopping = true;
  if (WakeFds[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(WakeFds[1], &byte, 1);
  }
}

void TProcessRunner::Wait() {
  if (Runner.joinable())
    Runner.join();
}

pid_t TProcessRunner::WorkerPid(int index) const {
  std::lock_guard<std::mutex> guard(PidLock);
  return index >= 0 && index < int(Pids.size()) ? Pids[index] : -1;
}

bool TProcessRunner::SpawnFromTemplate(TSpare& spare) {
  if (!Template && !TemplateTried) {
    TemplateTried = true;
    Template = TWorkerTemplate::Start(Settings.WorkerPath);
  }
  if (!Template || !Template->Usable())
    return false;
  int in[2], out[2];
  if (!MakeChannels(in, out))
    return false;
  int handle = -1;
  const pid_t pid = Template->Make(in[0], out[1], WorkerMemoryCap(), handle);
  close(in[0]);
  close(out[1]);
  if (pid <= 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  spare = {pid, in[1], out[0], true, handle};
  return true;
}

bool TProcessRunner::Spawn(TSpare& spare, const std::function<int()>* entry) {
  if (!entry && Settings.KeepTemplate && SpawnFromTemplate(spare))
    return true;
  int in[2], out[2];
  if (!MakeChannels(in, out))
    return false;
  // Everything the child needs is made before fork: after it only calls
  // that are safe in a copy of a threaded process.
  const std::string workerFlag = "--worker";
  char* const argv[] = {const_cast<char*>(Settings.WorkerPath.c_str()),
                        const_cast<char*>(workerFlag.c_str()), nullptr};
  const uint64_t cap = WorkerMemoryCap();
  const rlimit memory{rlim_t(cap), rlim_t(cap)};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // A worker whose parent is gone has nobody to hand its output to: it
    // ends with it, so that a batch brought back finds no stray writer.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
      _exit(1);
    if (cap)
      setrlimit(RLIMIT_AS, &memory);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    if (entry) {
      // A copy keeps what is open here, closed on exec or not: the runner's
      // ends of its own pipes and of the workers made before must go, or
      // their jobs would never see their end.
      for (int fd : {in[0], in[1], out[0], out[1], WakeFds[0], WakeFds[1]})
        if (fd > STDERR_FILENO)
          close(fd);
      for (const TSpare& other : Spares) {
        close(other.In);
        close(other.Out);
      }
      _exit((*entry)());
    }
    // Nothing else of this process's goes along: the worker keeps to its
    // job, and a file open here for writing is not held open there.
    close_range(STDERR_FILENO + 1, ~0U, 0);
    execv(argv[0], argv);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  spare = {pid, in[1], out[0]};
  return true;
}

void TProcessRunner::Prestart(int count) {
  for (int i = 0; i < count; ++i) {
    TSpare spare;
    if (!Spawn(spare))
      return; // the jobs start their own workers
    Spares.push_back(spare);
  }
}

int TProcessRunner::Prefork(int count, const std::function<int()>& entry) {
  // Threads of this process, this one included.
  std::error_code error;
  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task", error),
                                     std::filesystem::directory_iterator());
  if (error || threads != 1)
    return 0;
  std::cout.flush(); // or the copies would write it again
  std::fflush(nullptr);
  int made = 0;
  for (; made < count; ++made) {
    TSpare spare;
    if (!Spawn(spare, &entry))
      break;
    Spares.push_back(spare);
  }
  if (Settings.KeepTemplate && !Template) {
    // Made last: it keeps none of the runner's descriptors.
    std::vector<int> runnerFds(std::begin(WakeFds), std::end(WakeFds));
    for (const TSpare& spare : Spares)
      runnerFds.insert(runnerFds.end(), {spare.In, spare.Out});
    Template = TWorkerTemplate::Copy(entry, runnerFds);
    TemplateTried = Template != nullptr;
  }
  return made;
}

void TProcessRunner::EndSpares() {
  // They hold no job and no output: nothing is lost.
  for (const TSpare& spare : Spares) {
    SignalWorker(spare.Pid, spare.Handle, SIGKILL);
    close(spare.In);
    close(spare.Out);
    if (spare.Handle >= 0)
      close(spare.Handle);
    while (!spare.FromTemplate && waitpid(spare.Pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Spares.clear();
}

bool TProcessRunner::Launch(int index, TWorker& worker) {
  const TWorkerJob& job = Jobs[index];
  // The source opened when its job was added goes along with the job.
  TFd source;
  std::swap(source.Fd, Jobs[index].SourceFd);
  TOutputOptions options = job.Options;
  // A batch smaller than the jobs at once leaves its jobs the cores.
  options.ExtraOptions = (job.Cores > 0 ? "cores=" + std::to_string(job.Cores) + "\n"
                                        : CoreShareLine(std::min(Parallel, int(Jobs.size())))) +
                         options.ExtraOptions;
  json request = {{"source", job.Source},
                  {"output", job.Output},
                  {"input_options", job.Input},
                  {"output_options", options},
                  {"log_level", int(Settings.LogLevel)}};
  if (source.Fd >= 0)
    request["source_fd"] = SourceFd;
  if (job.Fit.LimitBytes > 0)
    request["size_limit"] = job.Fit;
  if (job.SplitParts > 1) {
    request["split_parts"] = job.SplitParts;
    request["worker_path"] = Settings.WorkerPath;
    if (job.SplitPart != 0)
      request["split_part"] = job.SplitPart;
    if (job.SplitJoin)
      request["split_join"] = true;
    if (!job.SplitFolder.empty())
      request["split_dir"] = job.SplitFolder;
  }
  const std::string text = request.dump(-1, ' ', false, json::error_handler_t::replace);
  TSpare spare;
  if (!Spares.empty()) {
    spare = Spares.front();
    Spares.erase(Spares.begin());
  } else if (!Spawn(spare))
    return false;
  SendWithDescriptor(spare.In, text, source.Fd); // a job is far smaller than a socket's buffer
  close(spare.In);
  worker.Index = index;
  worker.Cores = job.Cores;
  worker.Pid = spare.Pid;
  worker.Out = spare.Out;
  worker.FromTemplate = spare.FromTemplate;
  worker.Handle = spare.Handle;
  worker.LastProgress = Clock::now();
  std::lock_guard<std::mutex> guard(PidLock);
  Pids[index] = spare.Pid;
  return true;
}

namespace {

// Whether `event` is one a worker sends, each field it has of its type.
bool Readable(const json& event, bool fromTemplate) {
  if (!event.is_object())
    return false;
  const auto kind = event.find("event");
  if (kind == event.end() || !kind->is_string())
    return false;
  const auto is = [&](const char* field, bool (json::*check)() const noexcept) {
    const auto value = event.find(field);
    return value == event.end() || ((*value).*check)();
  };
  const std::string name = *kind;
  if (name == "progress")
    return is("frame", &json::is_number_integer) && is("fps", &json::is_number_integer) &&
           is("current_ms", &json::is_number_integer) && is("total_ms", &json::is_number_integer) &&
           is("size", &json::is_number_integer) && is("speed", &json::is_number);
  if (name == "log")
    return is("level", &json::is_string) && is("message", &json::is_string);
  if (name == "result") {
    const auto status = event.find("status");
    return status != event.end() && status->is_string() &&
           (*status == "done" || *status == "failed") && is("message", &json::is_string) &&
           is("output", &json::is_string);
  }
  if (name == "exit")
    return fromTemplate && is("wait_status", &json::is_number_integer);
  return false;
}

} // namespace

bool TProcessRunner::HandleLine(TWorker& worker, const std::string& line) {
  if (line.empty())
    return true; // the template ends whatever its worker left unended
  if (line.size() > MessageBound)
    return false;
  const json event = json::parse(line, nullptr, false);
  if (event.is_discarded() || !Readable(event, worker.FromTemplate))
    return false;
  const std::string kind = event["event"];
  if (kind == "progress") {
    worker.LastProgress = Clock::now();
    if (OnProgress)
      OnProgress(worker.Index, event.value("frame", 0), event.value("fps", 0),
                 event.value("current_ms", 0), 0.0f, 0.0f, event.value("size", int64_t(0)),
                 event.value("total_ms", 0));
  } else if (kind == "log") {
    if (OnLog)
      OnLog(worker.Index, event.value("level", "") == "error" ? llError : llInfo,
            event.value("message", ""));
  } else if (kind == "result") {
    worker.HasResult = true;
    worker.Done = event["status"] == "done";
    worker.Message = event.value("message", "");
  } else if (kind == "exit") {
    worker.ExitSeen = true;
    worker.WaitStatus = event.value("wait_status", 0);
  }
  return true;
}

void TProcessRunner::RemoveOutput(int index, bool onlyEmpty) {
  std::error_code error;
  const std::string& path = Jobs[index].Output;
  if (!onlyEmpty || (std::filesystem::file_size(path, error) == 0 && !error))
    std::filesystem::remove(path, error);
}

void TProcessRunner::Finish(TWorker& worker) {
  close(worker.Out);
  if (worker.Handle >= 0)
    close(worker.Handle);
  worker.Handle = -1;
  // A template's worker has ended once its events do: the template writes
  // its wait status there last (none if the template itself was killed).
  int status = worker.WaitStatus;
  while (!worker.FromTemplate && waitpid(worker.Pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> guard(PidLock);
    Pids[worker.Index] = -1;
  }
  bool exception = false;
  std::string message = worker.Message;
  if (worker.Unreadable) {
    exception = true;
    message = "The worker sent a message that could not be read";
  } else if (worker.Stalled) {
    exception = true;
    message = "No progress for " + std::to_string(Settings.StallTimeoutS) + " s";
  } else if (worker.Stopped && !worker.HasResult && WIFSIGNALED(status)) {
    // Ended by the stop it was sent, before it could say so (a worker just
    // started, or one that did not answer in time): stopped, not failed.
    RemoveOutput(worker.Index, false); // not closed properly
  } else if (!worker.HasResult || WIFSIGNALED(status)) {
    exception = true;
    message = "The conversion stopped unexpectedly (" +
              (WIFSIGNALED(status) ? SignalName(WTERMSIG(status))
                                   : "exit status " + std::to_string(WEXITSTATUS(status))) +
              ")";
  } else if (!worker.Done) {
    exception = message != "stopped";
    if (!exception)
      message.clear();
  }
  if (exception &&
      (worker.Unreadable || worker.Stalled || !worker.HasResult || WIFSIGNALED(status)))
    RemoveOutput(worker.Index, false); // whatever the worker left is no usable output
  else if (!worker.Done)
    RemoveOutput(worker.Index, true);
  if (OnTerminate)
    OnTerminate(worker.Index, worker.Done && !worker.Stalled && !worker.Unreadable, exception,
                message);
}

bool TProcessRunner::KillWorker(TWorker& worker) {
  SignalWorker(worker.Pid, worker.Handle, SIGKILL);
  if (!worker.FromTemplate)
    return false; // its end is waited for
  // The template's worker cannot be waited for here, and its pipe is not
  // certain to close: were the template gone, a copy it made might hold it.
  worker.ExitSeen = true;
  worker.WaitStatus = SIGKILL; // as a wait status: ended by that signal
  return true;
}

int TProcessRunner::BusyCores(const std::vector<std::unique_ptr<TWorker>>& running) {
  int busy = 0;
  for (const auto& worker : running)
    busy += worker->Cores > 0 ? worker->Cores : 1;
  return busy;
}

void TProcessRunner::Loop() {
  std::vector<std::unique_ptr<TWorker>> running;
  size_t next = 0;
  bool termSent = false;
  Clock::time_point stopAt;
  while (true) {
    if (Stopping && !termSent) {
      termSent = true;
      stopAt = Clock::now();
      for (auto& w : running) {
        w->Stopped = true;
        SignalWorker(w->Pid, w->Handle, SIGTERM);
      }
      EndSpares();
      for (; next < Jobs.size(); ++next) { // never begun
        RemoveOutput(int(next), true);
        if (OnTerminate)
          OnTerminate(int(next), false, false, "");
      }
    }
    while (!Stopping && next < Jobs.size() && int(running.size()) < Parallel) {
      FeedAhead(next); // its cores are known once it is planned
      if (!running.empty() && Jobs[next].Cores > 0 &&
          BusyCores(running) + Jobs[next].Cores > UsableCores())
        break; // it waits for cores to come free
      auto worker = std::make_unique<TWorker>();
      const int index = int(next++);
      FeedAhead(next + size_t(Parallel));
      std::error_code error;
      if (!Jobs[index].Refused.empty()) {
        if (OnTerminate)
          OnTerminate(index, false, true, Jobs[index].Refused);
      } else if (Jobs[index].OutputReserved &&
                 !std::filesystem::exists(Jobs[index].Output, error)) {
        // The name taken for it went, with its folder perhaps, before it began.
        if (OnTerminate)
          OnTerminate(index, false, true,
                      "Output file '" + Jobs[index].Output +
                          "' was removed while it was being written");
      } else if (!Jobs[index].Fit.Error.empty()) { // known to fail before it runs
        if (OnTerminate)
          OnTerminate(index, false, true, SizeFitFailure(Jobs[index].Fit));
      } else if (Launch(index, *worker))
        running.push_back(std::move(worker));
      else if (OnTerminate)
        OnTerminate(index, false, true, std::string("cannot start a worker: ") + strerror(errno));
    }
    // The next job waiting finds its worker ready.
    if (!Stopping && next < Jobs.size() && Spares.empty()) {
      TSpare spare;
      if (Spawn(spare))
        Spares.push_back(spare);
    }
    if (running.empty())
      break;

    std::vector<pollfd> fds{{WakeFds[0], POLLIN, 0}};
    for (auto& w : running)
      fds.push_back({w->Out, POLLIN, 0});
    poll(fds.data(), nfds_t(fds.size()), 200);
    if (fds[0].revents) {
      char drain[64];
      while (read(WakeFds[0], drain, sizeof drain) > 0) {
      }
    }
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < running.size();) {
      TWorker& w = *running[i];
      bool ended = false;
      if (fds[i + 1].revents) {
        char buf[4096];
        const ssize_t n = read(w.Out, buf, sizeof buf);
        if (n > 0) {
          if (w.Unreadable)
            w.Pending.clear(); // being ended: what it still says is not read
          else
            w.Pending.append(buf, size_t(n));
          for (size_t eol; !w.Unreadable && (eol = w.Pending.find('\n')) != std::string::npos;) {
            const std::string line = w.Pending.substr(0, eol);
            w.Pending.erase(0, eol + 1);
            w.Unreadable = !HandleLine(w, line);
          }
          // A message without an end grows no further than a message may.
          if (w.Pending.size() > MessageBound)
            w.Unreadable = true;
          // Said by the template once the worker is gone: whatever still holds
          // the pipe open is not the worker.
          ended = w.ExitSeen;
        } else if (n == 0 || errno != EINTR)
          ended = true;
      }
      if (w.Unreadable && !w.Killed) {
        w.Killed = true;
        ended = KillWorker(w) || ended;
      }
      if (!ended && !w.Stalled && !termSent && Settings.StallTimeoutS > 0 &&
          now - w.LastProgress > std::chrono::seconds(Settings.StallTimeoutS)) {
        w.Stalled = true;
        ended = KillWorker(w);
      }
      if (!ended && termSent && now - stopAt > std::chrono::milliseconds(Settings.KillAfterMs))
        ended = KillWorker(w);
      if (ended) {
        Finish(w);
        running.erase(running.begin() + long(i));
      } else
        ++i;
    }
  }
  EndSpares();
  if (OnTerminate)
    OnTerminate(-1, false, false, "");
}

} // namespace kestro
