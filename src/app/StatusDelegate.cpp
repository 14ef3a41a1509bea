/*
 * Paints the cell as a progress bar while its row is running and leaves other states to the base
 * class. The figures are read from the model's roles at each paint, so the delegate keeps no
 * state.
 */
#include "StatusDelegate.h"

#include "JobTableModel.h"
#include "RowProgress.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOptionProgressBar>

void TStatusDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  if (index.data(TJobTableModel::StateRole).toInt() != int(kestro::TJobState::Running)) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  QStyleOptionProgressBar bar;
  bar.rect = option.rect.adjusted(2, 3, -2, -3);
  bar.minimum = 0;
  bar.maximum = 100;
  // The share is a fraction and is truncated: 0.429 shows as 42.
  bar.progress = std::clamp(int(index.data(TJobTableModel::ShareRole).toDouble() * 100), 0, 100);
  bar.text = TRowProgress{bar.progress, index.data(TJobTableModel::SpeedRole).toDouble(),
                          index.data(TJobTableModel::SecondsLeftRole).toDouble()}
                 .Caption();
  bar.textVisible = true;
  bar.state = option.state | QStyle::State_Horizontal;
  QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
}
