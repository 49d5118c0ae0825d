/*
 * A button that paints itself as a rounded tile, with its symbol above its title, and opens its
 * route when clicked. The title is the button's own text, which each paint breaks into lines again
 * for the current width.
 */
#include "TavrelWidgets/ShortcutTile.h"

#include "TavrelWidgets/WidgetLinks.h"
#include "TavrelWidgets/WidgetStyle.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

ShortcutTile::ShortcutTile(ZefraWidgetRoute route, QString title, QString symbol, QWidget *parent)
    : QAbstractButton(parent), m_route(route), m_symbol(std::move(symbol))
{
    setText(title);
    setAccessibleName(title);
    setFont(WidgetStyle::font(QStringLiteral("caption")));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connect(this, &QAbstractButton::clicked, this, [this] { WidgetLinks::open(m_route, this); });
}

QSize ShortcutTile::sizeHint() const
{
    return {90, 75};
}

QSize ShortcutTile::minimumSizeHint() const
{
    return {40, 75};
}

void ShortcutTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(isDown() ? 0.16f : 0.08f);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(rect()), 14, 14);
    painter.fillPath(tile, fill);

    const int symbolSize = 22;
    const QFontMetrics metrics(font());
    const int lineHeight = metrics.lineSpacing();
    // The title keeps two lines at most, centred; the second is cut with an ellipsis.
    QStringList lines;
    QTextLayout layout(text(), font());
    layout.beginLayout();
    // Leaves 6 pixels on each side, matching the left edge the lines are drawn from.
    const int textWidth = width() - 12;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(textWidth);
        // One line is already kept, so this one takes all the remaining text, not just what fits:
        // the ellipsis then appears only if the rest is too wide.
        if (lines.size() == 1) {
            lines.append(metrics.elidedText(text().mid(line.textStart()), Qt::ElideRight, textWidth));
            break;
        }
        // Trimmed because a wrapped line can end with the space it broke at, which would push it
        // off centre.
        lines.append(text().mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    // Symbol, gap and lines are centred as one block: with two lines of 16 it is 64 high, and
    // starts at 5 in a tile of 75.
    const int contentHeight = symbolSize + 10 + lineHeight * int(lines.size());
    int y = (height() - contentHeight) / 2;
    painter.drawPixmap((width() - symbolSize) / 2, y, WidgetStyle::symbol(m_symbol, symbolSize, devicePixelRatioF()));
    y += symbolSize + 10;
    painter.setPen(palette().color(QPalette::WindowText));
    for (const QString &line : lines) {
        painter.drawText(QRect(6, y, textWidth, lineHeight), Qt::AlignHCenter | Qt::AlignVCenter, line);
        y += lineHeight;
    }
}
