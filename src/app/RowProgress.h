// The caption a running row's bar shows.
#pragma once

#include "JobClock.h"

#include <QString>

struct TRowProgress {
  int Percent = 0;
  double Speed = 0;        // 0: unknown
  double SecondsLeft = -1; // -1: unknown
  // "42%  2.5x  0:12 left".
  QString Caption() const;
};
