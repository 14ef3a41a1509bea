// Jobs at once, the "Max size" field, each row's speed and time left, the
// batch's own bar, and these choices kept between runs.
#include "JobsAtOnce.h"
#include "ProcessRunner.h"
#include "QueueWindow.h"
#include "RowProgress.h"
#include "StatusDelegate.h"

#include <QComboBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSettings>
#include <QSignalSpy>
#include <QThread>

using namespace kestro;
using namespace kestro::test;

// The second number is the machine's core count, 0 when it is unknown. A choice of 12 on 4 cores
// comes back as 4, and a choice of 2 on unknown cores as 1, so that an explicit choice is not
// mistaken for the 0 of "Automatic".
TEST(JobsAtOnce, AutomaticIsTheBatchsAndAChoiceStaysWithinTheCores) {
  struct Case {
    int Choice, Cores, Expected;
  } cases[] = {
      {0, 8, 0},             // automatic: the batch gives each job its share of the cores
      {0, 0, 0}, {3, 8, 3},  // the user's number...
      {1, 8, 1}, {12, 4, 4}, // ...within the cores
      {2, 0, 1},             // the cores unknown: never none
  };
  for (const Case& c : cases)
    EXPECT_EQ(JobsAtOnce(c.Choice, c.Cores), c.Expected) << c.Choice << " " << c.Cores;
}

TEST(RowProgress, SpeedAndTimeLeftFromTheReports) {
  TJobClock clock;
  EXPECT_EQ(clock.Speed(), 0);
  // Both numbers are milliseconds: the time of the report, then the position in the media. This
  // report is the starting point, so speed is measured from 10000 and 2000 and not from zero.
  clock.Sample(10000, 2000); // its first report: the job may have waited for its turn
  clock.Sample(10100, 2500);
  EXPECT_EQ(clock.Speed(), 0) << "too short a time to tell";
  EXPECT_EQ(clock.SecondsLeft(10000), -1);
  // Since the first report 6000 - 2000 = 4000 ms of media took 11000 - 10000 = 1000 ms, a speed of
  // 4. Of a length of 10000 ms there are 4000 ms to go, and at that speed they take the one second
  // expected below.
  clock.Sample(11000, 6000); // 4 s of media in 1 s
  EXPECT_DOUBLE_EQ(clock.Speed(), 4.0);
  EXPECT_DOUBLE_EQ(clock.SecondsLeft(10000), 1.0);
  EXPECT_EQ(clock.SecondsLeft(0), -1) << "an unknown length";

  // Seconds are rounded before they are split: 59.6 becomes 60 and reads "1:00", not "0:60". Hours
  // show once there are some, as in 3723 = 3600 + 2 * 60 + 3.
  struct Case {
    double Seconds;
    const char* Text;
  } clocks[] = {{0, "0:00"}, {7.4, "0:07"}, {59.6, "1:00"}, {750, "12:30"}, {3723, "1:02:03"}};
  for (const Case& c : clocks)
    EXPECT_EQ(ClockText(c.Seconds), c.Text);

  // The bar's caption.
  EXPECT_EQ((TRowProgress{42, 2.5, 12}.Caption()), "42%  2.5x  0:12 left");
  // With speed and time left at their defaults the caption leaves both parts out.
  EXPECT_EQ(TRowProgress{7}.Caption(), "7%");
}

TEST_F(QueueWindow, TwoJobsRunAtOnceWithSpeedAndTimeLeft) {
  if (QThread::idealThreadCount() < 2)
    GTEST_SKIP() << "one core: \"Jobs at once\" offers 1 only";
  Make(SlowRow);
  // "Automatic", "1", "2": two keys down picks 2.
  Win->selJobs->setFocus();
  QTest::keyClick(Win->selJobs, Qt::Key_Down);
  QTest::keyClick(Win->selJobs, Qt::Key_Down);
  ASSERT_EQ(Win->selJobs->currentText(), "2");
  ASSERT_TRUE(Add(
      {MediaFile("clip.avi"), MediaFile("small_176x144.avi"), MediaFile("cif_352x288.avi")}, 3));
  QSignalSpy finished(Win.get(), &TfrmMain::BatchFinished);
  QTest::mouseClick(Win->btnConvert, Qt::LeftButton);
  ASSERT_TRUE(Win->InWorkers()) << "the jobs run in workers";

  // Both first jobs have a worker and show their speed and time left, while
  // the third waits for its turn.
  TRowFigures first, second;
  // One call of the lambda reads both rows, so success means that both were running at the same
  // moment. The checks on the time left use these copies, as the rows go on changing.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        first = Figures(*Win, 0);
        second = Figures(*Win, 1);
        return first.Percent >= 0 && first.Speed > 0 && second.Percent >= 0 && second.Speed > 0;
      },
      30000))
      << Status(0).toStdString() << " / " << Status(1).toStdString();
  EXPECT_GT(Win->Session->WorkerPid(0), 0);
  EXPECT_GT(Win->Session->WorkerPid(1), 0);
  // -1 stands for no worker: with two jobs at once the third row must not have one yet.
  EXPECT_EQ(Win->Session->WorkerPid(2), -1);
  EXPECT_EQ(Status(2), "Ready");
  EXPECT_GE(first.SecondsLeft, 0);
  EXPECT_GE(second.SecondsLeft, 0);
  EXPECT_TRUE(Win->lblTotal->text().startsWith("0 of 3 files done, "))
      << Win->lblTotal->text().toStdString();
  EXPECT_TRUE(Win->lblTotal->text().endsWith(" left")) << Win->lblTotal->text().toStdString();

  ASSERT_TRUE(finished.wait(120000));
  for (int row = 0; row < 3; ++row)
    EXPECT_EQ(Status(row), "Done") << row;
  // Once the batch is over the text ends at the count, with no time left after it.
  EXPECT_EQ(Win->lblTotal->text(), "3 of 3 files done");
  EXPECT_EQ(Win->barTotal->value(), 100);
}

TEST_F(QueueWindow, MaxSizeKeepsAVideoOutputWithinItAndRefusesWhatIsNotASize) {
  Make("MP4 H.264 + AAC (*.mp4)");
  ASSERT_TRUE(Add({MediaFile("size_busy_4s.mkv")}, 1));
  QTest::keyClicks(Win->txtMaxSize, "150 kilo");
  QTest::mouseClick(Win->btnConvert, Qt::LeftButton);
  EXPECT_EQ(Dialogs.Shown, QStringList{"\"150 kilo\" is not a size (e.g. 8M, 500K, 1.5G)."});
  EXPECT_EQ(Win->btnConvert->text(), "Convert!") << "nothing started";

  // keyClicks types into the text already there, so the refused size has to go first.
  Win->txtMaxSize->clear();
  QTest::keyClicks(Win->txtMaxSize, "150K");
  QSignalSpy finished(Win.get(), &TfrmMain::BatchFinished);
  QTest::mouseClick(Win->btnConvert, Qt::LeftButton);
  ASSERT_TRUE(finished.wait(120000));
  ASSERT_EQ(Status(0), "Done")
      << Win->Jobs->index(0, 1).data(Qt::ToolTipRole).toString().toStdString();
  const QFileInfo fitted(Output("size_busy_4s (MP4 H.264 + AAC).mp4"));
  ASSERT_TRUE(fitted.exists());
  // K counts as 1000 bytes here: a file of 152000 bytes would fail, though it is below 150 * 1024
  // = 153600.
  EXPECT_LE(fitted.size(), 150000);
  EXPECT_GT(fitted.size(), 100000) << "the limit is used, not undershot by far";

  // An audio row keeps its own sizes: the field is for video rows.
  Win->selFormat->setCurrentText("FLAC audio (*.flac)");
  EXPECT_FALSE(Win->txtMaxSize->isEnabled());
  Win->selFormat->setCurrentText("3GPP 176*144 (*.3gp)");
  EXPECT_TRUE(Win->txtMaxSize->isEnabled());
}

TEST_F(QueueWindow, ChoicesAndTheWindowsSizeSurviveARestart) {
  Make("WebM VP9 + Opus (*.webm)");
  EXPECT_EQ(Win->selJobs->currentText(), "Automatic") << "a new user's choice";
  EXPECT_TRUE(Win->txtMaxSize->text().isEmpty());
  EXPECT_LE(Win->minimumWidth(), 640);
  EXPECT_GE(Win->minimumWidth(), 400);
  Win->selJobs->setCurrentIndex(1);
  QTest::keyClicks(Win->txtMaxSize, "8M");
  Win->resize(1000, 700);
  Win->lvFiles->header()->resizeSection(0, 250);
  Win->lvFiles->header()->resizeSection(1, 300);
  // Closing stores the choices, so it has to come before the ini file is read and before the next
  // window loads it.
  Win->close();
  EXPECT_EQ(QSettings(App.path() + "/conf.ini", QSettings::IniFormat).value("Main/intJobs"), "1");

  // No format is passed: Make would select it and hide whether the stored one was loaded.
  Make();
  EXPECT_EQ(Win->selFormat->currentText(), "WebM VP9 + Opus (*.webm)");
  EXPECT_EQ(Win->selJobs->currentText(), "1");
  EXPECT_EQ(Win->txtMaxSize->text(), "8M");
  EXPECT_EQ(Win->size(), QSize(1000, 700));
  EXPECT_EQ(Win->lvFiles->header()->sectionSize(0), 250);
  EXPECT_EQ(Win->lvFiles->header()->sectionSize(1), 300);
}
