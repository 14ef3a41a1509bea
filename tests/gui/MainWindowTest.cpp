/*
 * Drives the main window through adding, converting, stopping and closing, and checks the rows,
 * the caption and the files written. The fixture builds a window on a temporary settings folder
 * and hands it scripted dialogs, so a test sets the answers first and reads afterwards what was
 * asked. Adding and converting go on after the click returns, which is why the helpers keep the
 * event loop running until the window reports that it is finished. Stalling pipes stand in for
 * slow sources where a job must be caught in the middle. Finished outputs are opened again to
 * check their streams.
 */
#include "FixtureMedia.h"
#include "FixturePipe.h"
#include "MainWindow.h"
#include "StatusDelegate.h"
#include "WindowSupport.h"
#include "../engine/MediaReadBack.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>


#include <fstream>
#include <thread>

using namespace kestro;
using namespace kestro::test;

namespace {

// Answers every dialog as the test says and remembers what was shown.
class TScriptedDialogs : public TDialogs {
public:
  // Title and text are kept as one string, so a test compares both at once, as in "Information:
  // Please choose a file."
  void Message(QWidget*, const QString& text, const QString& title, TIcon) override {
    Messages << title + ": " + text;
  }
  // The answer is "no" unless a test sets Answer beforehand; the question is kept either way, so
  // tests can count how often it was asked.
  bool AskYesNo(QWidget*, const QString& text, const QString&) override {
    Questions << text;
    return Answer;
  }
  QStringList OpenFiles(QWidget*, const QString& filter) override {
    Filters << filter;
    return Files;
  }
  QString PickFolder(QWidget*, const QString&) override { return Folder; }
  void OpenUrl(const QString& url) override { Urls << url; }

  QStringList Files;
  QString Folder;
  bool Answer = false;
  QStringList Messages, Questions, Filters, Urls;
};

// Runs the event loop until `condition` holds or `ms` pass.
bool WaitFor(const std::function<bool()>& condition, int ms) {
  // The condition is tested before the time, so it is tried at least once, even with `ms` at 0.
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > ms)
      return false;
    // Work finished on other threads reaches the window through its event loop; sleeping alone
    // would leave the condition unchanged. The short sleep after it keeps the wait from using a
    // whole core.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// Ends inside [Main] with a line break, so a test can append further keys of that section.
const QString ClassicChoice = "[Main]\nstrFormat=3GPP 176*144 (*.3gp)\n";

class Window : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(App.isValid());
    // These tests convert with the 3GPP row, chosen as a returning user has it.
    Make(ClassicChoice);
  }
  // An empty `ini` leaves conf.ini as it is, which lets a test open a second window on what the
  // first one stored. Any other text replaces the whole file.
  void Make(const QString& ini = QString()) {
    Win.reset();
    if (!ini.isEmpty()) {
      // The inner block closes the stream, so the text is on disk before the window below reads
      // it.
      std::ofstream out((App.path() + "/conf.ini").toStdString());
      out << ini.toStdString();
    }
    Win = std::make_unique<TfrmMain>(Dialogs, App.path());
    // Set after the settings are loaded, so it overrides the stored folder. "videos" does not
    // exist yet: the first conversion has to create it.
    Win->txtOutput->setText(Out.path() + "/videos");
  }
  QString Status(int row) { return Win->Jobs->index(row, 1).data().toString(); }
  QString Caption() { return Win->windowTitle(); }
  void Add(const QStringList& files) {
    Dialogs.Files = files;
    Win->btnOpenClick();
    // The files are read off the window's thread.
    ASSERT_TRUE(WaitFor([&] { return !Win->Adding(); }, 30000));
  }
  // Presses "Convert!" and waits for the batch to end.
  bool ConvertAndWait() {
    // The spy is in place before the click, so an early end of the batch is not missed.
    QSignalSpy finished(Win.get(), &TfrmMain::BatchFinished);
    Win->btnConvertClick();
    // The button reads "Stop" while a batch runs. If it does not, nothing was started, and waiting
    // for the signal would just use up the 60 seconds.
    if (Win->btnConvert->text() != "Stop")
      return false;
    return finished.wait(60000);
  }
  QTemporaryDir App, Out;
  TScriptedDialogs Dialogs;
  // Declared last and so destroyed first, while the dialogs it refers to and the folders it uses
  // still exist.
  std::unique_ptr<TfrmMain> Win;
};

} // namespace

TEST_F(Window, StartsIdleWithThePresetAndSettings) {
  EXPECT_EQ(Caption(), "Kestro Video");
  EXPECT_EQ(Win->selFormat->currentText(), "3GPP 176*144 (*.3gp)");
  EXPECT_EQ(Win->btnConvert->text(), "Convert!");
  // With an empty list the click gives a message and starts nothing.
  Win->btnConvertClick();
  EXPECT_EQ(Dialogs.Messages, QStringList{"Information: Please choose a file."});
  EXPECT_EQ(Win->btnConvert->text(), "Convert!");
}

TEST_F(Window, AddedFilesAreListedReady) {
  Add({Media("clip.avi"), Media("garbage.avi"), Media("song.mp3")});
  ASSERT_EQ(Win->Jobs->rowCount(), 3) << "a file the libraries cannot read is listed";
  EXPECT_EQ(Win->Jobs->index(0, 0).data().toString(), "clip.avi");
  EXPECT_EQ(Status(0), "Ready");
  EXPECT_EQ(Win->Jobs->index(0, 2).data().toString(),
            QFileInfo(Media("clip.avi")).absolutePath() + "/");
  EXPECT_EQ(Status(1), "Failed");
  EXPECT_TRUE(Win->Jobs->index(1, 1).data(Qt::ToolTipRole).toString().startsWith(Media("garbage.avi") + ": "))
      << Win->Jobs->index(1, 1).data(Qt::ToolTipRole).toString().toStdString();
  EXPECT_EQ(Status(2), "Ready");
  EXPECT_EQ(Caption(), "Kestro Video [Ready]");
  EXPECT_TRUE(Dialogs.Filters.value(0).contains("*.mp4"));
  EXPECT_TRUE(Dialogs.Filters.value(0).contains("*.flac"));
  EXPECT_TRUE(Dialogs.Filters.value(0).contains("All Files (*)"));
  // Before converting, more files are appended.
  Add({Media("small_176x144.avi")});
  EXPECT_EQ(Win->Jobs->rowCount(), 4);
}

TEST_F(Window, ConvertingTwiceNamesTheSecondOutputUniquely) {
  Add({Media("clip.avi")});
  ASSERT_TRUE(ConvertAndWait());
  EXPECT_EQ(Status(0), "Done");
  EXPECT_EQ(Caption(), "Kestro Video [Done]");
  EXPECT_TRUE(QDir(Out.path() + "/videos").exists()) << "the missing folder is created";

  Dialogs.Answer = true;
  ASSERT_TRUE(ConvertAndWait());
  // One question after two conversions: the first run had nothing to ask about.
  ASSERT_EQ(Dialogs.Questions.size(), 1);
  EXPECT_EQ(Dialogs.Questions[0], "File(s) from the list was already converted to this format\r\n"
                                  "3GPP 176*144 (*.3gp)\r\nDo you wish to convert agin?");
  // The row's "176*144" becomes "176x144" in file names, and the second run adds "[1]" instead of
  // overwriting the first output.
  for (const char* name : {"clip (3GPP 176x144).3gp", "clip (3GPP 176x144 [1]).3gp"}) {
    const TFileSummary out = ReadBack((Out.path() + "/videos/" + name).toStdString());
    ASSERT_TRUE(out.Opened) << name;
    const TStreamSummary* video = out.First(AVMEDIA_TYPE_VIDEO);
    const TStreamSummary* audio = out.First(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio) << name;
    EXPECT_EQ(video->Codec, "h263");
    EXPECT_EQ(video->Width, 176);
    EXPECT_EQ(audio->Codec, "amr_nb");
    EXPECT_EQ(audio->SampleRate, 8000);
  }
}

TEST_F(Window, NoAnswerToConvertAgainLeavesEverything) {
  Add({Media("small_176x144.avi")});
  ASSERT_TRUE(ConvertAndWait());
  // Taken before the click, because a second conversion would show up as an additional "[1]" file.
  const QStringList before = QDir(Out.path() + "/videos").entryList(QDir::Files);
  Dialogs.Answer = false;
  Win->btnConvertClick();
  EXPECT_EQ(Dialogs.Questions.size(), 1);
  EXPECT_EQ(Win->btnConvert->text(), "Convert!");
  EXPECT_EQ(Status(0), "Done");
  EXPECT_EQ(QDir(Out.path() + "/videos").entryList(QDir::Files), before);
  // After a finished batch, "Add..." starts a new list.
  Add({Media("clip.avi")});
  // One row and not two: the finished row is gone.
  ASSERT_EQ(Win->Jobs->rowCount(), 1);
  EXPECT_EQ(Win->Jobs->index(0, 0).data().toString(), "clip.avi");
}

TEST_F(Window, AudioOnlyByExtensionWithoutRegardToCase) {
  Add({Media("song.mp3"), Media("clip.MP3")});
  QSignalSpy finished(Win.get(), &TfrmMain::BatchFinished);
  Win->btnConvertClick();
  ASSERT_TRUE(finished.wait(60000));
  for (const char* name : {"song (3GPP 176x144).3gp", "clip (3GPP 176x144).3gp"}) {
    SCOPED_TRACE(name);
    const TFileSummary song = ReadBack((Out.path() + "/videos/" + name).toStdString());
    ASSERT_EQ(song.Streams.size(), 1u) << "sound alone";
    EXPECT_EQ(song.Streams[0].Codec, "amr_nb");
  }
}

TEST_F(Window, SameFolderSettingWritesBesideTheSource) {
  QTemporaryDir sources;
  const QString copy = sources.path() + "/clip.avi";
  // Works on a copy, since the output lands in the source's folder and must not end up among the
  // fixtures.
  ASSERT_TRUE(QFile::copy(Media("clip.avi"), copy));
  // The stored folder must lose against booSameFolder: the output is expected beside the source,
  // although both strOutput and the output field name another place.
  Make(ClassicChoice + "strOutput=/somewhere/else\nbooSameFolder=1\n");
  EXPECT_TRUE(Win->chkSameFolder->isChecked());
  EXPECT_FALSE(Win->txtOutput->isEnabled());
  EXPECT_FALSE(Win->btnFolderChange->isEnabled());
  EXPECT_FALSE(Win->btnBrowse->isEnabled());
  Add({copy});
  ASSERT_TRUE(ConvertAndWait());
  EXPECT_TRUE(QFileInfo::exists(sources.path() + "/clip (3GPP 176x144).3gp"));
}

TEST_F(Window, SettingsSurviveTheWindow) {
  Win->txtOutput->setText(Out.path() + "/kept");
  Win->close();
  Make();
  // Make() sets its own folder after loading; read what was loaded instead.
  EXPECT_EQ(Win->Settings.Output, Out.path() + "/kept");
  EXPECT_FALSE(Win->Settings.SameFolder);
}

TEST_F(Window, ABrokenFileFailsWhileTheOthersFinish) {
  Add({Media("no_streams.ffmeta"), Media("small_176x144.avi")});
  ASSERT_EQ(Win->Jobs->rowCount(), 2);
  ASSERT_TRUE(ConvertAndWait());
  EXPECT_EQ(Status(0), "Failed");
  EXPECT_FALSE(Win->Jobs->index(0, 1).data(Qt::ToolTipRole).toString().isEmpty());
  EXPECT_EQ(Status(1), "Done");
  EXPECT_TRUE(QFileInfo::exists(Out.path() + "/videos/small_176x144 (3GPP 176x144).3gp"));
}

TEST_F(Window, StopKeepsDoneRowsAndCancelsTheRest) {
  // The pipe is read once, by its job: 40 % of the file, then a stall.
  TPipeSource slow((Out.path() + "/slow.avi").toStdString(), "clip.avi", 1, 0.4);
  // This output is named after "slow", so the "clip" file looked for at the end could come from
  // the last row alone.
  const QString pipe = QString::fromStdString(slow.Path);
  Win->selJobs->setCurrentText("1"); // the stalled job holds the last one back
  Add({Media("small_176x144.avi"), pipe, Media("clip.avi")});
  ASSERT_EQ(Win->Jobs->rowCount(), 3);
  QSignalSpy finished(Win.get(), &TfrmMain::BatchFinished);
  Win->btnConvertClick();
  EXPECT_EQ(Caption(), "Kestro Video [Converting...]");
  EXPECT_FALSE(Win->btnOpen->isEnabled());
  // Stopping before this point could cancel the first row too, and the test needs one done row to
  // see it kept.
  ASSERT_TRUE(WaitFor([&] { return Status(0) == "Done"; }, 30000));
  Win->btnConvertClick(); // "Stop"
  // The job is blocked on a writer that stalls: the stop must get through.
  QElapsedTimer stopping;
  stopping.start();
  // The wait allows more than the limit checked next: a stop of 3 seconds still ends the batch
  // here and then fails with its measured time.
  ASSERT_TRUE(finished.wait(5000));
  EXPECT_LT(stopping.elapsed(), 1000);
  EXPECT_EQ(Status(0), "Done");
  EXPECT_EQ(Status(1), "Canceled");
  EXPECT_EQ(Status(2), "Canceled");
  EXPECT_EQ(Caption(), "Kestro Video [Job Canceled]");
  EXPECT_EQ(Win->btnConvert->text(), "Convert!");
  EXPECT_TRUE(Win->btnOpen->isEnabled());
  EXPECT_FALSE(QFileInfo::exists(Out.path() + "/videos/clip (3GPP 176x144).3gp"))
      << "the job that never ran leaves no empty output";
}

TEST_F(Window, ClosingEndsAJobBlockedOnAStalledSource) {
  TPipeSource slow((Out.path() + "/slow.avi").toStdString(), "clip.avi", 1, 0.4);
  Add({QString::fromStdString(slow.Path)});
  ASSERT_EQ(Win->Jobs->rowCount(), 1);
  Win->btnConvertClick();
  // Until the job has written what came before the stall.
  const QString running = Out.path() + "/videos/slow (3GPP 176x144).3gp";
  // A new QFileInfo at each try reads the size afresh; a file that does not exist yet counts as 0.
  ASSERT_TRUE(WaitFor([&] { return QFileInfo(running).size() > 0; }, 30000));
  ASSERT_TRUE(slow.WaitHeld());
  QElapsedTimer closing;
  // The time covers both the close and the destruction, as the wait for the jobs may fall in
  // either.
  closing.start();
  Win->close();
  Win.reset(); // the component waits for its jobs
  EXPECT_LT(closing.elapsed(), 1000);
  // Read after the window is gone, when no job can still be writing the file.
  EXPECT_TRUE(ReadBack(running.toStdString()).Opened) << "the stopped output keeps its trailer";
}

// Not a check: with KESTRO_SCREENSHOT set, saves the window mid-conversion
// of the long file named by KESTRO_SCREENSHOT_SOURCE.
TEST_F(Window, ScreenshotMidConversion) {
  const QString target = qEnvironmentVariable("KESTRO_SCREENSHOT");
  const QString source = qEnvironmentVariable("KESTRO_SCREENSHOT_SOURCE");
  if (target.isEmpty() || source.isEmpty())
    GTEST_SKIP() << "set KESTRO_SCREENSHOT (a .png path) and KESTRO_SCREENSHOT_SOURCE";
  Add({Media("small_176x144.avi"), Media("sar43.avi"), source, Media("clip.avi"),
       Media("song.mp3")});
  Win->show();
  QSignalSpy finished(Win.get(), &TfrmMain::BatchFinished);
  Win->btnConvertClick();
  // Row 2 is `source`, the third file added above; the order of that list matters here.
  ASSERT_TRUE(WaitFor([&] { return Figures(*Win, 2).Percent >= 35; }, 120000))
      << Status(2).toStdString();
  EXPECT_TRUE(Win->grab().save(target));
  Win->btnConvertClick();
  ASSERT_TRUE(finished.wait(60000));
}
