// The worker's side of its channel to the runner. The events go as JSON
// lines on the descriptor that standard output was when the worker started,
// and on nothing else: what the worker's own code prints (frame hooks, codec
// libraries) on standard output and standard error is read here and goes to
// the job's log as "log" events, each line cut at a bound and no more than a
// bound in all, so that nothing printed can pass for an event.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace kestro {

class TWorkerChannel {
public:
  // Takes over standard output and standard error (standard error stays
  // where it was in sanitizer builds, whose reports must be seen). Where
  // that cannot be done the events go to standard output as they are.
  TWorkerChannel();
  ~TWorkerChannel(); // Close()
  TWorkerChannel(const TWorkerChannel&) = delete;
  TWorkerChannel& operator=(const TWorkerChannel&) = delete;

  // Any thread.
  void Write(const nlohmann::json& event);
  void Failed(const std::string& message);
  // Forwards what was printed so far (waiting 200 ms at most for it) and
  // stops reading; what is printed afterwards is dropped. The events still go.
  void Close();

  static constexpr size_t LineBound = 4000;        // bytes of one printed line
  static constexpr size_t TotalBound = 256 * 1024; // bytes printed, in all

private:
  void Forward();
  void Note(std::string line);
  std::mutex Lock;
  int Events = 1;  // where the events go
  int Printed = -1; // what standard output and error now write to, read here
  int Null = -1;    // they write here once the channel is closed
  bool StderrTaken = false;
  std::atomic<bool> Ending{false};
  size_t Forwarded = 0; // the reader's alone
  std::thread Reader;
};

} // namespace kestro
