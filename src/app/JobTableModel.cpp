/*
 * Keeps the window's copy of the batch: Rows holds the jobs' figures and Logs their lines, both in
 * the session's order, so one row number serves all three. Edits go to the session first and then
 * into the copy. Events do not touch the copy directly: JobChanged, JobLogged and BatchEnded queue
 * a call to the window's thread, where the copy is updated and the signals the window listens to
 * are emitted.
 */
#include "JobTableModel.h"

#include "RowProgress.h"

#include <QDir>
#include <QFileInfo>

using namespace kestro;

namespace {

const char* LevelName(TLogLevel level) {
  switch (level) {
  case llError: return "error";
  case llInfo: return "info";
  default: return "debug";
  }
}

// The figures a row shows, without the log lines the session keeps with it.
TBatchJob Figures(const TBatchJob& job) {
  // A field of TBatchJob not copied here keeps its default in Rows, so a new figure to be shown
  // must be added to this list.
  TBatchJob figures;
  figures.Source = job.Source;
  figures.State = job.State;
  figures.Progress = job.Progress;
  figures.Output = job.Output;
  figures.OutputSize = job.OutputSize;
  figures.Reason = job.Reason;
  return figures;
}

} // namespace

TJobTableModel::TJobTableModel(TBatchSession& session, QObject* parent)
    : QAbstractTableModel(parent), Session(session) {
  Session.AddListener(this);
}

int TJobTableModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: a row has no rows under it, so a valid parent gives 0.
  return parent.isValid() ? 0 : int(Rows.size());
}

int TJobTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

// A skipped job reads as failed, and a state without a case of its own, such as Waiting, as ready.
QString TJobTableModel::Caption(TJobState state) {
  switch (state) {
  case TJobState::Done: return "Done";
  case TJobState::Failed:
  case TJobState::Skipped: return "Failed";
  case TJobState::Canceled: return "Canceled";
  default: return "Ready";
  }
}

QVariant TJobTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(Rows.size()))
    return {};
  const TBatchJob& job = Rows[size_t(index.row())];
  const QFileInfo source(QString::fromStdString(job.Source));
  switch (role) {
  case Qt::DisplayRole:
    if (index.column() == ColSource)
      return source.fileName();
    if (index.column() == ColPath)
      return QDir::toNativeSeparators(source.absolutePath() + "/");
    // The share is cut to whole percent: 0.456 becomes 45.
    if (job.State == TJobState::Running)
      return TRowProgress{int(job.Progress.Share * 100), job.Progress.Speed,
                          job.Progress.SecondsLeft}
          .Caption();
    return Caption(job.State);
  case Qt::ToolTipRole:
    return index.column() == ColStatus ? QString::fromStdString(job.Reason) : QVariant();
  case StateRole: return int(job.State);
  case ShareRole: return job.Progress.Share;
  case SpeedRole: return job.Progress.Speed;
  case SecondsLeftRole: return job.Progress.SecondsLeft;
  case SourceRole: return source.absoluteFilePath();
  case OutputRole: return QString::fromStdString(job.Output);
  case LogRole: return Logs[size_t(index.row())].join('\n');
  default: return {};
  }
}

QVariant TJobTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
    return {};
  switch (section) {
  case ColSource: return "Source";
  case ColStatus: return "Status";
  case ColPath: return "Path";
  default: return {};
  }
}

void TJobTableModel::Add(const QString& source, const QString& problem) {
  // The new row's number is the old length, which also finds the job in the session as long as
  // both lists are equally long.
  const int row = int(Rows.size());
  beginInsertRows(QModelIndex(), row, row);
  Session.Add(source.toStdString(), problem.toStdString());
  Rows.push_back(Figures(Session.Job(row)));
  Logs.emplace_back();
  endInsertRows();
}

void TJobTableModel::Remove(std::vector<int> rows) {
  // Highest row first and without duplicates, so that erasing one log does not shift those still
  // to go: 1, 3, 1 becomes 3, 1.
  std::sort(rows.rbegin(), rows.rend());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  Session.Remove(rows);
  for (int row : rows)
    if (row >= 0 && row < int(Logs.size()))
      Logs.erase(Logs.begin() + row);
  Reload();
}

void TJobTableModel::Reload() {
  beginResetModel();
  Rows.clear();
  for (const TBatchJob& job : Session.Jobs())
    Rows.push_back(Figures(job));
  // Logs has no counterpart in the session's jobs as read here, so it is only fitted to the new
  // length; existing lines stay with their row number.
  Logs.resize(Rows.size());
  for (size_t row = 0; row < Rows.size(); ++row)
    if (Rows[row].State == TJobState::Ready)
      Logs[row].clear(); // a new run, a new log
  endResetModel();
}

TJobState TJobTableModel::State(int row) const { return Rows.at(size_t(row)).State; }

const TBatchJob& TJobTableModel::Job(int row) const { return Rows.at(size_t(row)); }

int TJobTableModel::Count(std::initializer_list<TJobState> states) const {
  int count = 0;
  for (const TBatchJob& job : Rows)
    count += std::find(states.begin(), states.end(), job.State) != states.end();
  return count;
}

void TJobTableModel::Apply(int row, const TBatchJob& job) {
  if (row < 0 || row >= int(Rows.size()))
    return;
  // Compared with the old state before it is overwritten below, so that the closing line is added
  // once, on the step from not ended to ended.
  const bool ended = HasEnded(job.State) && !HasEnded(Rows[size_t(row)].State);
  if (job.State == TJobState::Waiting)
    Logs[size_t(row)].clear();
  Rows[size_t(row)] = job;
  if (ended) { // the log says how it ended
    Logs[size_t(row)] << (job.State == TJobState::Done
                              ? "Done: " + QString::fromStdString(job.Output)
                          : job.State == TJobState::Canceled
                              ? QString("Canceled")
                              : "Failed: " + QString::fromStdString(job.Reason));
    emit LogGrew(row);
  }
  emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
  emit RowChanged(row);
}

void TJobTableModel::JobChanged(int index, const TBatchJob& job, TJobChange) {
  // The figures are copied on the calling thread; the queued call must not refer to `job`, which
  // may have changed by the time it runs.
  QMetaObject::invokeMethod(
      this, [this, index, figures = Figures(job)] { Apply(index, figures); }, Qt::QueuedConnection);
}

void TJobTableModel::JobLogged(int index, TLogLevel level, const std::string& line) {
  if (index < 0 || level == llQuiet)
    return;
  const QString text = QString("[%1] ").arg(LevelName(level)) + QString::fromStdString(line).trimmed();
  QMetaObject::invokeMethod(
      this,
      [this, index, text] {
        // Checked on the window's thread, because rows may have been removed between the logging
        // and this call.
        if (index >= int(Logs.size()))
          return;
        QStringList& log = Logs[size_t(index)];
        // A full log drops its oldest line for the new one, so its length stays bounded however
        // much a job says.
        if (log.size() >= int(TBatchJob::LogLinesKept))
          log.removeFirst();
        log << text;
        emit LogGrew(index);
      },
      Qt::QueuedConnection);
}

void TJobTableModel::BatchEnded() {
  // Goes through the same queue as the row changes, so those posted earlier are applied before the
  // end is announced.
  QMetaObject::invokeMethod(this, [this] { emit BatchFinished(); }, Qt::QueuedConnection);
}
