/*
 * Joins percent, speed and time left into one caption; speeds below 10 keep one decimal, unknown
 * values are dropped.
 */
#include "RowProgress.h"

QString TRowProgress::Caption() const {
  QString caption = QString::number(Percent) + "%";
  if (Speed > 0)
    caption += "  " + QString::number(Speed, 'f', Speed < 10 ? 1 : 0) + "x";
  if (SecondsLeft >= 0)
    caption += "  " + QString::fromStdString(kestro::ClockText(SecondsLeft)) + " left";
  return caption;
}
