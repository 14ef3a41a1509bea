/*
 * Keeps the worker's event stream apart from whatever else the process prints. The constructor
 * moves the real standard output to a private descriptor and puts a pipe in its place, which a
 * reader thread drains into log events. Those and the callers' own events meet in one locked
 * write, so lines never mix. Closing ends the capture but leaves the event descriptor open, so a
 * final event can still follow all that was printed.
 */
#include "WorkerChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>

namespace kestro {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
#else
constexpr bool Sanitized = false;
#endif

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return; // the runner is gone: nobody is left to tell
    data += n;
    size -= size_t(n);
  }
}

} // namespace

TWorkerChannel::TWorkerChannel() {
  // At least 3, so the copy cannot land on a standard stream's number that happens to be closed.
  const int events = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int printed[2] = {-1, -1};
  if (events < 0 || null < 0 || pipe2(printed, O_CLOEXEC) != 0) {
    for (int fd : {events, null})
      if (fd >= 0)
        close(fd);
    return;
  }
  // Text buffered so far must leave before the descriptors change, or it would come out of the
  // pipe as log events.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(printed[1], STDOUT_FILENO);
  StderrTaken = !Sanitized;
  if (StderrTaken)
    dup2(printed[1], STDERR_FILENO);
  close(printed[1]);
  Events = events;
  Null = null;
  Printed = printed[0];
  Reader = std::thread([this] { Forward(); });
}

TWorkerChannel::~TWorkerChannel() {
  Close();
  if (Null >= 0)
    close(Null);
  if (Events != STDOUT_FILENO)
    close(Events);
}

void TWorkerChannel::Write(const nlohmann::json& event) {
  // Printed text may not be valid UTF-8: bad bytes are replaced, where the default handler would
  // throw.
  const std::string line =
      event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> guard(Lock);
  WriteAll(Events, line.data(), line.size());
}

void TWorkerChannel::Failed(const std::string& message) {
  Write({{"event", "result"}, {"status", "failed"}, {"message", message}});
}

void TWorkerChannel::Close() {
  if (!Reader.joinable())
    return;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // The pipe's last writers go: the reader meets its end once it has read
  // what is in it.
  dup2(Null, STDOUT_FILENO);
  if (StderrTaken)
    dup2(Null, STDERR_FILENO);
  // Set only after the pipe's writers are replaced, so a poll that then finds nothing means the
  // pipe is drained. A second call returns early, as the thread is no longer joinable.
  Ending = true;
  Reader.join();
  close(Printed);
  Printed = -1;
}

void TWorkerChannel::Forward() {
  using Clock = std::chrono::steady_clock;
  std::string pending;
  char buffer[4096];
  Clock::time_point deadline = Clock::time_point::max();
  for (;;) {
    if (Ending && deadline == Clock::time_point::max())
      deadline = Clock::now() + std::chrono::milliseconds(200);
    if (Clock::now() >= deadline)
      break; // something else still holds the pipe and writes on
    pollfd wait{Printed, POLLIN, 0};
    const int ready = poll(&wait, 1, 50);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      break;
    if (ready == 0) {
      if (Ending)
        break; // all read
      continue;
    }
    const ssize_t n = read(Printed, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    pending.append(buffer, size_t(n));
    for (;;) {
      const size_t end = pending.find('\n');
      if (end == std::string::npos && pending.size() < LineBound)
        break;
      // A newline at 5 cuts 5 characters and erases 6; with none within the bound, the piece is
      // cut there and nothing is skipped.
      const size_t cut = std::min(end, LineBound);
      Note(pending.substr(0, cut));
      pending.erase(0, cut == end ? cut + 1 : cut);
    }
  }
  if (!pending.empty())
    Note(pending);
}

void TWorkerChannel::Note(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  if (line.empty() || Forwarded > TotalBound)
    return;
  Forwarded += line.size();
  // The line that crosses the bound becomes the notice; later ones are dropped above, so it
  // appears once.
  if (Forwarded > TotalBound)
    line = "(what the worker printed beyond " + std::to_string(TotalBound / 1024) +
           " KB is left out)";
  Write({{"event", "log"}, {"level", "info"}, {"message", line}});
}

} // namespace kestro
