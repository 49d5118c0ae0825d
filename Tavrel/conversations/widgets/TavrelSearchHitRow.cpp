/*
 * Sizes and paints one search result by hand, because the number of excerpt lines depends on the
 * width the row is given. Layouts ask heightForWidth, which wraps the excerpt through
 * excerptLines; paintEvent wraps it again at the actual width and draws from the top down. Both
 * add up the same margins, fonts and gaps, so a spacing change in one has to be made in the other.
 */
#include "Tavrel/conversations/widgets/TavrelSearchHitRow.h"

#include "Tavrel/engines/widgets/WindowGlyphs.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

namespace {

constexpr int verticalMargin = 6;
constexpr int horizontalMargin = 8;
constexpr int lineSpacing = 6;
constexpr int glyphSize = 16;
constexpr int iconGap = 6;
constexpr int excerptLineLimit = 3;

QFont scaled(double factor, bool bold)
{
    // A font set in pixels reports a point size of -1, while setPointSizeF needs a positive
    // number, so 10 points stand in. From that base the location's factor 0.85 gives 8.5 points.
    QFont font = QApplication::font();
    const double base = font.pointSizeF() > 0 ? font.pointSizeF() : 10;
    font.setPointSizeF(base * factor);
    font.setBold(bold);
    return font;
}

} // namespace

TavrelSearchHitRow::TavrelSearchHitRow(TavrelSearchHit hit, QWidget *parent)
    : QAbstractButton(parent), m_hit(std::move(hit))
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // Read from m_hit, since the parameter has been moved from. The title is painted and not set
    // as the button's text, so a screen reader gets it from here.
    setAccessibleName(m_hit.title);
    setAccessibleDescription(m_hit.location);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QString TavrelSearchHitRow::symbolFor(const TavrelSearchHit &hit)
{
    // The order decides: a hit with both a document and a conversation gets the document glyph.
    if (hit.documentID)
        return QStringLiteral("text-x-generic");
    if (!hit.conversationID)
        return QStringLiteral("folder");
    return QStringLiteral("tavrel-bubble");
}

QFont TavrelSearchHitRow::titleFont() const
{
    return scaled(1.0, true);
}
QFont TavrelSearchHitRow::excerptFont() const
{
    return scaled(0.95, false);
}
QFont TavrelSearchHitRow::locationFont() const
{
    return scaled(0.85, false);
}

int TavrelSearchHitRow::textWidth(int width) const
{
    // The floor of 40 keeps the wrap width positive in a very narrow row: width 50 would leave 34,
    // so 40 is used, while 400 leaves 384.
    return qMax(40, width - 2 * horizontalMargin);
}

QStringList TavrelSearchHitRow::excerptLines(int width) const
{
    QStringList lines;
    if (m_hit.excerpt.isEmpty())
        return lines;
    const QFont font = excerptFont();
    const QFontMetrics metrics(font);
    const int available = textWidth(width);
    // Excerpts may keep the line breaks of the text they come from.
    const QString excerpt = QString(m_hit.excerpt).replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
    // The layout breaks at the line separator, where a plain newline would not end a line. Its
    // positions refer to this replaced copy, so the slices below are cut from the copy.
    QTextLayout layout(excerpt, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(available);
        // Two lines are kept already, so this is the third. simplified() turns remaining line
        // breaks into spaces for the single elided line; a rest that fits gets no ellipsis.
        if (lines.size() == excerptLineLimit - 1) {
            // The last allowed line takes the rest, elided.
            const QString rest = excerpt.mid(line.textStart()).simplified();
            lines << metrics.elidedText(rest, Qt::ElideRight, available);
            break;
        }
        lines << excerpt.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

int TavrelSearchHitRow::heightForWidth(int width) const
{
    const int title = qMax(QFontMetrics(titleFont()).height(), glyphSize);
    const int excerpt = int(excerptLines(width).size()) * QFontMetrics(excerptFont()).lineSpacing();
    const int location = QFontMetrics(locationFont()).height();
    int height = 2 * verticalMargin + title + lineSpacing + location;
    // The extra gap comes with an excerpt only. With a title of 20, a location of 15 and two
    // excerpt lines of 16, the height is 12 + 20 + 6 + 15 = 53, plus 32 + 6, so 91.
    if (excerpt > 0)
        height += excerpt + lineSpacing;
    return height;
}

QSize TavrelSearchHitRow::sizeHint() const
{
    const int width = qMax(this->width(), 400);
    return {width, heightForWidth(width)};
}

QSize TavrelSearchHitRow::minimumSizeHint() const
{
    // The height belongs to the current width, because wrapping at 120 could demand a taller row
    // than is needed.
    return {120, heightForWidth(qMax(width(), 120))};
}

void TavrelSearchHitRow::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void TavrelSearchHitRow::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void TavrelSearchHitRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_hovered || isDown() || hasFocus()) {
        QColor wash = palette().color(QPalette::Highlight);
        wash.setAlphaF(isDown() ? 0.22f : 0.12f);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        painter.fillPath(path, wash);
    }

    const int available = textWidth(width());
    const QColor text = palette().color(QPalette::WindowText);
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    int y = verticalMargin;

    const QFontMetrics titleMetrics(titleFont());
    const int titleHeight = qMax(titleMetrics.height(), glyphSize);
    const QIcon icon = WindowGlyphs::icon(symbolFor(m_hit), text);
    icon.paint(&painter, QRect(horizontalMargin, y + (titleHeight - glyphSize) / 2, glyphSize, glyphSize));
    painter.setFont(titleFont());
    painter.setPen(text);
    // This is 8 + 16 + 6 = 30. At width 400 the title gets 384 - 22 = 362 and ends at 392, just at
    // the right margin.
    const int titleX = horizontalMargin + glyphSize + iconGap;
    const QString title = titleMetrics.elidedText(QString(m_hit.title).replace(QLatin1Char('\n'), QLatin1Char(' ')),
                                                  Qt::ElideRight, available - glyphSize - iconGap);
    painter.drawText(QRect(titleX, y, available - glyphSize - iconGap, titleHeight), Qt::AlignVCenter | Qt::AlignLeft,
                     title);
    y += titleHeight + lineSpacing;

    const QStringList lines = excerptLines(width());
    if (!lines.isEmpty()) {
        const QFontMetrics metrics(excerptFont());
        painter.setFont(excerptFont());
        painter.setPen(secondary);
        for (const QString &line : lines) {
            painter.drawText(QRect(horizontalMargin, y, available, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                             line);
            y += metrics.lineSpacing();
        }
        y += lineSpacing;
    }

    const QFontMetrics locationMetrics(locationFont());
    painter.setFont(locationFont());
    painter.setPen(secondary);
    painter.drawText(QRect(horizontalMargin, y, available, locationMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     locationMetrics.elidedText(m_hit.location, Qt::ElideRight, available));
}
