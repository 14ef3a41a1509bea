// A window killed in the middle of a batch, and started again: it offers
// the cut batch back, done rows stay done with their outputs untouched, the
// job that was running runs again from the start, and nothing is lost.
#include "QueueWindow.h"
#include "../engine/MediaReadBack.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

// "app|out|state|source;source;...": the parent's folders, where the child
// keeps its settings, outputs and queue.
const char* const ChildFolders = "KESTRO_TEST_WINDOW_CHILD";

std::string ReadFile(const QString& path) {
  std::ifstream in(path.toStdString(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

// The window of the test below, in a process of its own that the test
// kills: it converts the sources with the slow row, one at a time, and says
// on standard output when a row is done and when one has made progress.
TEST(WindowChild, ConvertsUntilKilled) {
  if (qEnvironmentVariableIsEmpty(ChildFolders))
    GTEST_SKIP() << "run by WindowJournal.AWindowKilledMidBatchOffersItBackAndLosesNothing";
  const QStringList parts = qEnvironmentVariable(ChildFolders).split('|');
  ASSERT_EQ(parts.size(), 4);
  qputenv("XDG_STATE_HOME", parts[2].toUtf8());
  TQuietDialogs dialogs;
  dialogs.Files = parts[3].split(';');
  TfrmMain win(dialogs, parts[0]);
  win.WorkerPath = KESTROCONVERT;
  win.txtOutput->setText(parts[1]);
  win.selFormat->setCurrentText("Slow (*.mp4)");
  win.selJobs->setCurrentText("1");
  win.show();
  std::set<int> done, running;
  QObject::connect(win.Jobs, &TJobTableModel::RowChanged, [&](int row) {
    const TRowFigures figures = Figures(win, row);
    if (figures.State == TJobState::Done && done.insert(row).second)
      std::cout << "done " << row << std::endl;
    if (figures.Percent > 0 && running.insert(row).second)
      std::cout << "progress " << row << std::endl;
  });
  win.btnOpenClick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !win.Adding(); }, 30000));
  win.btnConvertClick();
  QTest::qWait(120000); // killed long before
}

TEST_F(QueueWindow, AWindowKilledMidBatchOffersItBackAndLosesNothing) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  QStringList sources;
  for (const char* name : {"first", "second", "third"}) {
    sources << folder.path() + "/" + name + ".avi";
    ASSERT_TRUE(QFile::copy(MediaFile("small_176x144.avi"), sources.back()));
  }
  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(ChildFolders, App.path() + "|" + Out.path() + "|" +
                                       qEnvironmentVariable("XDG_STATE_HOME") + "|" +
                                       sources.join(';'));
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=WindowChild.ConvertsUntilKilled"});
  ASSERT_TRUE(child.waitForStarted(10000));
  // Killed once the first row is done and the second has begun.
  QString said;
  const bool cut = QTest::qWaitFor(
      [&] {
        child.waitForReadyRead(50);
        said += QString::fromUtf8(child.readAllStandardOutput());
        return said.contains("done 0\n") && said.contains("progress 1\n");
      },
      90000);
  child.kill(); // SIGKILL: nothing of the window's own ending runs
  ASSERT_TRUE(child.waitForFinished(10000));
  ASSERT_TRUE(cut) << said.toStdString();
  const QString first = Output("first (Slow).mp4");
  ASSERT_TRUE(QFileInfo::exists(first)) << first.toStdString();
  const QDateTime firstTime = QFileInfo(first).lastModified();
  const std::string firstBytes = ReadFile(first);

  // Started again: the cut batch is offered back (the dialogs say yes) and
  // runs what it left.
  Dialogs.Files.clear();
  Make();
  QSignalSpy finished(Win.get(), &TfrmMain::BatchFinished);
  ASSERT_TRUE(finished.wait(120000)) << "the batch brought back ended";
  ASSERT_EQ(Rows(), 3);
  for (int row = 0; row < 3; ++row)
    EXPECT_EQ(Status(row), "Done") << row << ": " << Cell(row, 1, Qt::ToolTipRole).toStdString();
  EXPECT_EQ(QFileInfo(first).lastModified(), firstTime) << "a done output is left as it was";
  EXPECT_EQ(ReadFile(first), firstBytes);
  std::set<std::string> names;
  for (const QString& name : QDir(Out.path()).entryList(QDir::Files)) {
    names.insert(name.toStdString());
    const TFileSummary summary = ReadBack(Output(name).toStdString());
    EXPECT_TRUE(summary.Opened && summary.First(AVMEDIA_TYPE_VIDEO)) << name.toStdString();
  }
  EXPECT_EQ(names.size(), 3u) << "one whole output a source, no partial one beside them";
  // The batch ended: the next start offers nothing.
  Make();
  // The window offers a cut batch from a zero timer set as it is made.
  ASSERT_TRUE(WaitForZeroTimers());
  EXPECT_EQ(Win->BatchState(), TfrmMain::TBatchState::Idle);
  EXPECT_EQ(Rows(), 0);
}
