/*
 * Moves the window's settings between memory and the ini file. Load also records the file's path,
 * which Save writes to, so Load comes first. An empty format, an unset window size and an empty
 * column list are not written, so the file keeps its earlier values for them.
 */
#include "Settings.h"

#include "SettingsFile.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

void TSettings::Load(const QString& appFolder) {
  // The same reader as kestroconvert's: both programs see the same values.
  const kestro::TStoredSettings stored = kestro::ReadStoredSettings(appFolder.toStdString());
  FilePath = QString::fromStdString(stored.FilePath);
  Output = QString::fromStdString(stored.Output);
  SameFolder = stored.SameFolder;
  Format = QString::fromStdString(stored.Format);
  Jobs = stored.Jobs;
  MaxSize = QString::fromStdString(stored.MaxSize);
  Width = stored.Width;
  Height = stored.Height;
  Columns = QList<int>(stored.Columns.begin(), stored.Columns.end());
}

bool TSettings::Save() const {
  QDir().mkpath(QFileInfo(FilePath).absolutePath());
  QSettings ini(FilePath, QSettings::IniFormat);
  ini.setValue("Main/strOutput", Output);
  ini.setValue("Main/booSameFolder", SameFolder ? "1" : "0");
  if (!Format.isEmpty())
    ini.setValue("Main/strFormat", Format);
  ini.setValue("Main/intJobs", QString::number(Jobs));
  ini.setValue("Main/strMaxSize", MaxSize);
  if (Width > 0 && Height > 0) {
    ini.setValue("Main/intWidth", QString::number(Width));
    ini.setValue("Main/intHeight", QString::number(Height));
  }
  // The widths are stored as one string: 200, 80 and 120 become "200 80 120".
  QStringList columns;
  for (const int width : Columns)
    columns << QString::number(width);
  if (!columns.isEmpty())
    ini.setValue("Main/strColumns", columns.join(' '));
  // Values are flushed here, so that the status below reflects a failed write.
  ini.sync();
  return ini.status() == QSettings::NoError;
}
