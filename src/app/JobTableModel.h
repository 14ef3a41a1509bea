// The window's list: one row per job of the batch session, its state and
// figures read through roles, never parsed back out of a cell's text. The
// session's events come on its runner's threads and are applied here on the
// window's thread, in the order each job raised them.
#pragma once

#include "BatchSession.h"

#include <QAbstractTableModel>
#include <QStringList>

#include <vector>

class TJobTableModel : public QAbstractTableModel, public kestro::TBatchListener {
  Q_OBJECT
public:
  enum TColumn { ColSource, ColStatus, ColPath, ColumnCount };
  enum TRole {
    StateRole = Qt::UserRole + 1, // kestro::TJobState, as an int
    ShareRole,                    // 0 to 1 of a running job
    SpeedRole,                    // a multiple of real time; 0: not known yet
    SecondsLeftRole,              // -1: not known
    SourceRole,                   // the source's path
    OutputRole,                   // its output, once planned
    LogRole,                      // its job's lines, state and reason first
  };

  explicit TJobTableModel(kestro::TBatchSession& session, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  // The list's edits, while no batch runs: a source at the end (Failed
  // with `problem` when it cannot be read), rows taken out.
  void Add(const QString& source, const QString& problem);
  void Remove(std::vector<int> rows);
  // Reads the session's list again (rows made ready, a list brought back).
  void Reload();
  kestro::TJobState State(int row) const;
  const kestro::TBatchJob& Job(int row) const;
  // Rows in one of `states`.
  int Count(std::initializer_list<kestro::TJobState> states) const;
  // What the Status column says of a state: "Ready", "Done", "Failed", "Canceled".
  static QString Caption(kestro::TJobState state);

signals:
  void RowChanged(int row); // its state or figures
  void LogGrew(int row);
  void BatchFinished(); // the session's batch ended, every row told

private:
  // kestro::TBatchListener, on the runner's threads.
  void JobChanged(int index, const kestro::TBatchJob& job, kestro::TJobChange change) override;
  void JobLogged(int index, kestro::TLogLevel level, const std::string& line) override;
  void BatchEnded() override;
  void Apply(int row, const kestro::TBatchJob& job);

  kestro::TBatchSession& Session;
  std::vector<kestro::TBatchJob> Rows; // as last told, without their log lines
  std::vector<QStringList> Logs;       // each row's, as the window shows them
};
