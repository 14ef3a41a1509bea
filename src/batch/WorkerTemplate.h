// A process kept to make workers. It has loaded the media libraries and runs
// no other thread, so each worker it makes is a copy of it that has them
// already: a job's worker then costs a fork instead of a program start and a
// library load (about 50 ms of a core per job on two cores, which a batch of
// short files feels).
//
// The runner asks over a socket, sending the worker's job socket and event
// pipe along; the template answers with the worker's pid and a handle on
// it (a pid descriptor, which only ever reaches that process: the pid
// itself may be another's once the template has waited). The worker is the
// template's child, so the template waits for it and, once it has ended,
// writes its wait status to its event pipe as the last line:
//   {"event":"exit","wait_status":N}
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestro {

// The template's side: serves the requests that come on `socket` until it
// closes, making for each a copy of this process that takes the request's
// descriptors as its standard input and output, caps its address space as
// asked, and runs `entry` (its result is the copy's exit status). Workers
// still running when the socket closes are killed, as their runner is gone.
// Returns this process's exit status.
int ServeWorkerTemplate(int socket, const std::function<int()>& entry);

// The runner's side.
class TWorkerTemplate {
public:
  // The template is a copy of this process that serves with `entry`. Only
  // while no other thread runs (a copy would hold that thread's locks for
  // ever). `closeInCopy`: descriptors of this process the copy must not keep.
  static std::unique_ptr<TWorkerTemplate> Copy(const std::function<int()>& entry,
                                               const std::vector<int>& closeInCopy);
  // The template is `program --worker-template`, started afresh.
  static std::unique_ptr<TWorkerTemplate> Start(const std::string& program);
  // Closes the socket; the template ends, and is waited for.
  ~TWorkerTemplate();
  TWorkerTemplate(const TWorkerTemplate&) = delete;
  TWorkerTemplate& operator=(const TWorkerTemplate&) = delete;

  // A worker whose standard input is `in` and standard output `out` (both
  // stay open here), its address space capped at `memoryLimit` bytes (0: no
  // cap). Returns its pid, and its handle in `handle` (-1: the system gave
  // none; the caller closes it), or -1: the template is gone or does not
  // answer, and is of no further use.
  pid_t Make(int in, int out, uint64_t memoryLimit, int& handle);
  bool Usable() const { return Socket >= 0; }
  pid_t Pid() const { return Process; }

private:
  TWorkerTemplate(pid_t process, int socket) : Process(process), Socket(socket) {}
  void End();
  pid_t Process = -1;
  int Socket = -1;
};

// Sends `signal` to a worker: through `handle` where it has one (then a
// worker that has ended and been waited for is not reached: the call fails
// with ESRCH), else to `pid`. Returns what the system call returns.
int SignalWorker(pid_t pid, int handle, int signal);

} // namespace kestro
