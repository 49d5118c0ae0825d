/*
 * Sizes and paints the sidebar's rows, simple ones with a symbol and one text, and conversation
 * rows with a wrapped title and optional captions. For conversations, sizeHint() needs only the
 * number of title lines while paint() needs the lines themselves, so each has its own cache, keyed
 * by title and dropped when the font changes. measureAhead() can fill the line counts from a
 * worker. Sizing and painting must use the same width, fonts and spacing, or text would overrun
 * its row.
 */
#include "Tavrel/app/widgets/SidebarDelegates.h"

#include "Tavrel/app/widgets/ConversationListModel.h"
#include "Tavrel/shell/widgets/MainIcons.h"
#include "Tavrel/services/widgets/TavrelTouchLayout.h"
#include "Tavrel/shell/widgets/ElidedLines.h"

#include "Tavrel/shell/TavrelPalette.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

namespace {

constexpr int rowInset = 6;   // the highlight's distance from the list edges
constexpr int textInset = 10; // the content's distance from the highlight
constexpr int verticalPadding = 5;
constexpr int lineGap = 3;
constexpr int titlePixelSize = 13;

// A fixed pixel size keeps the list's family and style but not its size.
QFont titleFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(titlePixelSize);
    return font;
}

QFont captionFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(11);
    return font;
}

// One pixel is left free above and below, so two highlighted neighbours stay two pixels apart.
void paintHighlight(QPainter *painter, const QRect &rect, const QColor &color)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(rect.adjusted(rowInset, 1, -rowInset, -1)), 7, 7);
    painter->fillPath(path, color);
}

// Titles whose line counts a delegate keeps: a list scrolled through tens
// of thousands of rows starts over.
constexpr qsizetype keptTitles = 8192;

// The title cut to two lines, the second elided.
QStringList titleLines(const QString &title, const QFont &font, int width)
{
    return ElidedLines::wrap(title, font, width, 2);
}

} // namespace

QColor SidebarRowDelegate::highlight(double opacity)
{
    QColor accent = TavrelPalette::accent();
    accent.setAlphaF(float(opacity));
    return accent;
}

void SidebarRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (index.data(HighlightedRole).toBool())
        paintHighlight(painter, option.rect, highlight(0.22));
    // In a row 240 wide the content takes 240 - 2 * 16 = 208 and the text 208 - 24 = 184, or 166
    // beside a check mark, which costs 12 plus a gap of 6.
    const QRect content = option.rect.adjusted(rowInset + textInset, 0, -(rowInset + textInset), 0);
    const int iconSize = 16;
    const QIcon icon = MainIcons::icon(index.data(SymbolRole).toString());
    const QRect iconRect(content.left(), content.center().y() - iconSize / 2 + 1, iconSize, iconSize);
    icon.paint(painter, iconRect);
    QRect textRect = content.adjusted(iconSize + 8, 0, 0, 0);
    if (index.data(CheckedRole).toBool()) {
        const int check = 12;
        MainIcons::icon(QStringLiteral("object-select"))
            .paint(painter, QRect(content.right() - check, content.center().y() - check / 2, check, check));
        textRect.setRight(content.right() - check - 6);
    }
    painter->setFont(option.font);
    painter->setPen(option.palette.color(option.state & QStyle::State_Enabled ? QPalette::Active : QPalette::Disabled,
                                         QPalette::Text));
    const QString text =
        QFontMetrics(option.font).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, textRect.width());
    painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text);
    painter->restore();
}

QSize SidebarRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    // The tallest of three wins: a floor of 28, the font's height with 12 of padding, and the row
    // height given for touch.
    return {option.rect.width(),
            qMax(qMax(28, QFontMetrics(option.font).height() + 12), tavrelTouchRow(option.widget))};
}

int ConversationRowDelegate::titleWidth(const QStyleOptionViewItem &option) const
{
    // The list's width, the same when sizing a row and when painting it.
    int width = option.rect.width();
    // Outside an item view the option's own rectangle is the only width to go by.
    if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget))
        width = view->viewport()->width();
    return titleWidthIn(width);
}

int ConversationRowDelegate::titleWidthIn(int listWidth)
{
    // Badge, gap, and room for the spinning mark.
    return qMax(40, listWidth - 2 * (rowInset + textInset) - 16 - 8 - 18);
}

QStringList ConversationRowDelegate::paintedLines(const QString &title, const QFont &font, int width) const
{
    // A screenful of rows, and more: a long scroll only starts it again.
    constexpr qsizetype kept = 512;
    // The title alone is the key, so every entry must share one width and one font; a change of
    // either empties the table, as does reaching the limit.
    if (width != m_paintedWidth || font != m_paintedFont || m_paintedLines.size() >= kept) {
        m_paintedLines.clear();
        m_paintedWidth = width;
        m_paintedFont = font;
    }
    auto it = m_paintedLines.find(title);
    if (it == m_paintedLines.end()) {
        ++m_wrappedForPaint;
        it = m_paintedLines.insert(title, titleLines(title, font, width));
    }
    // Returned by value: the caller's lines stay valid even if a later call clears the table.
    return *it;
}

int ConversationRowDelegate::titleLineCount(const QString &title, const QFont &font, int width) const
{
    // Counts are not keyed by font, so those of another font cannot be kept.
    if (font != m_lineCountsFont) {
        m_lineCounts.clear();
        m_lineCountsFont = font;
    }
    // A third width drops both earlier ones: with 186 and 171 kept, asking for 150 starts again
    // from an empty table.
    if (!m_lineCounts.contains(width) && m_lineCounts.size() >= 2)
        m_lineCounts.clear();
    QHash<QString, int> &counts = m_lineCounts[width];
    if (const auto known = counts.constFind(title); known != counts.cend())
        return *known;
    // Only the table of this width starts over; the other width keeps its counts.
    if (counts.size() >= keptTitles)
        counts.clear();
    const int lines = int(titleLines(title, font, width).size());
    counts.insert(title, lines);
    return lines;
}

// Takes in counts measured elsewhere. It changes the same tables as titleLineCount() without a
// lock, so it must run on the delegate's own thread.
void ConversationRowDelegate::keepLineCounts(const QFont &font, const LineCounts &measured)
{
    if (font != m_lineCountsFont) {
        m_lineCounts.clear();
        m_lineCountsFont = font;
    }
    for (auto it = measured.cbegin(); it != measured.cend(); ++it) {
        // Makes room by dropping the widths that were not measured. With 186 and 171 kept and 186
        // and 150 measured, 171 goes and both measured widths remain.
        if (!m_lineCounts.contains(it.key()) && m_lineCounts.size() >= 2)
            m_lineCounts.removeIf([&](const auto &kept) { return !measured.contains(kept.key()); });
        // The titles measured are those of every row the new list shows:
        // what was kept beside them belongs to rows no longer shown, and is
        // measured again should they show. Shared, not merged: a merge grew
        // the table on this thread, title by title, as the list came in.
        m_lineCounts[it.key()] = *it;
    }
}

std::function<std::function<void()>(const QList<QString> &)>
ConversationRowDelegate::measureAhead(const QAbstractItemView &list, const QList<int> &listWidths)
{
    // Each thread its own copy: a font caches what it drew with for the
    // thread it was last used on.
    const QFont here = titleFont(list.font());
    const QFont there = titleFont(list.font());
    QList<int> widths;
    for (const int listWidth : listWidths) {
        // Different list widths can give one title width, as narrow ones all end at the floor of
        // 40; each is measured once.
        if (!widths.contains(titleWidthIn(listWidth)))
            widths.append(titleWidthIn(listWidth));
    }
    QPointer<ConversationRowDelegate> self(this);
    // This part runs on the worker and touches only its captured copies and the titles passed in.
    // The delegate's caches are left to the function it returns.
    return [self, here, there, widths](const QList<QString> &titles) -> std::function<void()> {
        LineCounts measured;
        for (const int width : widths) {
            QHash<QString, int> &counts = measured[width];
            counts.reserve(titles.size());
            for (const QString &title : titles) {
                if (!counts.contains(title))
                    counts.insert(title, int(titleLines(title, there, width).size()));
            }
        }
        return [self, here, measured = std::move(measured)] {
            // The delegate may have been destroyed while the worker ran, in which case the
            // measures are dropped. If the list's font has changed meanwhile, the next
            // titleLineCount() sees the mismatch and clears them.
            if (self)
                self->keepLineCounts(here, measured);
        };
    };
}

const ConversationRowDelegate::Metrics &ConversationRowDelegate::metricsFor(const QFont &base) const
{
    // One entry is enough while the rows share a font. The returned reference holds until a call
    // with another font replaces it.
    if (!m_metrics || m_metrics->base != base) {
        const QFont title = titleFont(base);
        m_metrics = Metrics{base, title, QFontMetrics(title).lineSpacing(), QFontMetrics(captionFont(base)).height()};
    }
    return *m_metrics;
}

QSize ConversationRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    ++m_measured;
    const Metrics &metrics = metricsFor(option.font);
    const int lines = titleLineCount(index.data(Qt::DisplayRole).toString(), metrics.title, titleWidth(option));
    // With a title spacing of 16 and captions 14 high, two lines give 10 + 32 = 42, and each
    // caption adds 3 + 14. With both that makes 76, and 80 once the final 4 are added.
    int height = verticalPadding * 2 + lines * metrics.titleLineSpacing;
    if (!index.data(ConversationListModel::ViewLabelRole).toString().isEmpty())
        height += lineGap + metrics.captionHeight;
    if (!index.data(ConversationListModel::SourceRole).toString().isEmpty())
        height += lineGap + metrics.captionHeight;
    return {option.rect.width(), qMax(qMax(height + 4, 30), tavrelTouchRow(option.widget))};
}

// Draws from top to bottom, with y moving down by the amounts sizeHint() counted. A part added or
// respaced here needs the same change there.
void ConversationRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                    const QModelIndex &index) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (index.data(ConversationListModel::SelectedRole).toBool())
        paintHighlight(painter, option.rect, SidebarRowDelegate::highlight(0.16));
    const QRect content =
        option.rect.adjusted(rowInset + textInset, verticalPadding + 2, -(rowInset + textInset), -verticalPadding);
    const QFont title = titleFont(option.font);
    const QFont caption = captionFont(option.font);
    const QFontMetrics titleMetrics(title);
    const QPalette::ColorGroup group = option.state & QStyle::State_Enabled ? QPalette::Active : QPalette::Disabled;

    const int badge = 16;
    // Centred on the first title line rather than on the row, so the badge stays beside the
    // title's start when the row grows.
    MainIcons::engine(index.data(ConversationListModel::EngineRole).toString())
        .paint(painter, QRect(content.left(), content.top() + (titleMetrics.lineSpacing() - badge) / 2, badge, badge));
    const int textLeft = content.left() + badge + 8;
    // Wrapped at titleWidth(), as in sizeHint(), so that the lines drawn match the height reserved
    // for them.
    const QStringList lines = paintedLines(index.data(Qt::DisplayRole).toString(), title, titleWidth(option));
    painter->setFont(title);
    painter->setPen(option.palette.color(group, QPalette::Text));
    int y = content.top();
    for (const QString &line : lines) {
        painter->drawText(QRect(textLeft, y, titleWidth(option), titleMetrics.lineSpacing()),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += titleMetrics.lineSpacing();
    }
    if (index.data(ConversationListModel::RunningRole).toBool()) {
        const int size = 12;
        const QRectF arc(content.right() - size, content.top() + (titleMetrics.lineSpacing() - size) / 2.0, size, size);
        QPen pen(option.palette.color(group, QPalette::PlaceholderText), 1.6);
        pen.setCapStyle(Qt::RoundCap);
        painter->setPen(pen);
        // Qt counts angles in sixteenths of a degree, and negative ones run clockwise. Each tick
        // turns the three-quarter arc by 30 degrees: phase 3 starts it at -90 degrees, or -1440,
        // and twelve ticks make a full turn.
        painter->drawArc(arc, -(m_phase * 30) * 16, 270 * 16);
    }
    painter->setFont(caption);
    painter->setPen(option.palette.color(group, QPalette::PlaceholderText));
    const QFontMetrics captionMetrics(caption);
    const QString viewLabel = index.data(ConversationListModel::ViewLabelRole).toString();
    // An empty label takes no space, as in sizeHint(), and the source then moves up into its
    // place.
    if (!viewLabel.isEmpty()) {
        y += lineGap;
        const int size = 11;
        MainIcons::icon(index.data(ConversationListModel::ViewSymbolRole).toString())
            .paint(painter, QRect(textLeft, y + (captionMetrics.height() - size) / 2, size, size));
        painter->drawText(QRect(textLeft + size + 4, y, titleWidth(option), captionMetrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, viewLabel);
        y += captionMetrics.height();
    }
    const QString source = index.data(ConversationListModel::SourceRole).toString();
    if (!source.isEmpty()) {
        y += lineGap;
        painter->drawText(QRect(textLeft, y, titleWidth(option), captionMetrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          captionMetrics.elidedText(source, Qt::ElideRight, titleWidth(option)));
    }
    painter->restore();
}
