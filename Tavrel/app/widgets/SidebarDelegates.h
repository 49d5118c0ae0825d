#pragma once

#include <QColor>
#include <QFont>
#include <QHash>
#include <QString>
#include <QStyledItemDelegate>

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

private:
    int titleWidth(const QStyleOptionViewItem &option) const;
    int titleLineCount(const QString &title, const QFont &font, int width) const;
    int m_phase = 0;
    // How many lines each title takes at one width in one font: a list of
    // rows of their own heights measures every row it shows again whenever
    // its rows change (a batch more, a new list, its own height followed),
    // and wrapping the title is most of what measuring a row costs.
    mutable QHash<QString, int> m_lineCounts;
    mutable int m_lineCountsWidth = -1;
    mutable QFont m_lineCountsFont;
};
