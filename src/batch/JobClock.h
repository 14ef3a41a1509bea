// A running job's speed and time left, from its progress reports, and the
// clock text every front end shows them in.
#pragma once

#include <cstdint>
#include <string>

namespace kestro {

// The speed of one job, as a multiple of real time, measured from its first
// report on, so that time spent waiting for its turn does not count.
class TJobClock {
public:
  // `nowMs`: wall time; `currentMs`: the media time converted so far.
  void Sample(int64_t nowMs, int64_t currentMs);
  double Speed() const; // 0 until two reports some time apart
  // Seconds until `totalMs` at the present speed; -1 when unknown.
  double SecondsLeft(int64_t totalMs) const;

private:
  int64_t FirstWall = -1, LastWall = -1;
  int64_t FirstMedia = 0, LastMedia = 0;
};

// "0:07", "12:30", "1:02:03".
std::string ClockText(double seconds);

} // namespace kestro
