#pragma once

#include <QFont>
#include <QSize>
#include <QStyledItemDelegate>
#include <QTextLayout>

#include <memory>
#include <utility>
#include <vector>

// Draws the quick conversation's rows as the standard delegate does, but
// remembers each row's size: the list lays every row out again whenever one
// changes, and measuring a thousand wrapped texts for each streamed piece of
// an answer would hold the interface. A row is measured again only when its
// text changed or the width did. Drawing keeps each shown row's text laid
// out too: the style lays a row's whole text out three times each time it
// is drawn, and a streamed answer's row is drawn at every piece. A plain
// row is measured from that same layout, with the margins the style adds
// learnt once, so a streamed piece lays its row out once.
class QuickMessageDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit QuickMessageDelegate(QAbstractItemModel *model, QObject *parent = nullptr);

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // Rows measured since the last call (benchmarks, tests).
    int takeMeasured();

private:
    struct Laid {
        QString text;
        QFont font;
        int width = 0;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        Qt::Alignment alignment;
        std::shared_ptr<QTextLayout> layout;
        bool fits = true; // no line wider than the width
        qreal widest = 0; // the widest line's natural width
        qreal height = 0;
    };
    const Laid &laidOut(const QStyleOptionViewItem &option, int width) const;
    void forget(int first, int last);

    // The rows drawn lately, most recent last.
    mutable std::vector<Laid> m_laid;

    QSize measure(const QStyleOptionViewItem &option, const QModelIndex &index) const;

    // Sizes by row, for each width the list asked at lately.
    mutable std::vector<std::pair<int, std::vector<QSize>>> m_sizes;
    // What the style adds around a row's text, learnt from the style itself.
    struct Margins {
        const QStyle *style = nullptr;
        QSize added;
    };
    mutable Margins m_margins;
    mutable int m_measured = 0;
};
