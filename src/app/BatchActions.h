// The list's own actions, in its context menu: open a done row's output,
// show its folder, show a row's log, remove rows, clear the finished ones
// and retry the failed ones. What they do to the batch goes through the
// window's callbacks; which rows they act on, through the view.
#pragma once

#include <QObject>

#include <functional>
#include <vector>

class QAction;
class QTreeView;
class TDialogs;
class TJobTableModel;

class TBatchActions : public QObject {
  Q_OBJECT
public:
  TBatchActions(QTreeView& view, TJobTableModel& model, TDialogs& dialogs);

  QAction* Open = nullptr;
  QAction* ShowInFolder = nullptr;
  QAction* ShowLog = nullptr;
  QAction* Remove = nullptr; // also the Delete key
  QAction* ClearFinished = nullptr;
  QAction* RetryFailed = nullptr;

  // Set by the window.
  std::function<bool()> Editable;          // no batch runs and no file is being read
  std::function<void()> Edited;            // after rows were taken out
  std::function<void()> RetryFailedRows;   // a batch of the failed rows
  std::function<void(int row)> ShowLogOf;  // the row's log in the log view

  // A done row's output in the desktop's application; another row's log.
  void OpenRow(int row);

private:
  void RemoveSelected();
  void ClearFinishedRows();
  void ShowFolder();

  QTreeView& View;
  TJobTableModel& Model;
  TDialogs& Dialogs;
};
