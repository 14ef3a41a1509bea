// A window for the tests that drive it as a user does: its own settings
// and output folders, dialogs that answer at once and keep the addresses
// opened, and a row of the user's presets whose pictures go through a slow
// test hook, so that jobs last long enough to be watched.
#pragma once

#include "FixtureMedia.h"
#include "MainWindow.h"
#include "WindowSupport.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <fstream>
#include <memory>

#include <ostream>

// Readable QString and QStringList in the tests' messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* out) {
  *out << '[' << list.join(" | ").toStdString() << ']';
}

namespace kestro::test {

inline QString MediaFile(const char* name) {
  return QString::fromStdString(Fixtures::MediaPath(name));
}

// Waits until what was set going with a zero timer before this call has
// run: zero timers fire in the order they were set, so once ours has fired,
// so have they.
inline bool WaitForZeroTimers(int ms = 5000) {
  auto fired = std::make_shared<bool>(false);
  QTimer::singleShot(0, [fired] { *fired = true; });
  return QTest::qWaitFor([fired] { return *fired; }, ms);
}

class TUrlDialogs : public TQuietDialogs {
public:
  QString PickFolder(QWidget*, const QString&) override { return Folder; }
  void OpenUrl(const QString& url) override { Urls << url; }
  QString Folder;
  QStringList Urls;
};

// The longest the window's thread may be kept from its timer while files
// are read. Instrumented builds run the window's own code several times
// slower; the promise is checked by the normal build.
#ifdef KESTRO_SANITIZED_BUILD
constexpr qint64 LongestWaitMs = 400;
#else
constexpr qint64 LongestWaitMs = 100;
#endif

// A 10 ms timer on the window's thread, from Start to Stop: the longest it
// had to wait is how long the window could not answer.
class TTickWatch {
public:
  TTickWatch() {
    Tick.setInterval(10);
    QObject::connect(&Tick, &QTimer::timeout, [this] {
      const qint64 now = Clock.elapsed();
      LongestMs = std::max(LongestMs, now - Last);
      Last = now;
      if (OnTick)
        OnTick();
    });
  }
  void Start() {
    Clock.start();
    Last = 0;
    Tick.start();
  }
  void Stop() { Tick.stop(); }
  qint64 LongestMs = 0;
  std::function<void()> OnTick; // at each tick

private:
  QElapsedTimer Clock;
  qint64 Last = 0;
  QTimer Tick;
};

class QueueWindow : public ::testing::Test {
protected:
  static constexpr const char* SlowRow = "Slow (*.mp4)";

  void SetUp() override {
    ASSERT_TRUE(App.isValid() && Config.isValid() && Out.isValid());
    std::ofstream((Config.path() + "/KestroVideo/presets.json").toStdString())
        << R"json([{"text": "Slow (*.mp4)", "name": "slow",
                "video": {"codec": "mpeg4", "options": ["vhook=)json"
        << KESTRO_HOOK_DIR << R"json(/testhook_slow.so"]},
                "audio": {"codec": "aac", "bitrate": 96000},
                "audio_only": {"extension": ".m4a"}}])json";
  }
  void TearDown() override { Win.reset(); }

  // A new window on the same settings, converting in workers into Out.
  void Make(const QString& format = QString()) {
    Win.reset();
    Win = std::make_unique<TfrmMain>(Dialogs, App.path());
    Win->WorkerPath = KESTROCONVERT;
    Win->txtOutput->setText(Out.path());
    Win->show(); // keys and clicks reach it as they would on a screen
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Win.get(), 5000));
    if (!format.isEmpty()) {
      Win->selFormat->setCurrentText(format);
      ASSERT_EQ(Win->selFormat->currentText(), format);
    }
  }
  // "Add..." with `files` chosen, until `rows` rows are listed.
  bool Add(const QStringList& files, int rows, int ms = 30000) {
    Dialogs.Files = files;
    QTest::mouseClick(Win->btnOpen, Qt::LeftButton);
    return QTest::qWaitFor([&] { return Rows() == rows && !Win->Adding(); }, ms);
  }
  int Rows() const { return Win->Jobs->rowCount(); }
  QModelIndex Row(int row) const { return Win->Jobs->index(row, 0); }
  QString Cell(int row, int column, int role = Qt::DisplayRole) const {
    return Win->Jobs->index(row, column).data(role).toString();
  }
  QString Status(int row) const { return Win->Jobs->index(row, 1).data().toString(); }
  QString Output(const QString& name) const { return Out.path() + "/" + name; }

  QTemporaryDir App, Out;
  TConfigHome Config;
  TUrlDialogs Dialogs;
  std::unique_ptr<TfrmMain> Win;
};

} // namespace kestro::test
