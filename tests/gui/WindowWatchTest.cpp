// "Watch a Folder...": the files that arrive in the folder join the list
// and convert, each once even across a new watch of the same folder, and
// "Stop Watching" (or Stop) ends the watch.
#include "WindowWatch.h"
#include "FixtureMedia.h"
#include "WindowSupport.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace kestro;
using namespace kestro::test;

namespace {

// Dialogs whose folder is the test's to choose.
class TWatchDialogs : public TQuietDialogs {
public:
  QString PickFolder(QWidget*, const QString&) override { return Folder; }
  QString Folder;
};

class WindowWatch : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(App.isValid() && Config.isValid() && In.isValid() && Out.isValid());
    Win = std::make_unique<TfrmMain>(Dialogs, App.path());
    Win->WorkerPath = KESTROCONVERT;
    Win->txtOutput->setText(Out.path());
    Win->selFormat->setCurrentText("MP3 audio (*.mp3)");
    ASSERT_EQ(Win->selFormat->currentText(), "MP3 audio (*.mp3)");
    Win->Watch->Settle = std::chrono::milliseconds(300);
    Dialogs.Folder = In.path();
  }
  void TearDown() override { Win.reset(); }
  // A fixture copied in whole under a hidden name, then put in place.
  void Drop(const char* fixture, const QString& name) {
    const QString hidden = In.path() + "/." + name + ".part";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(Fixtures::MediaPath(fixture)), hidden));
    ASSERT_TRUE(QFile::rename(hidden, In.path() + "/" + name));
  }
  // Whether the window's watch looks at the folder once more and finds
  // nothing still to come, within `ms`.
  bool CaughtUp(int ms = 30000) {
    QSignalSpy looked(Win->Watch, &TWindowWatch::CaughtUp);
    return looked.wait(ms);
  }
  int DoneRows() {
    int done = 0;
    for (int row = 0; row < Win->Jobs->rowCount(); ++row)
      done += Win->Jobs->State(row) == TJobState::Done;
    return done;
  }

  QTemporaryDir App, In, Out;
  TConfigHome Config;
  TWatchDialogs Dialogs;
  std::unique_ptr<TfrmMain> Win;
};

} // namespace

TEST_F(WindowWatch, ArrivingFilesJoinTheListAndConvertOnceEach) {
  Win->btnWatchClick();
  ASSERT_TRUE(Win->Watch->Watching());
  EXPECT_EQ(Win->btnWatch->text(), "Stop Watching");
  EXPECT_TRUE(Win->lblWatch->text().contains(In.path()));
  // A watch of the same folder beside the window's, started with it and so
  // looking at the folder when it does: what the window's would have taken
  // had it gone on, this one takes at the same look.
  TWindowWatch beside(
      [](const std::string& path, const std::string&, const TWatchJournal&) {
        return QFileInfo(QString::fromStdString(path)).fileName().startsWith('.');
      },
      nullptr);
  beside.Settle = Win->Watch->Settle;
  beside.Start(In.path());

  Drop("song.mp3", "first.mp3");
  ASSERT_TRUE(QTest::qWaitFor([&] { return DoneRows() == 1; }, 60000));
  Drop("tone.wav", "second.wav"); // after the first batch: a batch of its own
  ASSERT_TRUE(QTest::qWaitFor([&] { return DoneRows() == 2; }, 60000));
  EXPECT_EQ(Win->Jobs->rowCount(), 2);
  EXPECT_TRUE(QFile::exists(Out.path() + "/first (MP3 audio).mp3"));
  EXPECT_TRUE(QFile::exists(Out.path() + "/second (MP3 audio).mp3"));

  // Stopped, a file that arrives is left alone.
  Win->btnWatchClick();
  EXPECT_FALSE(Win->Watch->Watching());
  EXPECT_EQ(Win->btnWatch->text(), "Watch a Folder...");
  QSignalSpy arrived(Win->Watch, &TWindowWatch::Arrived);
  // Until the watch beside has taken it, and looked once more.
  bool besideTook = false;
  int looksSince = 0; // the first is the look that took it
  QObject::connect(&beside, &TWindowWatch::Arrived, &beside, [&](const QString& path) {
    besideTook = besideTook || QFileInfo(path).fileName() == "third.mp3";
  });
  QObject::connect(&beside, &TWindowWatch::CaughtUp, &beside, [&] { looksSince += besideTook; });
  Drop("song.mp3", "third.mp3");
  ASSERT_TRUE(QTest::qWaitFor([&] { return looksSince >= 2; }, 30000));
  EXPECT_TRUE(arrived.isEmpty());
  EXPECT_EQ(Win->Jobs->rowCount(), 2);
  beside.Stop();

  // Watched again: only what was not converted joins the list.
  Win->btnWatchClick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return DoneRows() == 3; }, 60000));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return Win->BatchState() == TfrmMain::TBatchState::Idle; }, 30000));
  ASSERT_TRUE(CaughtUp());
  EXPECT_EQ(Win->Jobs->rowCount(), 3);
  ASSERT_EQ(arrived.size(), 1);
  EXPECT_EQ(QFileInfo(arrived[0].at(0).toString()).fileName(), "third.mp3");
  EXPECT_EQ(QDir(Out.path()).entryList(QDir::Files).size(), 3);
}

// A watch stopped while its file converts: the job ends after the watch
// did, and a new watch of the folder knows the file was converted.
TEST_F(WindowWatch, AJobThatEndsAfterTheWatchStoppedIsKept) {
  Win->btnWatchClick();
  Drop("song.mp3", "late.mp3");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Win->Jobs->rowCount() == 1; }, 60000));
  Win->btnWatchClick(); // stopped at once, the job still running
  EXPECT_FALSE(Win->Watch->Watching());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return DoneRows() == 1 && Win->BatchState() == TfrmMain::TBatchState::Idle; }, 60000));
  QSignalSpy arrived(Win->Watch, &TWindowWatch::Arrived);
  Win->btnWatchClick();
  ASSERT_TRUE(Win->Watch->Watching());
  ASSERT_TRUE(CaughtUp()); // late.mp3 seen again by the new watch
  EXPECT_TRUE(arrived.isEmpty()) << "late.mp3 was given again";
  EXPECT_EQ(Win->Jobs->rowCount(), 1) << "late.mp3 was given again";
}
