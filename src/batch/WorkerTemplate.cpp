#include "WorkerTemplate.h"

#include "PassDescriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestro {

namespace {

// How long the runner waits for the template's answer. A template started
// afresh loads the media libraries before its first answer.
constexpr int AnswerTimeoutMs = 20000;
// How long an ending template may take before it is killed.
constexpr int EndTimeoutMs = 2000;

struct TChild {
  pid_t Pid = -1;
  int Out = -1; // its event pipe: its wait status goes there at its end
};

// One request: two descriptors (the worker's job socket and event pipe) and
// the address space cap. 1 with them, 0 when the socket has ended, -1 for
// a message that is not a request (whatever came with it is closed).
int ReceiveRequest(int socket, int& in, int& out, uint64_t& memoryLimit) {
  uint64_t limit = 0;
  std::vector<int> passed;
  bool truncated = false;
  const ssize_t n = ReceiveWithDescriptors(socket, &limit, sizeof limit, passed, truncated);
  if (n <= 0)
    return 0;
  if (n != ssize_t(sizeof limit) || passed.size() != 2 || truncated) {
    for (int fd : passed)
      close(fd);
    return -1;
  }
  in = passed[0];
  out = passed[1];
  memoryLimit = limit;
  return 1;
}

// The worker's pid, with a handle on it (a pid descriptor) where the
// system gives one.
void Answer(int socket, pid_t pid, int handle = -1) {
  const int32_t value = pid;
  SendWithDescriptors(socket, &value, sizeof value, &handle, handle >= 0 ? 1 : 0);
}

// The last line on a worker's event pipe. It starts on a line of its own:
// a worker that died in the middle of a line leaves that line unfinished.
void ReportExit(int out, int status) {
  const std::string line =
      "\n{\"event\":\"exit\",\"wait_status\":" + std::to_string(status) + "}\n";
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = write(out, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return; // the runner no longer reads it
    done += size_t(n);
  }
}

// Makes `in` and `out` this process's standard input and output.
void TakeAsStandard(int in, int out) {
  // Kept clear of 0 to 2 first, so that neither lands on the other.
  const int job = in > STDERR_FILENO ? in : fcntl(in, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int events = out > STDERR_FILENO ? out : fcntl(out, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  dup2(job, STDIN_FILENO);
  dup2(events, STDOUT_FILENO);
  close(job);
  close(events);
}

// Waits up to `timeoutMs` for child `pid` to end; true once it is waited for.
bool WaitFor(pid_t pid, int timeoutMs) {
  const int handle = int(syscall(SYS_pidfd_open, pid, 0));
  if (handle >= 0) {
    pollfd end{handle, POLLIN, 0};
    while (poll(&end, 1, timeoutMs) < 0 && errno == EINTR) {
    }
    close(handle);
    if (!end.revents)
      return false;
  }
  // Without a pidfd (an old kernel), the wait below may block: the template
  // ends at once when its socket closes.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return true;
}

} // namespace

int ServeWorkerTemplate(int socket, const std::function<int()>& entry) {
  // A child's end comes as a descriptor, polled with the socket.
  sigset_t childEnds, original;
  sigemptyset(&childEnds);
  sigaddset(&childEnds, SIGCHLD);
  sigprocmask(SIG_BLOCK, &childEnds, &original);
  const int ends = signalfd(-1, &childEnds, SFD_CLOEXEC | SFD_NONBLOCK);
  if (ends < 0)
    return 1;
  // A worker's runner may have closed its pipe before the worker's end is
  // reported there.
  struct sigaction ignore = {};
  struct sigaction originalPipe = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &originalPipe);

  std::vector<TChild> children;
  const auto reap = [&children] {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      const auto child = std::find_if(children.begin(), children.end(),
                                      [pid](const TChild& c) { return c.Pid == pid; });
      if (child == children.end())
        continue;
      ReportExit(child->Out, status);
      close(child->Out);
      children.erase(child);
    }
  };
  for (;;) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {ends, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (fds[1].revents) {
      signalfd_siginfo drained[8];
      while (read(ends, drained, sizeof drained) > 0) {
      }
      reap();
    }
    if (!fds[0].revents)
      continue;
    int in = -1, out = -1;
    uint64_t memoryLimit = 0;
    const int request = ReceiveRequest(socket, in, out, memoryLimit);
    if (request == 0)
      break;
    if (request < 0) {
      Answer(socket, -1);
      continue;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      // The worker keeps its own descriptors only, and the signal state
      // the template was made with.
      close(socket);
      close(ends);
      for (const TChild& other : children)
        close(other.Out);
      sigaction(SIGPIPE, &originalPipe, nullptr);
      sigprocmask(SIG_SETMASK, &original, nullptr);
      if (memoryLimit) {
        const rlimit cap{rlim_t(memoryLimit), rlim_t(memoryLimit)};
        setrlimit(RLIMIT_AS, &cap);
      }
      TakeAsStandard(in, out);
      _exit(entry());
    }
    close(in);
    if (pid < 0) {
      close(out);
      Answer(socket, -1);
      continue;
    }
    children.push_back({pid, out});
    // Taken before the worker can be waited for, so it is this worker's.
    const int handle = int(syscall(SYS_pidfd_open, pid, 0));
    Answer(socket, pid, handle);
    if (handle >= 0)
      close(handle);
  }
  // The runner is gone, and with it whoever would read these workers' events.
  for (const TChild& child : children)
    kill(child.Pid, SIGKILL);
  for (const TChild& child : children) {
    while (waitpid(child.Pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(child.Out);
  }
  close(ends);
  return 0;
}

std::unique_ptr<TWorkerTemplate> TWorkerTemplate::Copy(const std::function<int()>& entry,
                                                       const std::vector<int>& closeInCopy) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return nullptr;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pair[0]);
    for (int fd : closeInCopy)
      if (fd > STDERR_FILENO)
        close(fd);
    _exit(ServeWorkerTemplate(pair[1], entry));
  }
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    return nullptr;
  }
  return std::unique_ptr<TWorkerTemplate>(new TWorkerTemplate(pid, pair[0]));
}

std::unique_ptr<TWorkerTemplate> TWorkerTemplate::Start(const std::string& program) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return nullptr;
  // Made before fork: after it only calls that are safe in a copy of a
  // threaded process.
  const int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string flag = "--worker-template";
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(flag.c_str()),
                        nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pair[1], STDIN_FILENO);
    if (nothing >= 0)
      dup2(nothing, STDOUT_FILENO); // each worker gets an event pipe of its own
    // Nothing else of this process's goes along (its workers are copies).
    close_range(STDERR_FILENO + 1, ~0U, 0);
    execv(argv[0], argv);
    _exit(127);
  }
  close(pair[1]);
  if (nothing >= 0)
    close(nothing);
  if (pid < 0) {
    close(pair[0]);
    return nullptr;
  }
  return std::unique_ptr<TWorkerTemplate>(new TWorkerTemplate(pid, pair[0]));
}

TWorkerTemplate::~TWorkerTemplate() {
  End();
}

void TWorkerTemplate::End() {
  if (Socket >= 0) {
    close(Socket);
    Socket = -1;
  }
  if (Process <= 0)
    return;
  // It ends once it sees its socket close; one that does not is killed.
  if (!WaitFor(Process, EndTimeoutMs)) {
    kill(Process, SIGKILL);
    WaitFor(Process, -1);
  }
  Process = -1;
}

pid_t TWorkerTemplate::Make(int in, int out, uint64_t memoryLimit, int& handle) {
  handle = -1;
  if (Socket < 0)
    return -1;
  const int passed[2] = {in, out};
  const ssize_t n = SendWithDescriptors(Socket, &memoryLimit, sizeof memoryLimit, passed, 2);
  int32_t pid = -1;
  bool answered = false;
  if (n == ssize_t(sizeof memoryLimit)) {
    pollfd answer{Socket, POLLIN, 0};
    int ready;
    while ((ready = poll(&answer, 1, AnswerTimeoutMs)) < 0 && errno == EINTR) {
    }
    std::vector<int> passed;
    bool truncated = false;
    answered = ready == 1 && ReceiveWithDescriptors(Socket, &pid, sizeof pid, passed, truncated) ==
                                 ssize_t(sizeof pid);
    for (size_t i = 0; i < passed.size(); ++i)
      if (i == 0 && answered && pid > 0)
        handle = passed[i];
      else
        close(passed[i]);
  }
  if (!answered || pid <= 0) {
    // Gone, stuck, or unable to make copies: workers start afresh instead.
    if (Process > 0 && !answered)
      kill(Process, SIGKILL);
    End();
    return -1;
  }
  return pid;
}

int SignalWorker(pid_t pid, int handle, int signal) {
  if (handle >= 0)
    return int(syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0));
  return kill(pid, signal);
}

} // namespace kestro
