/*
 * Paints journal rows by hand and tells the list how tall they are. paint() and sizeHint() fetch
 * the same record from the model and add up the same line heights from the same derived fonts, so
 * a change to a font, a line or a gap in one has to be made in the other. Engine badges are
 * rendered from a widget once and then drawn from a cache.
 */
#include "Tavrel/computer/widgets/TavrelActionHistoryDelegate.h"

#include "Tavrel/engines/widgets/EngineMark.h"
#include "Tavrel/computer/widgets/TavrelActionHistoryModel.h"
#include "Tavrel/computer/widgets/TavrelActionHistoryView.h"

#include <QApplication>
#include <QPainter>

#include <algorithm>

namespace {

const QColor failureOrange(0xff, 0x95, 0x00);
constexpr int sideMargin = 8;

// A font sized in pixels reports a point size of -1; 10 points then stand in for it. From 10
// points the factor 0.95 gives 9.5 and 0.85 gives 8.5.
QFont scaled(const QFont &base, double factor)
{
    QFont font = base;
    const double size = base.pointSizeF() > 0 ? base.pointSizeF() : 10;
    font.setPointSizeF(size * factor);
    return font;
}

QFont titleFont(const QFont &base)
{
    QFont font = base;
    font.setWeight(QFont::Medium);
    return font;
}

QFont calloutFont(const QFont &base)
{
    return scaled(base, 0.95);
}
QFont captionFont(const QFont &base)
{
    return scaled(base, 0.85);
}

} // namespace

// The model is not owned, and the indexes must be its own: record() looks at the row number alone,
// so an index from a proxy model would pick another entry.
TavrelActionHistoryDelegate::TavrelActionHistoryDelegate(TavrelActionHistoryModel *model, QObject *parent)
    : QStyledItemDelegate(parent), m_model(model)
{}

QPixmap TavrelActionHistoryDelegate::badge(const QString &engine, const QPalette &palette, qreal ratio) const
{
    // Holds what changes the picture here: the engine, the screen's pixel ratio and the text
    // colour. A move to another screen or a change of theme thus yields a new badge instead of a
    // stale one.
    const QString key = engine + QLatin1Char('|') + QString::number(ratio) + QLatin1Char('|') +
                        palette.color(QPalette::WindowText).name();
    const auto found = m_badges.constFind(key);
    if (found != m_badges.constEnd())
        return *found;
    EngineMark mark(engine, badgeSize);
    mark.setPalette(palette);
    // The mark serves only as a source for render() and must not appear as a window.
    mark.setAttribute(Qt::WA_DontShowOnScreen);
    mark.resize(badgeSize, badgeSize);
    // Sized in device pixels: at a ratio of 1.5 the 18 units become 27 pixels, and the ratio set
    // on the pixmap brings it back to 18 when drawn.
    QPixmap pixmap(QSize(badgeSize, badgeSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, so the transparent fill shows through
    // and the row's selection colour stays visible around the mark.
    mark.render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
    m_badges.insert(key, pixmap);
    return pixmap;
}

void TavrelActionHistoryDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                        const QModelIndex &index) const
{
    const TavrelActionRecord *entry = m_model->record(index);
    if (!entry)
        return;
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    // The style draws the panel only, which carries the selection and hover look; the texts follow
    // by hand.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);

    const QPalette &palette = option.palette;
    const bool selected = option.state & QStyle::State_Selected;
    const QColor text = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor secondary = selected ? text : palette.color(QPalette::PlaceholderText);
    const QFont base = option.font;
    const QRect area = option.rect.adjusted(sideMargin, lineSpacing, -sideMargin, -lineSpacing);

    painter->save();
    int y = area.top();

    // First line: badge, action, status.
    const QFontMetrics titleMetrics(titleFont(base));
    const int firstHeight = std::max(badgeSize, titleMetrics.height());
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1;
    // The badge is centred in the line: with a title 20 pixels high it starts (20 - 18) / 2 = 1
    // pixel lower.
    painter->drawPixmap(area.left(), y + (firstHeight - badgeSize) / 2,
                        badge(TavrelActionHistoryView::badgeEngine(entry->provider), palette, ratio));
    const QString status = entry->statusTitle();
    painter->setFont(base);
    const int statusWidth = QFontMetrics(base).horizontalAdvance(status);
    // Any status other than "success" is orange, a cancelled action included, and stays so on a
    // selected row.
    painter->setPen(entry->status == QLatin1String("success") ? secondary : failureOrange);
    // QRect::right() is the last pixel inside, hence the + 1. In a row 400 wide the area runs from
    // 8 to 391; a status 60 wide starts at 331 and ends at 391.
    painter->drawText(QRect(area.right() - statusWidth, y, statusWidth + 1, firstHeight),
                      Qt::AlignRight | Qt::AlignVCenter, status);
    const int titleLeft = area.left() + badgeSize + 6;
    // The title yields to the status: with the same numbers it starts at 8 + 18 + 6 = 32 and gets
    // 391 - 60 - 12 - 32 = 287 pixels. In a very narrow row the width stops at 0.
    const int titleWidth = std::max(0, area.right() - statusWidth - 12 - titleLeft);
    painter->setFont(titleFont(base));
    painter->setPen(text);
    painter->drawText(QRect(titleLeft, y, titleWidth, firstHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      titleMetrics.elidedText(entry->title(), Qt::ElideRight, titleWidth));
    y += firstHeight + lineSpacing;

    // The target, when the entry has one.
    if (!entry->target.isEmpty()) {
        const QFont callout = calloutFont(base);
        const QFontMetrics metrics(callout);
        painter->setFont(callout);
        painter->setPen(text);
        // Elided in the middle, so both the beginning and the end of a long target stay readable.
        painter->drawText(QRect(area.left(), y, area.width(), metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(entry->target, Qt::ElideMiddle, area.width()));
        y += metrics.height() + lineSpacing;
    }

    // Provider, authorisation and start.
    const QFont caption = captionFont(base);
    const QFontMetrics metrics(caption);
    painter->setFont(caption);
    painter->setPen(secondary);
    const QString started = TavrelActionHistoryView::startedText(entry->started);
    const int startedWidth = metrics.horizontalAdvance(started);
    painter->drawText(QRect(area.right() - startedWidth, y, startedWidth + 1, metrics.height()),
                      Qt::AlignRight | Qt::AlignVCenter, started);
    const int left = std::max(0, area.width() - startedWidth - 12);
    painter->drawText(QRect(area.left(), y, left, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(entry->provider + QStringLiteral(" · ") + entry->authorizationTitle(),
                                         Qt::ElideRight, left));
    painter->restore();
}

// Each text stays on one line and is elided, so the height does not depend on the width. With line
// heights of 18, 14 and 13 it is 7 + 18 + 7 + 14 + 7 + 13 + 7 = 73, or 52 without a target. The
// width 400 serves while the option has no rectangle yet.
QSize TavrelActionHistoryDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const TavrelActionRecord *entry = m_model->record(index);
    const QFont base = option.font;
    int height = lineSpacing + std::max(badgeSize, QFontMetrics(titleFont(base)).height()) + lineSpacing;
    if (entry && !entry->target.isEmpty())
        height += QFontMetrics(calloutFont(base)).height() + lineSpacing;
    height += QFontMetrics(captionFont(base)).height() + lineSpacing;
    return {option.rect.width() > 0 ? option.rect.width() : 400, height};
}
