#pragma once

#include <QSize>
#include <QStyledItemDelegate>

#include <utility>
#include <vector>

// Draws the quick conversation's rows as the standard delegate does, but
// remembers each row's size: the list lays every row out again whenever one
// changes, and measuring a thousand wrapped texts for each streamed piece of
// an answer would hold the interface. A row is measured again only when its
// text changed or the width did.
class QuickMessageDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit QuickMessageDelegate(QAbstractItemModel *model, QObject *parent = nullptr);

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // Rows measured since the last call (benchmarks, tests).
    int takeMeasured();

private:
    void forget(int first, int last);

    // Sizes by row, for each width the list asked at lately.
    mutable std::vector<std::pair<int, std::vector<QSize>>> m_sizes;
    mutable int m_measured = 0;
};
