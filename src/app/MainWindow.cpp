/*
 * Gathers sources, starts batches and shows how they go. Files pass through Reader to AddRow and
 * into Jobs, the list over Session; the Convert button, the retry action, watched files and a
 * restored batch all meet in StartBatch, which readies rows and picks a runner. Session's events
 * return through Jobs as signals on the window's thread and finish in BatchEnded. State guards the
 * whole: Idle allows edits and starts, Running allows a stop, Stopping waits for the end. Files
 * that come at the wrong moment wait in PendingFiles or WatchedWaiting.
 */
#include "MainWindow.h"
#include "WindowArgs.h"

#include "BatchActions.h"
#include "BatchOutput.h"
#include "FileReader.h"
#include "HeaderPicture.h"
#include "InputSource.h"
#include "JobLogView.h"
#include "JobsAtOnce.h"
#include "MediaLibs.h"
#include "SizeFit.h"
#include "StatusDelegate.h"
#include "WatchSession.h"
#include "WindowWatch.h"
#include "WorkerBatch.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <numeric>

using namespace kestro;

const char* const ProductName = "Kestro Video";
const char* const ProductWebsite = "https://kestrovideo.example.org/";

namespace {

constexpr int ColSource = TJobTableModel::ColSource;
constexpr int ColPath = TJobTableModel::ColPath;

QString SupportedFilesFilter() {
  return "All Supported Files (" + TFileReader::MediaPatterns().join(' ') + ");;All Files (*)";
}

// The address is a dummy: a click raises linkActivated, and the caller connects what it does.
QLabel* Link(QWidget* parent, const QString& text) {
  return new QLabel("<a href=\"#\">" + text + "</a>", parent);
}

} // namespace

TfrmMain::TfrmMain(TDialogs& dialogs, const QString& appFolder, QWidget* parent)
    : QWidget(parent), AppFolder(appFolder), Dialogs(dialogs) {
  resize(771, 571);
  setMinimumSize(640, 440);
  QFont font("Verdana");
  font.setPointSize(9);
  setFont(font);
  setAcceptDrops(true);

  auto* header = new QLabel(this);
  header->setPixmap(DrawHeaderPicture(QSize(761, 100), ProductName));
  header->setAlignment(Qt::AlignCenter);
  header->setCursor(Qt::PointingHandCursor);
  header->installEventFilter(this);
  header->setObjectName("Image1");

  QLabel* more = Link(this, "More Software");
  connect(more, &QLabel::linkActivated, this, [this] { ShowLibraries(); });
  QLabel* website = Link(this, "Website");
  connect(website, &QLabel::linkActivated, this, [this] { Dialogs.OpenUrl(ProductWebsite); });

  btnOpen = new QPushButton("Add...", this);
  btnOpen->setFixedSize(94, 72);
  btnOpen->setToolTip("Open one or more videos to the list");
  connect(btnOpen, &QPushButton::clicked, this, [this] { btnOpenClick(); });

  btnConvert = new QPushButton("Convert!", this);
  btnConvert->setFixedSize(94, 72);
  btnConvert->setToolTip("Convert all the videos from the list");
  connect(btnConvert, &QPushButton::clicked, this, [this] { btnConvertClick(); });

  btnAddFolder = new QPushButton("Add Folder...", this);
  btnAddFolder->setToolTip("Add the videos and songs of a folder and its subfolders");
  connect(btnAddFolder, &QPushButton::clicked, this, [this] { btnAddFolderClick(); });
  btnWatch = new QPushButton("Watch a Folder...", this);
  btnWatch->setToolTip("Convert every video or song that arrives in a folder, as it arrives");
  connect(btnWatch, &QPushButton::clicked, this, [this] { btnWatchClick(); });
  lblWatch = new QLabel(this);
  lblWatch->setVisible(false);
  // The callback answers true when no row matches the chosen format, else what NotASource says.
  // Format and output folder are read at each call, so a choice changed during the watch counts
  // from then on.
  Watch = new TWindowWatch(
      [this](const std::string& path, const std::string& folder, const TWatchJournal& journal) {
        const TPresetRow* row = PresetTable.Find(selFormat->currentText().toStdString());
        const std::vector<std::string> made = {
            chkSameFolder->isChecked() ? std::string() : txtOutput->text().toStdString()};
        return !row || NotASource(path, folder, FoldersInside(folder, made), *row, journal);
      },
      this);
  connect(Watch, &TWindowWatch::Arrived, this,
          [this](const QString& path) { WatchedFileArrived(path); });
  connect(Watch, &TWindowWatch::FolderGone, this, [this](bool) { ShowWatch(); });

  Reader = new TFileReader(this);
  connect(Reader, &TFileReader::FileRead, this,
          [this](const QString& path, const QString& error) { AddRow(path, error); });
  connect(Reader, &TFileReader::Finished, this, [this] { FilesRead(); });

  auto* formatLabel = new QLabel("Output Format:", this);
  selFormat = new QComboBox(this);
  selFormat->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  auto* maxSizeLabel = new QLabel("Max size:", this);
  txtMaxSize = new QLineEdit(this);
  txtMaxSize->setPlaceholderText("no limit");
  txtMaxSize->setToolTip("Video outputs are kept within this size, e.g. 8M, 500K, 1.5G "
                         "(empty: no limit)");
  txtMaxSize->setFixedWidth(90);
  auto* jobsLabel = new QLabel("Jobs at once:", this);
  selJobs = new QComboBox(this);
  selJobs->addItem("Automatic");
  // Entry n stands for n jobs because "Automatic" takes index 0; JobsToRun and the stored setting
  // rely on that.
  for (int n = 1; n <= std::max(1, QThread::idealThreadCount()); ++n)
    selJobs->addItem(QString::number(n));
  selJobs->setToolTip("How many files are converted at the same time");

  auto* choices = new QGridLayout;
  choices->addWidget(formatLabel, 0, 0);
  choices->addWidget(selFormat, 0, 1, 1, 5);
  choices->addWidget(maxSizeLabel, 1, 0);
  choices->addWidget(txtMaxSize, 1, 1);
  choices->addWidget(jobsLabel, 1, 2, Qt::AlignRight);
  choices->addWidget(selJobs, 1, 3);
  choices->setColumnStretch(4, 1);
  auto* links = new QHBoxLayout;
  links->addWidget(btnAddFolder);
  links->addWidget(btnWatch);
  links->addSpacing(12);
  links->addWidget(more);
  links->addStretch();
  links->addWidget(website);
  choices->addLayout(links, 2, 1, 1, 5);
  choices->addWidget(lblWatch, 3, 1, 1, 5);

  auto* top = new QHBoxLayout;
  top->addWidget(btnOpen);
  top->addWidget(btnConvert);
  top->addSpacing(12);
  top->addLayout(choices, 1);

  // Made before Jobs, which keeps a reference to it and registers as its listener.
  Session = std::make_unique<TBatchSession>(TBatchSettings(), QueueFile().toStdString());
  Jobs = new TJobTableModel(*Session, this);
  connect(Jobs, &TJobTableModel::RowChanged, this, [this](int row) { JobChanged(row); });
  // The log view follows one row, LogRow; lines of other rows, or a hidden view, cost no redraw.
  connect(Jobs, &TJobTableModel::LogGrew, this, [this](int row) {
    if (LogView && LogView->isVisible() && LogRow == row)
      ShowLog(row);
  });
  connect(Jobs, &TJobTableModel::BatchFinished, this, [this] { BatchEnded(); });
  lvFiles = new QTreeView(this);
  lvFiles->setModel(Jobs);
  lvFiles->setRootIsDecorated(false);
  lvFiles->setUniformRowHeights(true);
  lvFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvFiles->setAlternatingRowColors(true);
  lvFiles->setStyleSheet("QTreeView::item { height: 22px; }");
  lvFiles->header()->resizeSection(ColSource, 333);
  lvFiles->header()->resizeSection(TJobTableModel::ColStatus, 240); // room for the speed and time left
  lvFiles->header()->setStretchLastSection(true);
  lvFiles->setItemDelegateForColumn(TJobTableModel::ColStatus, new TStatusDelegate(lvFiles));
  lvFiles->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* addFiles = new QAction("Add File(s)", lvFiles);
  connect(addFiles, &QAction::triggered, this, [this] { btnOpenClick(); });
  lvFiles->addAction(addFiles);
  auto* separator = new QAction(lvFiles);
  separator->setSeparator(true);
  lvFiles->addAction(separator);
  Actions = new TBatchActions(*lvFiles, *Jobs, Dialogs);
  Actions->Editable = [this] { return QueueEditable(); };
  Actions->Edited = [this] { ListEdited(); };
  // The edit comes first: it ends the log view's hold on a row and marks the list as not
  // converted; then the batch takes the failed rows.
  Actions->RetryFailedRows = [this] {
    ListEdited();
    StartBatch(TRun::FailedOnly);
  };
  Actions->ShowLogOf = [this](int row) { ShowLog(row); };
  actOpen = Actions->Open;
  actShowInFolder = Actions->ShowInFolder;
  actShowLog = Actions->ShowLog;
  actRemove = Actions->Remove;
  actClearFinished = Actions->ClearFinished;
  actRetryFailed = Actions->RetryFailed;
  lvFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);

  lblStatus = new QLabel(this);
  lblStatus->setStyleSheet("color: #b00000;");
  lblStatus->hide();

  barTotal = new QProgressBar(this);
  barTotal->setRange(0, 100);
  barTotal->setValue(0);
  lblTotal = new QLabel(this);
  lblTotal->setMinimumWidth(220);
  auto* total = new QHBoxLayout;
  total->addWidget(barTotal, 1);
  total->addWidget(lblTotal);

  auto* outputLabel = new QLabel("Output Folder:", this);
  txtOutput = new QLineEdit(this);
  txtOutput->setReadOnly(true);
  txtOutput->installEventFilter(this);
  btnFolderChange = new QPushButton("Change", this);
  btnFolderChange->setFixedWidth(94);
  connect(btnFolderChange, &QPushButton::clicked, this, [this] { btnFolderChangeClick(); });
  btnBrowse = new QPushButton("Browse", this);
  btnBrowse->setFixedWidth(94);
  connect(btnBrowse, &QPushButton::clicked, this, [this] { btnBrowseClick(); });
  auto* output = new QHBoxLayout;
  output->addWidget(outputLabel);
  output->addWidget(txtOutput, 1);
  output->addWidget(btnFolderChange);
  output->addWidget(btnBrowse);
  chkSameFolder = new QCheckBox("Use the same directory to the source file", this);
  chkSameFolder->hide();
  chkSameFolder->setEnabled(false);
  connect(chkSameFolder, &QCheckBox::clicked, this, [this] { chkSameFolderClick(); });

  // Shortcuts while the window is active; each does what its button would.
  auto* addKey = new QShortcut(QKeySequence::Open, this);
  connect(addKey, &QShortcut::activated, this, [this] {
    if (btnOpen->isEnabled())
      btnOpenClick();
  });
  for (const QKeySequence& key : {QKeySequence(Qt::CTRL | Qt::Key_Return),
                                  QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
    auto* convertKey = new QShortcut(key, this);
    connect(convertKey, &QShortcut::activated, this, [this] {
      // btnConvertClick also stops a running batch, so the state is checked: this key may start
      // one but not stop it, and Escape below does the reverse.
      if (State == TBatchState::Idle)
        btnConvertClick();
    });
  }
  auto* stopKey = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(stopKey, &QShortcut::activated, this, [this] {
    if (State == TBatchState::Running)
      btnConvertClick();
  });
  btnOpen->setToolTip(btnOpen->toolTip() + " (Ctrl+O)");
  btnConvert->setToolTip(btnConvert->toolTip() + " (Ctrl+Return; Escape stops)");

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(5, 5, 5, 5);
  layout->addWidget(header);
  layout->addLayout(top);
  layout->addWidget(lvFiles, 1);
  layout->addWidget(lblStatus);
  layout->addLayout(total);
  layout->addLayout(output);
  layout->addWidget(chkSameFolder);

  // Comes last because it fills the widgets built above from the stored settings.
  FormCreate();
}

TfrmMain::~TfrmMain() {
  delete Reader; // its thread ends before anything it reports to goes
  Reader = nullptr;
  // A batch still running is cut, its queue kept to be brought back; its
  // last events go to the list, ended while the list is whole.
  Session.reset();
}

QString TfrmMain::QueueFile() {
  // One path for both uses: Session is given it at construction, and OfferCutBatch reads it at the
  // next start.
  return QString::fromStdString(TQueueJournal::DefaultPath("queue.json"));
}

void TfrmMain::FormCreate() {
  if (AppFolder.isEmpty())
    AppFolder = QCoreApplication::applicationDirPath();
  if (!AppFolder.endsWith('/'))
    AppFolder += '/';
  PresetTable = LoadPresetTable();
  // Entries follow the table's order, so an entry's index is its row's index. The choice below is
  // set by pointer difference: the fourth row gives 3.
  for (const TPresetRow& row : PresetTable.Rows())
    selFormat->addItem(QString::fromStdString(row.Text));
  if (!PresetTable.Error.empty()) {
    // Said once, here; the built-in rows are listed all the same.
    const QString error = QString::fromStdString(PresetTable.Error);
    lblStatus->setText(error);
    lblStatus->setToolTip(error);
    lblStatus->show();
  }
  BaseCaption = ProductName;
  Settings.Load(AppFolder);
  // A choice stored by its entry text or short name is kept; without one
  // (or when its row is gone) the first row is the choice.
  const TPresetRow* stored = PresetTable.Find(Settings.Format.toStdString());
  selFormat->setCurrentIndex(stored ? int(stored - PresetTable.Rows().data()) : 0);
  // "Max size" is for video rows; an audio row keeps its own sizes.
  txtMaxSize->setEnabled(ChosenRowHasVideo());
  // Connected after the first choice is set, which is why the field's state is also set directly
  // above.
  connect(selFormat, &QComboBox::currentIndexChanged, this,
          [this] { txtMaxSize->setEnabled(ChosenRowHasVideo()); });
  txtOutput->setText(Settings.Output);
  txtMaxSize->setText(Settings.MaxSize);
  // A count stored on a machine with more cores falls back to the last entry: 16 stored, with 8
  // cores and so 9 entries, gives index 8.
  selJobs->setCurrentIndex(std::min(Settings.Jobs, selJobs->count() - 1));
  if (Settings.Width > 0 && Settings.Height > 0)
    resize(Settings.Width, Settings.Height);
  for (int column = 0; column < Settings.Columns.size() && column < ColPath; ++column)
    lvFiles->header()->resizeSection(column, Settings.Columns[column]);
  chkSameFolder->setChecked(Settings.SameFolder);
  // setChecked does not emit clicked, so the fields that depend on the box are updated by hand.
  chkSameFolderClick();
  // With InProcess set, WorkerPath stays empty, and StartBatch then runs the jobs inside the
  // window without the warning.
  if (!ParseWindowArgs(QCoreApplication::arguments()).InProcess) {
    WorkerPath = QString::fromStdString(
        FindWorkerProgram(QCoreApplication::applicationDirPath().toStdString()));
    if (WorkerPath.isEmpty())
      qWarning("kestroconvert is not beside the program: the jobs run inside the window");
  }
  FormShow();
  // Once the window is up: a batch cut last time is offered back.
  QTimer::singleShot(0, this, [this] { OfferCutBatch(); });
}

void TfrmMain::FormShow() { setWindowTitle(BaseCaption); }

void TfrmMain::StoreSettings() {
  Settings.Output = txtOutput->text();
  Settings.SameFolder = chkSameFolder->isChecked();
  Settings.Format = selFormat->currentText();
  // The index is stored, not the text: 0 is automatic and n means n jobs.
  Settings.Jobs = selJobs->currentIndex();
  Settings.MaxSize = txtMaxSize->text().trimmed();
  Settings.Width = width();
  Settings.Height = height();
  // The last column takes what is left, so only the others are kept.
  Settings.Columns.clear();
  for (int column = 0; column < ColPath; ++column)
    Settings.Columns << lvFiles->header()->sectionSize(column);
  Settings.Save();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  StoreSettings();
  // Closed in the middle of a batch: the batch is cut, and offered back at
  // the next start.
  Session->Abandon();
  event->accept();
}

// Outputs go either beside their sources or to the chosen folder, so the box and the folder's
// controls exclude each other.
void TfrmMain::chkSameFolderClick() {
  const bool same = chkSameFolder->isChecked();
  txtOutput->setEnabled(!same);
  btnFolderChange->setEnabled(txtOutput->isEnabled());
  btnBrowse->setEnabled(!same);
}

void TfrmMain::btnFolderChangeClick() {
  const QString folder = Dialogs.PickFolder(this, "Select an Output Folder:");
  if (!folder.isEmpty())
    txtOutput->setText(folder);
}

void TfrmMain::btnBrowseClick() {
  // Created first, so that a folder no batch has written to yet can still be opened.
  QDir().mkpath(txtOutput->text());
  Dialogs.OpenUrl(QUrl::fromLocalFile(txtOutput->text()).toString());
}

QString TfrmMain::LibFolder() const { return AppFolder + "lib"; }

void TfrmMain::SetCaption(const QString& suffix) { setWindowTitle(BaseCaption + suffix); }

// Called at the start of actions that read media. A false answer has already been told to the
// user, so callers just return.
bool TfrmMain::LoadLibraries() {
  if (LoadAllLibraries(LibFolder().toStdString(), true))
    return true;
  Dialogs.Message(this, "Error: Lib cannot be loaded.", BaseCaption, TDialogs::Error);
  return false;
}

void TfrmMain::btnOpenClick() {
  if (!LoadLibraries())
    return;
  const QStringList files = Dialogs.OpenFiles(this, SupportedFilesFilter());
  if (!files.isEmpty())
    AddFiles(files);
}

void TfrmMain::btnAddFolderClick() {
  if (!LoadLibraries())
    return;
  const QString folder = Dialogs.PickFolder(this, "Add the Media Files of a Folder:");
  if (!folder.isEmpty())
    AddFiles({folder});
}

bool TfrmMain::Adding() const { return Reader->Busy(); }

// Takes one result from the reader. During a batch it has to wait, since Jobs may be edited only
// while none runs; BatchEnded hands the waiting ones back to this method.
void TfrmMain::AddRow(const QString& path, const QString& error) {
  if (State != TBatchState::Idle) {
    PendingFiles.push_back({path, error}); // listed once the batch ends
    return;
  }
  Jobs->Add(QFileInfo(path).absoluteFilePath(), error);
  SetCaption(" [Loading File " + QString::number(Jobs->rowCount()) + "...]");
}

// Runs when the reader has nothing left. A Convert click made while it was reading comes first,
// and watched files then wait for that batch to end. The flag is cleared before the click is
// repeated, or a later reading would start a batch unasked.
void TfrmMain::FilesRead() {
  if (Jobs->rowCount() > 0 && State == TBatchState::Idle)
    SetCaption(" [Ready]");
  if (!WatchedWaiting.isEmpty() && State == TBatchState::Idle && !ConvertWhenRead) {
    ConvertWatched(); // watched files that came while these were read
    return;
  }
  if (ConvertWhenRead) {
    ConvertWhenRead = false;
    btnConvertClick();
  }
}

// The files the program was started with, as "Add..." takes them: a file
// that cannot be read gets a "Failed" row with its reason.
void TfrmMain::AddStartFiles(const QStringList& files) {
  if (LoadLibraries())
    AddFiles(files);
}

// Empties the list for a new one. LogRow is reset so that the log view does not follow a row
// number that will soon mean another file.
void TfrmMain::NewList() {
  Reader->Cancel();
  LogRow = -1;
  std::vector<int> rows(size_t(Jobs->rowCount()));
  std::iota(rows.begin(), rows.end(), 0);
  Jobs->Remove(rows);
  ListConverted = false;
  ShowTotal();
}

// The files are read on the reader's thread; their rows come as each is known.
void TfrmMain::AddFiles(const QStringList& files) {
  // A converted list is finished, so the next files replace it instead of joining it; ListEdited
  // clears the flag, and then they join.
  if (ListConverted)
    NewList();
  Reader->Read(files);
  selFormat->setFocus();
}

// One button for two actions, told apart by State. A start passes its checks in order: reading
// done, libraries loaded, list not empty, and a question when the list was already converted to
// the same format.
void TfrmMain::btnConvertClick() {
  if (State == TBatchState::Running) { // "Stop"
    // Changed before the stop is asked for, so that BatchEnded can tell a stopped batch from a
    // finished one. Further clicks do nothing until then.
    State = TBatchState::Stopping;
    Session->Stop();
    return;
  }
  if (State != TBatchState::Idle)
    return;
  if (Adding()) { // the batch starts once every row is known
    ConvertWhenRead = true;
    return;
  }
  if (!LoadLibraries())
    return;
  if (Jobs->rowCount() == 0) {
    Dialogs.Message(this, "Please choose a file.", "Information", TDialogs::Information);
    btnOpen->setFocus();
    return;
  }
  const QString format = selFormat->currentText();
  if (ListConverted && format == LastConvertedFormat &&
      !Dialogs.AskYesNo(this,
                        "File(s) from the list was already converted to this format\r\n" +
                            format + "\r\n" + "Do you wish to convert agin?",
                        "Information"))
    return;
  StartBatch(TRun::All);
}

// Starts a batch in three parts: choose settings and rows, choose a runner, start the session.
// With rows Done, Failed and Ready, TRun::All picks 0, 1 and 2, TRun::Ready picks 2 and
// TRun::FailedOnly picks 1; TRun::Left leaves the choice to the session. State and the busy look
// are set only after Start has succeeded, so an early return leaves the window idle.
void TfrmMain::StartBatch(TRun run) {
  if (!LoadLibraries()) // the window reads each source to plan its output
    return;
  TBatchSettings batch = Session->Settings();
  std::vector<int> rows; // the batch's; a batch brought back runs every ready row
  if (run != TRun::Left) { // the window's choices; a batch brought back keeps its own
    const TPresetRow* row = PresetTable.Find(selFormat->currentText().toStdString());
    if (!row) // the list holds the table's rows only
      return;
    batch.Row = *row;
    // Asked before a row is touched: a bad size ends here with the list as it was.
    if (!SizeLimitFor(*row, batch.SizeLimit))
      return;
    batch.SameFolder = chkSameFolder->isChecked();
    batch.OutputFolder = txtOutput->text().toStdString();
    batch.JobsAtOnce = JobsToRun();
    for (int row = 0; row < Jobs->rowCount(); ++row) {
      const TJobState state = Jobs->State(row);
      if (run == TRun::Ready
              ? state == TJobState::Ready
              : run == TRun::All || state == TJobState::Failed || state == TJobState::Skipped) {
        // With TRun::All, rows already done are readied too. The session holds the new states
        // until Reload copies them into the list.
        Session->Retry(row, true);
        rows.push_back(row);
      }
    }
  }
  LastBatchFormat = QString::fromStdString(batch.Row.Text);
  // A pipe or a device gives its data once: the window reads its beginning
  // to plan the output, so a batch holding one runs inside the window.
  bool readOnce = false;
  // Looks just at rows this batch will run, so a pipe elsewhere in the list does not keep it from
  // the workers.
  for (int row = 0; row < Jobs->rowCount(); ++row)
    readOnce = readOnce || (Session->Job(row).State == TJobState::Ready &&
                            (run == TRun::Left || std::count(rows.begin(), rows.end(), row)) &&
                            TInputSource::IsStream(Session->Job(row).Source));
  const bool inWorkers = !WorkerPath.isEmpty() && !readOnce;
  // The limit may come from "Max size" or from the preset row itself, so this can be reached with
  // an empty field.
  if (batch.SizeLimit > 0 && !inWorkers) {
    Dialogs.Message(this,
                    "This format keeps each file within a size, which needs the conversion "
                    "program kestroconvert beside this one and files that can be read again.",
                    "Information", TDialogs::Information);
    return;
  }
  Session->SetSettings(batch);
  // Copies the readied states into the list and empties those rows' logs, so that the lines of
  // this run do not follow those of the last.
  Jobs->Reload();
  std::unique_ptr<TJobRunner> runner;
  if (inWorkers) {
    TRunnerSettings settings;
    settings.WorkerPath = WorkerPath.toStdString();
    settings.LogLevel = llInfo;
    settings.KeepTemplate = true; // a job's worker costs a fork, not a library load
    runner = std::make_unique<TWorkerRunner>(settings);
  } else {
    runner = std::make_unique<TInProcessRunner>(LibFolder().toStdString(), llInfo);
  }
  BatchInWorkers = inWorkers;
  if (!Session->Start(std::move(runner), run == TRun::Left ? nullptr : &rows)) {
    SetCaption(" [Done]"); // nothing to run: there is no batch to wait for
    return;
  }
  // Even a batch that ends at once finds this set: its end is queued to this thread, which is
  // still in this method.
  State = TBatchState::Running;
  btnConvert->setFocus();
  SetCaption(" [Converting...]");
  SetBusy(true);
  ShowTotal();
}

// Brings back a batch whose journal says it did not end. Nothing is asked when the file gives no
// contents, the batch ended, or another has started meanwhile. On yes, the session gets the old
// settings and jobs, the list and the widgets follow, and StartBatch runs what is left.
void TfrmMain::OfferCutBatch() {
  std::string problem;
  std::optional<TQueueJournal::TContents> cut =
      TQueueJournal::Read(QueueFile().toStdString(), problem);
  if (!cut || cut->Ended || State != TBatchState::Idle)
    return;
  int left = 0;
  // A true comparison adds 1: of 10 jobs with 7 ended, the question names 3 of 10.
  for (const TBatchJob& job : cut->Jobs)
    left += !HasEnded(job.State);
  // The format is looked up by its text in the table as loaded now; if its row is gone, no offer
  // is made.
  const TPresetRow* row = PresetTable.Find(cut->Settings.Row.Text);
  if (left == 0 || !row)
    return;
  if (!Dialogs.AskYesNo(this,
                        QString("The last batch was cut before it ended: %1 of its %2 files "
                                "were not converted yet.\r\nBring the list back and convert them?")
                            .arg(left)
                            .arg(cut->Jobs.size()),
                        BaseCaption)) {
    QFile::remove(QueueFile()); // asked once
    return;
  }
  TBatchSettings batch = cut->Settings;
  // The table's present row replaces the stored one, so changes made to the preset since then
  // apply.
  batch.Row = *row;
  Session->SetSettings(batch);
  Session->Restore(std::move(cut->Jobs));
  Jobs->Reload();
  selFormat->setCurrentText(QString::fromStdString(row->Text));
  chkSameFolder->setChecked(batch.SameFolder);
  chkSameFolderClick();
  if (!batch.SameFolder)
    txtOutput->setText(QString::fromStdString(batch.OutputFolder));
  StartBatch(TRun::Left);
}

bool TfrmMain::ChosenRowHasVideo() const {
  const TPresetRow* row = PresetTable.Find(selFormat->currentText().toStdString());
  return row && !row->VideoCodec.empty();
}

int TfrmMain::JobsToRun() const {
  return JobsAtOnce(selJobs->currentIndex(), QThread::idealThreadCount());
}

// Puts the batch's size limit in `limit`, or returns false when the text is not a usable size. An
// audio row or an empty field leaves the preset's own limit; otherwise the typed size replaces it,
// even when larger. Zero and negative sizes are refused like unreadable ones.
bool TfrmMain::SizeLimitFor(const TPresetRow& row, int64_t& limit) {
  limit = row.SizeLimitBytes;
  const QString text = txtMaxSize->text().trimmed();
  if (row.VideoCodec.empty() || text.isEmpty())
    return true;
  const std::optional<int64_t> bytes = ParseSize(text.toStdString());
  if (!bytes || *bytes <= 0) {
    Dialogs.Message(this, "\"" + text + "\" is not a size (e.g. 8M, 500K, 1.5G).", "Max size",
                    TDialogs::Warning);
    txtMaxSize->setFocus();
    return false;
  }
  limit = *bytes;
  return true;
}

// The batch as a whole: ended rows count in full, running ones by their
// share; the time left follows from the share done so far.
void TfrmMain::ShowTotal() {
  const TBatchSession::TTotal total = Session->Total();
  if (total.Jobs == 0) { // no batch since the list was edited
    barTotal->setValue(0);
    lblTotal->clear();
    return;
  }
  // Cut, not rounded: a share of 0.999 shows 99.
  barTotal->setValue(int(total.Share * 100));
  QString text = QString("%1 of %2 files done").arg(total.Ended).arg(total.Jobs);
  // A negative time means it is not known; while stopping, the time is left out as well.
  if (State == TBatchState::Running && total.SecondsLeft >= 0)
    text += ", " + QString::fromStdString(ClockText(total.SecondsLeft)) + " left";
  lblTotal->setText(text);
}

// The list's actions ask this through Editable: rows may not be taken out while a batch runs or
// the reader is still adding some.
bool TfrmMain::QueueEditable() const { return State == TBatchState::Idle && !Adding(); }

// After an edit the list is the user's again: files added join it.
void TfrmMain::ListEdited() {
  LogRow = -1;
  ListConverted = false;
  ShowTotal();
}

// Builds the text from the model's roles, head first and log below, and is called again as the
// followed row's log grows. An out-of-range row is ignored.
void TfrmMain::ShowLog(int row) {
  if (row < 0 || row >= Jobs->rowCount())
    return;
  const QModelIndex status = Jobs->index(row, TJobTableModel::ColStatus);
  QString text = "Source: " + status.data(TJobTableModel::SourceRole).toString() + "\n";
  if (const QString output = status.data(TJobTableModel::OutputRole).toString(); !output.isEmpty())
    text += "Output: " + output + "\n";
  QString state = status.data().toString();
  if (const QString reason = status.data(Qt::ToolTipRole).toString(); !reason.isEmpty())
    state += ": " + reason;
  const QString log = status.data(TJobTableModel::LogRole).toString();
  // Names the last batch's format, since the box may have been changed after it; before a first
  // batch the box is all there is.
  text += "Format: " + (LastBatchFormat.isEmpty() ? selFormat->currentText() : LastBatchFormat) +
          "\nStatus: " + state + "\n\n" + log + (log.isEmpty() ? "" : "\n");
  if (!LogView)
    LogView = new TJobLogView(this);
  LogRow = row;
  LogView->Show("Log of " + Jobs->index(row, ColSource).data().toString(), text);
}

// Said on the desktop when the user is elsewhere.
void TfrmMain::NotifyBatchEnd() {
  if (isActiveWindow())
    return;
  const TBatchSession::TTotal total = Session->Total();
  QString text = QString("%1 of %2 files converted").arg(total.Done).arg(total.Jobs);
  if (total.Failed > 0)
    text += QString(", %1 failed").arg(total.Failed);
  Dialogs.Notify(this, BaseCaption, text + ".");
}

// Locks what would change a running batch and leaves the Convert button enabled to stop it.
// Unlocking restores conditions instead of switching all on: the size field needs a video row, the
// folder field a cleared same-folder box.
void TfrmMain::SetBusy(bool busy) {
  btnConvert->setText(busy ? "Stop" : "Convert!");
  btnOpen->setEnabled(!busy);
  btnAddFolder->setEnabled(!busy);
  selFormat->setEnabled(!busy);
  txtMaxSize->setEnabled(!busy && ChosenRowHasVideo());
  selJobs->setEnabled(!busy);
  chkSameFolder->setEnabled(!busy && chkSameFolder->isVisible());
  txtOutput->setEnabled(!busy && !chkSameFolder->isChecked());
  btnFolderChange->setEnabled(txtOutput->isEnabled());
}

void TfrmMain::JobChanged(int) { ShowTotal(); }

// Closes a batch in an order that matters: the watch learns how the jobs ended, State returns to
// Idle, then files that waited are taken up. Idle has to come before AddRow, which would otherwise
// put them back in PendingFiles. Watched files come last because they start the next batch.
void TfrmMain::BatchEnded() {
  const bool stopped = State == TBatchState::Stopping;
  // What became of the watched files; a job the stop caught is converted
  // again when the folder is next watched.
  for (int row = 0; row < Jobs->rowCount(); ++row) {
    const TBatchJob job = Session->Job(row);
    if (!HasEnded(job.State))
      continue;
    Watch->Ended(QString::fromStdString(job.Source),
                 job.State == TJobState::Done       ? TWindowWatch::TEnd::Done
                 : job.State == TJobState::Canceled ? TWindowWatch::TEnd::Stopped
                                                    : TWindowWatch::TEnd::Failed,
                 QFileInfo(QString::fromStdString(job.Output)).absoluteFilePath());
  }
  if (stopped && Watch->Watching()) { // Stop ends the watch too
    // The waiting files go too, or the check further down would start a new batch right after the
    // stop.
    Watch->Stop();
    WatchedWaiting.clear();
    ShowWatch();
  }
  State = TBatchState::Idle;
  SetBusy(false);
  ShowTotal();
  if (stopped) {
    SetCaption(" [Job Canceled]");
  } else {
    SetCaption(" [Done]");
    NotifyBatchEnd();
    // Kept for the question in btnConvertClick; a stopped batch does not count as converted to
    // this format.
    LastConvertedFormat = selFormat->currentText();
  }
  ListConverted = true;
  // Files added while the batch ran begin the next list.
  const std::vector<std::pair<QString, QString>> pending = std::move(PendingFiles);
  PendingFiles.clear();
  // Without waiting files the ended rows stay in view.
  if (!pending.empty())
    NewList();
  for (const auto& [path, error] : pending)
    AddRow(path, error);
  if (!WatchedWaiting.isEmpty())
    ConvertWatched();
  // By now a batch of watched files may already be running.
  emit BatchFinished();
}

// Starts or ends the watch. Ending it drops files that arrived but were not listed yet, while a
// running batch goes on. A problem with the start is told to the user without ending the watch
// here.
void TfrmMain::btnWatchClick() {
  if (Watch->Watching()) {
    Watch->Stop();
    WatchedWaiting.clear();
    ShowWatch();
    return;
  }
  if (!LoadLibraries())
    return;
  const QString folder = Dialogs.PickFolder(this, "Watch a Folder: Convert What Arrives in It");
  if (folder.isEmpty())
    return;
  Watch->Start(folder);
  if (!Watch->Problem().isEmpty())
    Dialogs.Message(this, Watch->Problem() + ": what was converted before may be converted again.",
                    "Information", TDialogs::Information);
  ShowWatch();
}

void TfrmMain::ShowWatch() {
  const bool watching = Watch->Watching();
  btnWatch->setText(watching ? "Stop Watching" : "Watch a Folder...");
  lblWatch->setVisible(watching);
  if (!watching)
    return;
  // FolderGone leads here too, so the text depends on whether the folder exists at this moment.
  lblWatch->setText(QDir(Watch->Folder()).exists()
                        ? "Watching " + Watch->Folder() + ": what arrives there is converted."
                        : "Waiting for " + Watch->Folder() + " to come back.");
}

// Files queue up first and are converted at once only when nothing else is going on; otherwise
// FilesRead or BatchEnded takes the queue.
void TfrmMain::WatchedFileArrived(const QString& path) {
  WatchedWaiting << path;
  if (State == TBatchState::Idle && !Adding())
    ConvertWatched();
}

// Lists the waiting files at the end and runs the ready rows, so rows that ended stay as they are,
// while other rows still ready run along. The queue is emptied before the start, so that no file
// in it is listed again.
void TfrmMain::ConvertWatched() {
  for (const QString& path : WatchedWaiting)
    Jobs->Add(path, QString());
  WatchedWaiting.clear();
  StartBatch(TRun::Ready);
}

void TfrmMain::dragEnterEvent(QDragEnterEvent* event) {
  // Drops follow the Add button: while a batch runs it is disabled and the drag is refused.
  // Whether the addresses are local files is checked at the drop.
  if (event->mimeData()->hasUrls() && btnOpen->isEnabled())
    event->acceptProposedAction();
}

void TfrmMain::dropEvent(QDropEvent* event) {
  QStringList files;
  // Web addresses are passed over, and a drop with nothing but those is not accepted.
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile())
      files << url.toLocalFile();
  if (files.isEmpty())
    return;
  if (!LoadLibraries())
    return;
  AddFiles(files);
  event->acceptProposedAction();
}

// Serves two widgets: a double click on the folder field opens the picker, and a click on the
// banner opens the website. Returning true keeps the event from the widget itself. A disabled
// folder field, during a batch or with the same-folder box on, does not open the picker.
bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == txtOutput && event->type() == QEvent::MouseButtonDblClick && txtOutput->isEnabled()) {
    btnFolderChangeClick();
    return true;
  }
  if (watched->objectName() == "Image1" && event->type() == QEvent::MouseButtonRelease) {
    Dialogs.OpenUrl(ProductWebsite);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TfrmMain::ShowLibraries() {
  QDialog panel(this);
  panel.setWindowTitle("More Software");
  auto* layout = new QVBoxLayout(&panel);
  auto* text = new QPlainTextEdit(&panel);
  text->setReadOnly(true);
  text->setPlainText(QString::fromStdString(DescribeLibraries(LibFolder().toStdString(), PresetTable)));
  layout->addWidget(text);
  auto* close = new QPushButton("Close", &panel);
  connect(close, &QPushButton::clicked, &panel, &QDialog::accept);
  layout->addWidget(close);
  panel.resize(480, 260);
  // Waits here until the panel is closed; it lives on the stack and takes its children with it on
  // return.
  panel.exec();
}

// The files are added from the event loop, after the window is shown, and are captured by value
// because the caller's list may be gone by then. With the window as context, the call is dropped
// if the window is destroyed first.
void ShowWithFiles(TfrmMain& window, const QStringList& files) {
  window.show();
  if (!files.isEmpty())
    QTimer::singleShot(0, &window, [&window, files] { window.AddStartFiles(files); });
}
