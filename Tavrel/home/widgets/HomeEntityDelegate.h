#pragma once

#include <QStyledItemDelegate>

// One entity row: its name, its state below in a smaller dimmed font, and on
// the right the "Ajouter une action" menu button. Only visible rows are
// painted, so a server with thousands of entities costs nothing.
class HomeEntityDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit HomeEntityDelegate(QObject *parent = nullptr);

    // Where the menu button of a row drawn in `rowRect` is.
    QRect buttonRect(const QRect &rowRect, const QWidget *widget) const;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};
