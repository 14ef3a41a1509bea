/*
 * A timer polls the folder watch and emits the files not yet converted, holding each in Given
 * until Ended() reports on its job. Ended() writes the outcome to the journal, which later polls
 * ask before they give a file.
 */
#include "WindowWatch.h"

#include <QFileInfo>

using namespace kestro;

TWindowWatch::TWindowWatch(TNotASource notASource, QObject* parent)
    : QObject(parent), NotASource(std::move(notASource)) {
  Timer.setInterval(500);
  connect(&Timer, &QTimer::timeout, this, [this] { Poll(); });
}

void TWindowWatch::Start(const QString& folder) {
  // The old watch must go before Journal is replaced: its callback holds a bare pointer to the old
  // journal.
  Stop();
  Watched = QFileInfo(folder).absoluteFilePath();
  const std::string path = Watched.toStdString();
  Journal = std::make_shared<TWatchJournal>(TWatchJournal::PathFor(path));
  Watch = std::make_unique<TFolderWatch>(
      path, Settle, [this, path, journal = Journal.get()](const std::string& file) {
        return NotASource(file, path, *journal);
      });
  Present = true;
  Timer.start();
}

void TWindowWatch::Stop() {
  // The files given stay known: their jobs may end after the watch did.
  Timer.stop();
  Watch.reset();
}

void TWindowWatch::Ended(const QString& path, TEnd end, const QString& output) {
  const auto given = Given.find(path.toStdString());
  if (given == Given.end())
    return;
  // A stopped job leaves no record, so its file still counts as unconverted.
  if (end != TEnd::Stopped)
    given->second.Journal->Record(given->second.File,
                                  end == TEnd::Done ? TWatchOutcome::Done : TWatchOutcome::Failed,
                                  output.toStdString());
  Given.erase(given);
}

QString TWindowWatch::Problem() const {
  return Journal ? QString::fromStdString(Journal->Error) : QString();
}

void TWindowWatch::Poll() {
  if (!Watch)
    return;
  for (const TWatchedFile& file : Watch->Poll(std::chrono::milliseconds(0))) {
    const auto given = Given.find(file.Path);
    if (Journal->Outcome(file) || (given != Given.end() && given->second.File == file))
      continue; // converted before, or in the list already
    // Stored before the signal, so that a slot calling Ended() at once finds the entry.
    Given[file.Path] = {file, Journal};
    emit Arrived(QString::fromStdString(file.Path));
  }
  // A slot may have called Stop() during a signal, which leaves Watch null.
  if (Watch && Watch->Present() != Present) {
    Present = Watch->Present();
    emit FolderGone(!Present);
  }
  if (Watch && Present && Watch->Pending() == 0)
    emit CaughtUp();
}
