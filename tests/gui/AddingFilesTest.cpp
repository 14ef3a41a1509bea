// Adding files: read off the window's thread, rows in the order asked for,
// unreadable files listed as failed with the reason, folders walked for
// their media files by the dialog and by a drop, and a long list that never
// holds the window up.
#include "QueueWindow.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QSignalSpy>
#include <QTimer>
#include <QUrl>

#include <unistd.h>

#include <fstream>

using namespace kestro;
using namespace kestro::test;

namespace {

// Drops `paths` on the window as a file manager does.
void Drop(QWidget* window, const QStringList& paths) {
  // Both events hold only a pointer to this object. It can live on the stack because sendEvent
  // delivers synchronously, so the window has handled the drop before the function returns.
  QMimeData data;
  QList<QUrl> urls;
  for (const QString& path : paths)
    urls << QUrl::fromLocalFile(path);
  data.setUrls(urls);
  const QPointF at(window->width() / 2, window->height() / 2);
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &enter);
  // A failed assertion leaves only this helper, not the calling test, which then goes on to wait
  // for rows that no drop delivered.
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &drop);
}

// Joins columns 0 and 1 of each row with a space, as in "clip.avi Ready", so one list comparison
// checks names, states and row order together.
QStringList Names(const TfrmMain& win) {
  QStringList names;
  for (int row = 0; row < win.Jobs->rowCount(); ++row)
    names << win.Jobs->index(row, 0).data().toString() + " " + win.Jobs->index(row, 1).data().toString();
  return names;
}

} // namespace

TEST_F(QueueWindow, UnreadableFilesGetAFailedRowWithTheReasonAndTheOthersConvert) {
  Make("3GPP 176*144 (*.3gp)");
  const QString missing = Out.path() + "/gone.avi";
  ASSERT_TRUE(Add({MediaFile("clip.avi"), MediaFile("garbage.avi"), MediaFile("song.mp3"),
                   MediaFile("empty.avi"), missing},
                  5));
  EXPECT_EQ(Names(*Win), QStringList({"clip.avi Ready", "garbage.avi Failed", "song.mp3 Ready",
                                      "empty.avi Failed", "gone.avi Failed"}));
  // The rows of garbage.avi, empty.avi and gone.avi, counted from 0 in the order they were added.
  for (const int row : {1, 3, 4}) {
    SCOPED_TRACE(row);
    const QString reason = Cell(row, 1, Qt::ToolTipRole);
    EXPECT_TRUE(reason.startsWith(QDir(Cell(row, 2)).filePath(Cell(row, 0)) + ": "))
        << reason.toStdString();
    // The 3 allows for the ": " and for a separator that filePath inserts when the folder lacks
    // one, so a tooltip holding only the path prefix fails.
    EXPECT_GT(reason.size(), Cell(row, 2).size() + Cell(row, 0).size() + 3)
        << "a reason follows the name";
  }
  EXPECT_EQ(Win->windowTitle(), "Kestro Video [Ready]");

  // The spy has to be connected before the click, or a signal sent early in the batch would go
  // unrecorded.
  QSignalSpy finished(Win.get(), &TfrmMain::BatchFinished);
  QTest::mouseClick(Win->btnConvert, Qt::LeftButton);
  ASSERT_TRUE(finished.wait(60000));
  EXPECT_EQ(Names(*Win), QStringList({"clip.avi Done", "garbage.avi Failed", "song.mp3 Done",
                                      "empty.avi Failed", "gone.avi Failed"}));
  EXPECT_EQ(Win->lblTotal->text(), "2 of 2 files done") << "the rows that could be converted";
}

TEST_F(QueueWindow, FoldersAddTheirMediaFilesByTheDialogAndByADrop) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  ASSERT_TRUE(QDir(folder.path()).mkpath("b/deeper"));
  ASSERT_TRUE(QFile::copy(MediaFile("clip.avi"), folder.path() + "/a.avi"));
  // Two levels down and with an upper-case extension, so the walk must recurse and must not match
  // extensions by case.
  ASSERT_TRUE(QFile::copy(MediaFile("song.mp3"), folder.path() + "/b/deeper/c.MP3"));
  ASSERT_TRUE(QFile::copy(MediaFile("tone.flac"), folder.path() + "/b/b.flac"));
  std::ofstream((folder.path() + "/notes.txt").toStdString()) << "not media";

  Make();
  Dialogs.Folder = folder.path();
  QTest::mouseClick(Win->btnAddFolder, Qt::LeftButton);
  // The row count shows that the adding has begun and Adding() that it has ended; either one alone
  // could hold too early. A row for notes.txt would make four.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 3 && !Win->Adding(); }, 30000));
  EXPECT_EQ(Names(*Win), QStringList({"a.avi Ready", "b.flac Ready", "c.MP3 Ready"}));
  EXPECT_EQ(QDir::fromNativeSeparators(Cell(2, 2)), folder.path() + "/b/deeper/");

  // A folder and a file dropped together: appended in the order dropped.
  Drop(Win.get(), {folder.path() + "/b", MediaFile("small_176x144.avi")});
  ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 6 && !Win->Adding(); }, 30000));
  // Skips the three rows of the first adding. b.flac and c.MP3 are listed a second time, since
  // files already in the list get new rows.
  EXPECT_EQ(Names(*Win).mid(3),
            QStringList({"b.flac Ready", "c.MP3 Ready", "small_176x144.avi Ready"}));
}

TEST_F(QueueWindow, FiveHundredFilesKeepTheWindowResponsive) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QByteArray source = MediaFile("clip.avi").toLocal8Bit();
  for (int i = 0; i < 500; ++i) {
    // Padding to three digits makes name order equal number order: clip000 to clip499.
    const QByteArray name = (folder.path() + QString("/clip%1.avi").arg(i, 3, 10, QChar('0'))).toLocal8Bit();
    // A hard link spares copying the clip 500 times; where linking fails, as across file systems,
    // a real copy takes its place.
    if (link(source.constData(), name.constData()) != 0) {
      ASSERT_TRUE(QFile::copy(MediaFile("clip.avi"), QString::fromLocal8Bit(name)));
    }
  }
  Make();
  // The first file added loads the media libraries, once in a run.
  ASSERT_TRUE(Add({MediaFile("song.mp3")}, 1));
  TTickWatch watch;
  int partialSeen = 0;
  watch.OnTick = [&] {
    // Row 0 is song.mp3 and the full list has 501 rows, so only ticks that see 2 to 500 rows count
    // as partial.
    if (Rows() > 1 && Rows() < 501)
      ++partialSeen;
  };
  watch.Start();
  Drop(Win.get(), {folder.path()});
  ASSERT_TRUE(QTest::qWaitFor([&] { return Rows() == 501 && !Win->Adding(); }, 120000))
      << Rows();
  watch.Stop();
  EXPECT_LT(watch.LongestMs, LongestWaitMs) << "ms between two ticks";
  EXPECT_GT(partialSeen, 0) << "rows appear as the files are read";
  EXPECT_EQ(Cell(1, 0), "clip000.avi");
  EXPECT_EQ(Cell(500, 0), "clip499.avi");
  EXPECT_EQ(Status(500), "Ready");
}
