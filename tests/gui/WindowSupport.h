// What the window tests share: dialogs that answer at once, and a user
// configuration folder of the test's own.
#pragma once

#include "Dialogs.h"
#include "FixtureMedia.h"
#include "MainWindow.h"

#include <QDir>
#include <QTemporaryDir>

namespace kestro::test {

// A generated test file's path.
inline QString Media(const char* name) { return QString::fromStdString(Fixtures::MediaPath(name)); }

// Every question answered yes; messages kept; the files to add given by the test.
class TQuietDialogs : public TDialogs {
public:
  void Message(QWidget*, const QString& text, const QString&, TIcon) override { Shown << text; }
  bool AskYesNo(QWidget*, const QString&, const QString&) override { return true; }
  QStringList OpenFiles(QWidget*, const QString&) override { return Files; }
  QString PickFolder(QWidget*, const QString&) override { return {}; }
  void OpenUrl(const QString&) override {}
  QStringList Files, Shown;
};

// XDG_CONFIG_HOME and XDG_STATE_HOME pointed at a folder of its own while it
// lives, so that the user's presets file, settings and queue stay out of the
// test.
class TConfigHome {
public:
  TConfigHome()
      : Saved(qgetenv("XDG_CONFIG_HOME")), Had(qEnvironmentVariableIsSet("XDG_CONFIG_HOME")),
        SavedState(qgetenv("XDG_STATE_HOME")) {
    qputenv("XDG_CONFIG_HOME", Folder.path().toUtf8());
    qputenv("XDG_STATE_HOME", (Folder.path() + "/state").toUtf8());
    QDir(Folder.path()).mkpath("KestroVideo");
  }
  ~TConfigHome() {
    if (Had)
      qputenv("XDG_CONFIG_HOME", Saved);
    else
      qunsetenv("XDG_CONFIG_HOME");
    qputenv("XDG_STATE_HOME", SavedState);
  }
  TConfigHome(const TConfigHome&) = delete;
  TConfigHome& operator=(const TConfigHome&) = delete;
  bool isValid() const { return Folder.isValid(); }
  QString path() const { return Folder.path(); }

private:
  QTemporaryDir Folder;
  QByteArray Saved;
  bool Had;
  QByteArray SavedState;
};

// A row's state and figures, as the list's roles give them.
struct TRowFigures {
  kestro::TJobState State = kestro::TJobState::Ready;
  int Percent = -1; // -1: not running
  double Speed = 0, SecondsLeft = -1;
};
inline TRowFigures Figures(const TfrmMain& window, int row) {
  const QModelIndex cell = window.Jobs->index(row, TJobTableModel::ColStatus);
  TRowFigures figures;
  figures.State = kestro::TJobState(cell.data(TJobTableModel::StateRole).toInt());
  if (figures.State == kestro::TJobState::Running)
    figures.Percent = int(cell.data(TJobTableModel::ShareRole).toDouble() * 100);
  figures.Speed = cell.data(TJobTableModel::SpeedRole).toDouble();
  figures.SecondsLeft = cell.data(TJobTableModel::SecondsLeftRole).toDouble();
  return figures;
}

} // namespace kestro::test
