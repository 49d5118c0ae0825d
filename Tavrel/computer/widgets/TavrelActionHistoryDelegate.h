#pragma once

#include <QHash>
#include <QPixmap>
#include <QStyledItemDelegate>

class TavrelActionHistoryModel;

// Draws one journal entry in three lines: the engine badge, the action and
// its status; the target when there is one; the provider with the
// authorisation and the start time.
class TavrelActionHistoryDelegate : public QStyledItemDelegate {
public:
    static constexpr int badgeSize = 18;
    static constexpr int lineSpacing = 7;

    explicit TavrelActionHistoryDelegate(TavrelActionHistoryModel *model, QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    QPixmap badge(const QString &engine, const QPalette &palette, qreal ratio) const;

    TavrelActionHistoryModel *m_model;
    mutable QHash<QString, QPixmap> m_badges;
};
