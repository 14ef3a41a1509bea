/*
 * Averages a job's speed over all the time since its first report, works out the seconds left from
 * that, and formats seconds as clock text.
 */
#include "JobClock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestro {

void TJobClock::Sample(int64_t nowMs, int64_t currentMs) {
  if (FirstWall < 0) {
    FirstWall = nowMs;
    FirstMedia = currentMs;
  }
  LastWall = nowMs;
  LastMedia = currentMs;
}

double TJobClock::Speed() const {
  // Under a quarter second apart the figure jumps about too much to show.
  if (FirstWall < 0 || LastWall - FirstWall < 250 || LastMedia <= FirstMedia)
    return 0;
  // Milliseconds over milliseconds: 30000 of media in 10000 of wall time is 3.0.
  return double(LastMedia - FirstMedia) / double(LastWall - FirstWall);
}

double TJobClock::SecondsLeft(int64_t totalMs) const {
  const double speed = Speed();
  if (speed <= 0 || totalMs <= 0)
    return -1;
  return double(std::max<int64_t>(0, totalMs - LastMedia)) / speed / 1000.0;
}

std::string ClockText(double seconds) {
  const long long s = std::llround(std::max(0.0, seconds));
  char text[48];
  // Rounding came first, so 3599.6 is 3600 here and shows as "1:00:00", not "60:00".
  if (s < 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

} // namespace kestro
