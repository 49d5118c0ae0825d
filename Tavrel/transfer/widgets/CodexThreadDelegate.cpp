/*
 * Measures and paints a thread row from the same wrapped lines. Both sizeHint and paint get them
 * from threadLines, with the same fonts and width, so the height reserved for a row fits the text
 * drawn in it. A change to the spacing or fonts of one has to be made in the other.
 */
#include "Tavrel/transfer/widgets/CodexThreadDelegate.h"

#include "Tavrel/shell/widgets/ElidedLines.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int threadInset = 8;   // text from the row's edges
constexpr int threadPadding = 4; // above and below the two lines
constexpr int threadLineGap = 4; // between title and preview

QFont threadTitleFont(const QFont &base)
{
    QFont font = base;
    font.setWeight(QFont::Medium);
    return font;
}

QFont threadCaptionFont(const QFont &base)
{
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.85);
    return font;
}

int threadTextWidth(const QStyleOptionViewItem &option)
{
    // The viewport's width is preferred to the rectangle's, so that measuring and painting wrap
    // alike. A viewport of 500 leaves 500 - 2 * 8 = 484 for text; the floor of 40 keeps the width
    // positive in a very narrow view.
    const auto *view = qobject_cast<const QAbstractItemView *>(option.widget);
    const int width = view ? view->viewport()->width() : option.rect.width();
    return qMax(40, width - 2 * threadInset);
}

struct ThreadLines {
    QStringList title;
    QStringList preview;
};

// Previews come with the thread's line breaks; they only wrap here.
ThreadLines threadLines(const QStyleOptionViewItem &option, const QModelIndex &index)
{
    const int width = threadTextWidth(option);
    ThreadLines lines;
    lines.title = ElidedLines::wrap(index.data(CodexThreadDelegate::TitleRole).toString().simplified(),
                                    threadTitleFont(option.font), width, 2);
    // A preview made of blanks alone becomes empty here, so it takes neither a line nor the gap
    // above it.
    const QString preview = index.data(CodexThreadDelegate::PreviewRole).toString().simplified();
    if (!preview.isEmpty())
        lines.preview = ElidedLines::wrap(preview, threadCaptionFont(option.font), width, 2);
    return lines;
}

} // namespace

QSize CodexThreadDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const ThreadLines lines = threadLines(option, index);
    // With line spacings of 20 and 17, two title lines and one preview line give 8 + 40 + 4 + 17 =
    // 69.
    int height = 2 * threadPadding + int(lines.title.size()) * QFontMetrics(threadTitleFont(option.font)).lineSpacing();
    if (!lines.preview.isEmpty())
        height +=
            threadLineGap + int(lines.preview.size()) * QFontMetrics(threadCaptionFont(option.font)).lineSpacing();
    // Adds back the insets taken off for the text, which gives the viewport's width again unless
    // the floor of 40 applied.
    return {threadTextWidth(option) + 2 * threadInset, height};
}

void CodexThreadDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    painter->save();
    const bool enabled = option.state.testFlag(QStyle::State_Enabled);
    const QPalette::ColorGroup group = enabled ? QPalette::Active : QPalette::Disabled;
    // The keyboard's current row is tinted like the hovered one; a disabled list, as during a
    // load, shows no tint.
    if (enabled && (option.state.testFlag(QStyle::State_MouseOver) || option.state.testFlag(QStyle::State_HasFocus))) {
        QColor hover = option.palette.color(QPalette::Highlight);
        hover.setAlphaF(0.12f);
        QPainterPath path;
        // Drawn slightly inside the row, so the tints of neighbouring rows do not touch.
        path.addRoundedRect(QRectF(option.rect.adjusted(2, 1, -2, -1)), 6, 6);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->fillPath(path, hover);
    }
    const ThreadLines lines = threadLines(option, index);
    const int left = option.rect.left() + threadInset;
    const int width = option.rect.width() - 2 * threadInset;
    // y walks down by the same steps sizeHint adds up: padding, title lines, gap, preview lines.
    int y = option.rect.top() + threadPadding;

    const QFont title = threadTitleFont(option.font);
    const int titleSpacing = QFontMetrics(title).lineSpacing();
    painter->setFont(title);
    painter->setPen(option.palette.color(group, QPalette::Text));
    for (const QString &line : lines.title) {
        painter->drawText(QRect(left, y, width, titleSpacing), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          line);
        y += titleSpacing;
    }
    if (!lines.preview.isEmpty()) {
        y += threadLineGap;
        const QFont caption = threadCaptionFont(option.font);
        const int captionSpacing = QFontMetrics(caption).lineSpacing();
        painter->setFont(caption);
        painter->setPen(option.palette.color(group, QPalette::PlaceholderText));
        for (const QString &line : lines.preview) {
            painter->drawText(QRect(left, y, width, captionSpacing),
                              Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
            y += captionSpacing;
        }
    }
    // Gives the view back its painter without the font, pen and antialiasing set here.
    painter->restore();
}
