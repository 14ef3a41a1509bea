// "Watch a Folder...": the files that arrive complete in a folder (and its
// sub-folders) join the window's list, each version of a file once across
// restarts, as kestroconvert --watch takes them.
#pragma once

#include "FolderWatch.h"
#include "WatchJournal.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <string>

class TWindowWatch : public QObject {
  Q_OBJECT
public:
  // Whether a path is no source (see kestro::NotASource), asked with the
  // watched folder and the journal.
  using TNotASource = std::function<bool(const std::string& path, const std::string& folder,
                                         const kestro::TWatchJournal& journal)>;
  TWindowWatch(TNotASource notASource, QObject* parent);

  // Watches `folder` instead of the one before, if any.
  void Start(const QString& folder);
  void Stop();
  bool Watching() const { return bool(Watch); }
  const QString& Folder() const { return Watched; }
  // A file it gave ended: done (with its output) or failed, kept in the
  // journal of the folder it came from, even after the watch stopped; or
  // stopped, given again by the next watch.
  enum class TEnd { Done, Failed, Stopped };
  void Ended(const QString& path, TEnd end, const QString& output);
  // The journal's problem, if any.
  QString Problem() const;
  // How long a file stays unchanged before it is taken (tests shorten it).
  std::chrono::milliseconds Settle{10000};

signals:
  void Arrived(const QString& path); // complete, never converted in this version
  void FolderGone(bool gone);        // the watched folder was removed, or is back
  // A look at the folder (twice a second) found nothing still to come:
  // every complete file there was given, then or before.
  void CaughtUp();

private:
  void Poll();
  TNotASource NotASource;
  QTimer Timer;
  QString Watched;
  std::shared_ptr<kestro::TWatchJournal> Journal;
  std::unique_ptr<kestro::TFolderWatch> Watch;
  // The files given whose jobs have not ended, by path, with their journal.
  struct TGiven {
    kestro::TWatchedFile File;
    std::shared_ptr<kestro::TWatchJournal> Journal;
  };
  std::map<std::string, TGiven> Given;
  bool Present = true;
};
