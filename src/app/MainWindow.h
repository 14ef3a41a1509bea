// The converter's window: the list of sources, the output format and
// folder, and "Convert!" / "Stop".
#pragma once

#include "BatchSession.h"
#include "Dialogs.h"
#include "JobTableModel.h"
#include "PresetTable.h"
#include "Settings.h"

#include <QWidget>

#include <memory>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeView;
class TBatchActions;

extern const char* const ProductName;
extern const char* const ProductWebsite;

class TfrmMain : public QWidget {
  Q_OBJECT
public:
  // `dialogs` answers every question; `appFolder` holds "lib" and "conf.ini"
  // (empty: the executable's folder).
  explicit TfrmMain(TDialogs& dialogs, const QString& appFolder = QString(),
                    QWidget* parent = nullptr);
  ~TfrmMain() override;

  // The handlers, public so tests can drive them as a user would.
  void FormCreate();
  void FormShow();
  void chkSameFolderClick();
  void btnFolderChangeClick();
  void btnBrowseClick();
  void btnOpenClick();
  void AddFiles(const QStringList& files); // "Add..." after the dialog, and drops
  void AddStartFiles(const QStringList& files); // kestrovideo FILE...
  void btnConvertClick();
  void btnAddFolderClick();
  // "Watch a Folder..." (asks for the folder), or "Stop Watching".
  void btnWatchClick();
  bool Adding() const; // files are still being read

  // Controls and state, readable by tests.
  QPushButton* btnOpen = nullptr;
  QPushButton* btnConvert = nullptr;
  QPushButton* btnAddFolder = nullptr;
  QPushButton* btnWatch = nullptr;
  QLabel* lblWatch = nullptr; // the folder watched, when one is
  class TWindowWatch* Watch = nullptr;
  QComboBox* selFormat = nullptr;
  QTreeView* lvFiles = nullptr;
  QLineEdit* txtOutput = nullptr;
  QPushButton* btnFolderChange = nullptr;
  QPushButton* btnBrowse = nullptr;
  QCheckBox* chkSameFolder = nullptr;
  QLabel* lblStatus = nullptr; // a problem with the user's presets file, when there is one
  QLineEdit* txtMaxSize = nullptr; // the size video outputs must fit; empty: none
  QComboBox* selJobs = nullptr;    // "Automatic", or 1 to the cores
  QProgressBar* barTotal = nullptr; // the batch as a whole
  QLabel* lblTotal = nullptr;       // files done of total, and time left
  // The batch: its jobs, and the list's rows over them.
  std::unique_ptr<kestro::TBatchSession> Session;
  TJobTableModel* Jobs = nullptr;
  // The list's own actions (its context menu; Delete removes).
  TBatchActions* Actions = nullptr;
  QAction* actOpen = nullptr;
  QAction* actShowInFolder = nullptr;
  QAction* actRemove = nullptr;
  QAction* actClearFinished = nullptr;
  QAction* actRetryFailed = nullptr;
  QAction* actShowLog = nullptr;
  class TJobLogView* LogView = nullptr; // made when first shown
  kestro::TPresetTable PresetTable;
  // kestroconvert, which runs each job in a process of its own, so that a
  // crash costs its job alone; empty: the jobs run inside the window.
  QString WorkerPath;
  QString AppFolder;
  QString BaseCaption;
  QString LastConvertedFormat;
  TSettings Settings;

  enum class TBatchState { Idle, Running, Stopping };
  TBatchState BatchState() const { return State; }
  bool InWorkers() const { return BatchInWorkers; } // the last batch's jobs ran in workers
  // Where the queue is kept while a batch runs, so that a batch cut by a
  // crash or a window closed in the middle can be brought back.
  static QString QueueFile();

signals:
  void BatchFinished(); // after the last job's notification was shown

protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void JobChanged(int row);
  void BatchEnded();
  void SetCaption(const QString& suffix);
  // The jobs a batch runs at once, from "Jobs at once" and the cores.
  int JobsToRun() const;
  bool ChosenRowHasVideo() const;
  // The size limit for `row`'s outputs: the "Max size" field's for a video
  // row, else the row's own; false (and said) when the field is not a size.
  bool SizeLimitFor(const kestro::TPresetRow& row, int64_t& limit);
  void ShowTotal();
  void StoreSettings();
  void SetBusy(bool busy);
  QString LibFolder() const;
  void ShowLibraries();
  void AddRow(const QString& path, const QString& error);
  void FilesRead();
  // Left: what a batch brought back left; Ready: the rows not yet converted.
  enum class TRun { All, FailedOnly, Left, Ready };
  void StartBatch(TRun run);
  // Offers to bring back a batch that was cut, and runs what it left.
  void OfferCutBatch();
  bool QueueEditable() const; // no batch runs and no file is being read
  void ListEdited();
  void NewList(); // after a finished batch, adding starts a new list
  void NotifyBatchEnd();
  // A watched file arrived: it joins the list, and converts now or after
  // the running batch.
  void WatchedFileArrived(const QString& path);
  void ConvertWatched();
  void ShowWatch();
  void ShowLog(int row); // the row's state, reason and log lines
  bool LoadLibraries();

  TDialogs& Dialogs;
  class TFileReader* Reader = nullptr;
  TBatchState State = TBatchState::Idle;
  bool BatchInWorkers = false;
  bool ListConverted = false; // a batch of this list ended: adding starts a new list
  bool ConvertWhenRead = false; // "Convert!" came while files were being read
  int LogRow = -1; // the row LogView shows
  QString LastBatchFormat;
  std::vector<std::pair<QString, QString>> PendingFiles; // read while a batch ran
  QStringList WatchedWaiting;                            // arrived while a batch ran
};

// Shows `window` and lists `files` once it is on screen, so that a long list
// is read with the window already there.
void ShowWithFiles(TfrmMain& window, const QStringList& files);
