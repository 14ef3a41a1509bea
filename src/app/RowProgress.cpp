#include "RowProgress.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

QString TRowProgress::Text() const {
  QString text = "{|" + QString::number(Percent);
  if (Speed > 0)
    text += "|" + QString::number(Speed, 'f', 2) + "|" + QString::number(std::llround(SecondsLeft));
  return text;
}

QString TRowProgress::Caption() const {
  QString caption = QString::number(Percent) + "%";
  if (Speed > 0)
    caption += "  " + QString::number(Speed, 'f', Speed < 10 ? 1 : 0) + "x";
  if (SecondsLeft >= 0)
    caption += "  " + QString::fromStdString(kestro::ClockText(SecondsLeft)) + " left";
  return caption;
}

bool TRowProgress::Parse(const QString& text, TRowProgress& progress) {
  if (!text.startsWith("{|"))
    return false;
  const QStringList parts = text.mid(2).split('|');
  bool ok = false;
  progress = TRowProgress();
  progress.Percent = parts[0].toInt(&ok);
  if (!ok)
    return false;
  if (parts.size() >= 3) {
    progress.Speed = parts[1].toDouble();
    progress.SecondsLeft = parts[2].toDouble();
  }
  return true;
}
