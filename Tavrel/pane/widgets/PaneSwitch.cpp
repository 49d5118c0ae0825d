/*
 * Measures and paints a title with a pill-shaped track to its right, the knob following the
 * checked state that QAbstractButton keeps and toggles.
 */
#include "Tavrel/pane/widgets/PaneSwitch.h"

#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int trackWidth = 26;
constexpr int trackHeight = 15;
constexpr int gap = 7;

} // namespace

PaneSwitch::PaneSwitch(const QString &title, QWidget *parent) : QAbstractButton(parent)
{
    setText(title);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize PaneSwitch::sizeHint() const
{
    const QFontMetrics metrics(font());
    // Follows the layout in paintEvent, so the two must change together: a title 60 wide gives 60
    // + 7 + 26 + 2 = 95, the last 2 being a margin beyond the track.
    return {metrics.horizontalAdvance(text()) + gap + trackWidth + 2, qMax(trackHeight + 4, metrics.height())};
}

void PaneSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette colours = palette();
    QColor ink = colours.color(QPalette::WindowText);
    if (!isEnabled())
        ink.setAlphaF(0.4f);
    QColor secondary = ink;
    // Multiplied rather than set, so that a disabled title keeps both reductions: 0.4 * 0.6 =
    // 0.24.
    secondary.setAlphaF(secondary.alphaF() * 0.6f);
    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(text());
    painter.setPen(secondary);
    painter.drawText(QRect(0, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, this->text());

    const QRectF track(textWidth + gap, (height() - trackHeight) / 2.0, trackWidth, trackHeight);
    QColor fill = isChecked() ? QColor(0x34, 0xc7, 0x59) : ink;
    if (!isChecked())
        fill.setAlphaF(0.18f);
    else if (!isEnabled())
        fill.setAlphaF(0.45f);
    QPainterPath shape;
    shape.addRoundedRect(track, trackHeight / 2.0, trackHeight / 2.0);
    painter.fillPath(shape, fill);
    const qreal knob = trackHeight - 4;
    // The knob is 11 across with 2 clear around it: in a track from 67 to 93 it starts at 69 when
    // off and at 93 - 2 - 11 = 80 when on.
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.setPen(QPen(QColor(0, 0, 0, 30), 0.5));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        QColor focus = colours.color(QPalette::Highlight);
        focus.setAlphaF(0.6f);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(focus, 1.5));
        painter.drawRoundedRect(track.adjusted(-1.5, -1.5, 1.5, 1.5), trackHeight / 2.0 + 1.5, trackHeight / 2.0 + 1.5);
    }
}
