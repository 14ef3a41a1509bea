// Draws a running row's Status cell as a bar with its speed and time left,
// from the row's roles (see TJobTableModel).
#pragma once

#include <QStyledItemDelegate>

class TStatusDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
};
