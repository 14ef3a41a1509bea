/*
 * Turns triggered actions and activated rows of the job table into opened files, shown logs and
 * removed or retried rows. The actions belong to the view and look up its current row or selection
 * only when triggered. Whatever changes the rows asks Editable first and does nothing while that
 * callback is unset or says no; the removals then report through Edited. Showing a log and
 * retrying are handed to callbacks too, and an unset one is skipped.
 */
#include "BatchActions.h"

#include "Dialogs.h"
#include "JobTableModel.h"

#include <QAction>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QTreeView>
#include <QUrl>

using kestro::TJobState;

TBatchActions::TBatchActions(QTreeView& view, TJobTableModel& model, TDialogs& dialogs)
    : QObject(&view), View(view), Model(model), Dialogs(dialogs) {
  Open = new QAction("Open", &view);
  connect(Open, &QAction::triggered, this, [this] { OpenRow(View.currentIndex().row()); });
  ShowInFolder = new QAction("Show in Folder", &view);
  connect(ShowInFolder, &QAction::triggered, this, [this] { ShowFolder(); });
  ShowLog = new QAction("Show Log...", &view);
  connect(ShowLog, &QAction::triggered, this, [this] {
    if (View.currentIndex().isValid() && ShowLogOf)
      ShowLogOf(View.currentIndex().row());
  });
  Remove = new QAction("Remove", &view);
  Remove->setShortcut(QKeySequence::Delete);
  // Delete acts only while the view itself has the focus, so pressing it in another widget removes
  // no jobs.
  Remove->setShortcutContext(Qt::WidgetShortcut);
  connect(Remove, &QAction::triggered, this, [this] { RemoveSelected(); });
  ClearFinished = new QAction("Clear Finished", &view);
  connect(ClearFinished, &QAction::triggered, this, [this] { ClearFinishedRows(); });
  RetryFailed = new QAction("Retry Failed", &view);
  connect(RetryFailed, &QAction::triggered, this, [this] {
    // Skipped rows count as well as failed ones; with neither, the callback is not called.
    if (Editable && Editable() && Model.Count({TJobState::Failed, TJobState::Skipped}) > 0 &&
        RetryFailedRows)
      RetryFailedRows();
  });
  view.addActions({Open, ShowInFolder, ShowLog, Remove, ClearFinished, RetryFailed});
  // Enter and a double-click.
  connect(&view, &QTreeView::activated, this,
          [this](const QModelIndex& index) { OpenRow(index.row()); });
}

void TBatchActions::OpenRow(int row) {
  // With no current row the index is invalid and its row is -1, which ends here.
  if (row < 0 || row >= Model.rowCount())
    return;
  if (Model.State(row) != TJobState::Done) { // what went wrong, or how far it is
    if (ShowLogOf)
      ShowLogOf(row);
    return;
  }
  const QString output = QString::fromStdString(Model.Job(row).Output);
  // The output may have been moved or deleted since the job finished.
  if (!output.isEmpty() && QFileInfo::exists(output))
    Dialogs.OpenUrl(QUrl::fromLocalFile(output).toString());
}

// The folder of the row's output once it is done, else of its source.
void TBatchActions::ShowFolder() {
  const int row = View.currentIndex().row();
  if (row < 0 || row >= Model.rowCount())
    return;
  const kestro::TBatchJob& job = Model.Job(row);
  const std::string& file =
      job.State == TJobState::Done && !job.Output.empty() ? job.Output : job.Source;
  Dialogs.OpenUrl(
      QUrl::fromLocalFile(QFileInfo(QString::fromStdString(file)).absolutePath()).toString());
}

void TBatchActions::RemoveSelected() {
  if (!Editable || !Editable())
    return;
  std::vector<int> rows;
  for (const QModelIndex& index : View.selectionModel()->selectedRows())
    rows.push_back(index.row());
  if (rows.empty())
    return;
  Model.Remove(rows);
  if (Edited)
    Edited();
}

void TBatchActions::ClearFinishedRows() {
  if (!Editable || !Editable())
    return;
  std::vector<int> rows;
  for (int row = 0; row < Model.rowCount(); ++row)
    if (Model.State(row) == TJobState::Done)
      rows.push_back(row);
  // States Done, Failed, Done give rows 0 and 2, numbered as before any removal.
  Model.Remove(rows);
  if (Edited)
    Edited();
}
