#pragma once

#include <QColor>
#include <QFont>
#include <QHash>
#include <QString>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>

class QAbstractItemView;

// Draws the sidebar's rows: a rounded highlight in the window's accent
// colour, the row's symbol and its texts, always as plain text.
class SidebarRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    enum Role {
        SymbolRole = Qt::UserRole + 40, // icon name
        HighlightedRole,                // drawn with the highlight
        CheckedRole,                    // a check mark at the end
    };
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The accent colour at the opacity of a highlighted row.
    static QColor highlight(double opacity);
};

// Draws a conversation row: its engine's badge, its title on at most two
// lines and, while its answer runs, a small spinning mark; below, the
// history view's label outside the active view, and its import source.
class ConversationRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // Advances the spinning mark.
    void tick() { ++m_phase; }

    // How many titles were wrapped to be painted.
    int titlesWrappedForPaint() const { return m_wrappedForPaint; }
    // How many rows were measured.
    int rowsMeasured() const { return m_measured; }

    // Measures titles ahead for `list` in its font as it is now, at each of
    // `listWidths` (its width now, and the one it would take should its
    // surroundings change it): the returned work runs on a worker, and what
    // it returns on this thread hands its measures to this delegate.
    std::function<std::function<void()>(const QList<QString> &titles)> measureAhead(const QAbstractItemView &list,
                                                                                     const QList<int> &listWidths);

private:
    int titleWidth(const QStyleOptionViewItem &option) const;
    static int titleWidthIn(int listWidth);
    int titleLineCount(const QString &title, const QFont &font, int width) const;
    using LineCounts = QHash<int, QHash<QString, int>>; // by title width, then title
    void keepLineCounts(const QFont &font, const LineCounts &counts);
    int m_phase = 0;
    // How many lines each title takes in one font, at the last two widths
    // (a list beside a scroll bar that comes and goes): a list of rows of
    // their own heights measures every row it shows again whenever its rows
    // change (a batch more, a new list, its own height followed), and
    // wrapping the title is most of what measuring a row costs.
    mutable LineCounts m_lineCounts;
    mutable QFont m_lineCountsFont;
    // The lines of the titles painted, at one width in one font: the list
    // repaints whole at each batch of rows, each selection, each scroll.
    QStringList paintedLines(const QString &title, const QFont &font, int width) const;
    mutable QHash<QString, QStringList> m_paintedLines;
    mutable QFont m_paintedFont;
    mutable int m_paintedWidth = -1;
    mutable int m_wrappedForPaint = 0;
    mutable int m_measured = 0;
    // The fonts' measures for the list's font: a list lays out every row it
    // shows at each change, and finding a font's engine costs more than the
    // rest of a row's measure.
    struct Metrics {
        QFont base;
        QFont title;
        int titleLineSpacing = 0;
        int captionHeight = 0;
    };
    const Metrics &metricsFor(const QFont &base) const;
    mutable std::optional<Metrics> m_metrics;
};
