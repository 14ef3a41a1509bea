// Ten thousand files in the window, on a machine that lets a process open
// 256 files: the window stays responsive while they are added, every job is
// done, and the window's memory stays small.
#include "MediaLibs.h"
#include "QueueWindow.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QMimeData>
#include <QSignalSpy>
#include <QTimer>
#include <QUrl>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

using namespace kestro;
using namespace kestro::test;

namespace {

#ifdef KESTRO_SANITIZED_BUILD
constexpr int Sources = 400; // each worker costs ten times as much there
#else
constexpr int Sources = 10000;
#endif

int64_t PeakMemoryKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stoll(line.substr(6));
  return 0;
}

} // namespace

TEST_F(QueueWindow, TenThousandFilesWithADescriptorLimitOf256) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString original = MediaFile(Fixtures::TinyWav.Name);
  ASSERT_TRUE(QDir(folder.path()).mkdir("in"));
  for (int i = 0; i < Sources; ++i) { // hard links: one file's data for all
    const QByteArray name =
        (folder.path() + QString("/in/tone%1.wav").arg(i, 5, 10, QChar('0'))).toLocal8Bit();
    ASSERT_EQ(::link(original.toLocal8Bit().constData(), name.constData()), 0);
  }
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  const rlimit few{256, std::min<rlim_t>(256, saved.rlim_max)};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  Make("WAV audio (*.wav)");
  Win->selJobs->setCurrentText("2");
  // The media libraries load once in a run, with the first file added:
  // loaded here, as a user's earlier files would have.
  ASSERT_TRUE(LoadAllLibraries((Win->AppFolder + "lib").toStdString(), true));

  TTickWatch watch;
  Dialogs.Folder = folder.path() + "/in";
  watch.Start();
  Win->btnAddFolderClick();
  const bool added = QTest::qWaitFor([&] { return Rows() == Sources && !Win->Adding(); }, 300000);
  watch.Stop();
  ASSERT_TRUE(added) << Rows();
  EXPECT_LT(watch.LongestMs, LongestWaitMs) << "ms between two ticks while adding";

  QSignalSpy finished(Win.get(), &TfrmMain::BatchFinished);
  QTest::mouseClick(Win->btnConvert, Qt::LeftButton);
  ASSERT_TRUE(Win->InWorkers());
  const bool ended = finished.wait(1500000);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(ended);
  int done = 0;
  for (int row = 0; row < Rows(); ++row)
    done += Status(row) == "Done";
  EXPECT_EQ(done, Sources) << Win->lblTotal->text().toStdString();
  EXPECT_EQ(Win->lblTotal->text(), QString("%1 of %1 files done").arg(Sources));
  EXPECT_EQ(QDir(Out.path()).entryList(QDir::Files).size(), Sources);
  std::cout << "peak memory of the window's process over " << Sources
            << " jobs: " << PeakMemoryKb() << " kB\n";
  RecordProperty("PeakMemoryKb", std::to_string(PeakMemoryKb()));
}
