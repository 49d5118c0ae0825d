#pragma once

#include <QStyledItemDelegate>

// Draws a Codex thread row: its title in medium weight and its preview in
// the caption font and secondary colour, each on at most two lines, as
// plain text; the whole row is the click target.
class CodexThreadDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    enum Role {
        TitleRole = Qt::UserRole + 1,
        PreviewRole,
    };
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};
