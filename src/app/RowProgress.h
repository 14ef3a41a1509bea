// The text a Status cell keeps a running job's progress in.
#pragma once

#include "JobClock.h"

#include <QString>

// A Status cell's progress: "{|" percent, then "|" speed and "|" seconds
// left when known; TStatusDelegate draws it as a bar with those figures.
struct TRowProgress {
  int Percent = 0;
  double Speed = 0;        // 0: unknown
  double SecondsLeft = -1; // -1: unknown
  QString Text() const;
  // The bar's caption: "42%  2.5x  0:12 left".
  QString Caption() const;
  // False when `text` is not a progress text.
  static bool Parse(const QString& text, TRowProgress& progress);
};
