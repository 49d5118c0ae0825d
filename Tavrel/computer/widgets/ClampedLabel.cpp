/*
 * Lays out a text in at most a fixed number of lines and paints it. lines() does the wrapping and
 * shortening, and both heightForWidth() and paintEvent() call it, so the height asked for matches
 * what is drawn at the same width. Nothing is cached: each call lays the text out again with the
 * current font.
 */
#include "Tavrel/computer/widgets/ClampedLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

// A maximum of 0 or less becomes 1, so lines() can rely on having a last line. The
// height-for-width flag tells layouts to ask for the height again when the width changes.
ClampedLabel::ClampedLabel(int maximumLines, QWidget *parent)
    : QWidget(parent), m_maximumLines(std::max(1, maximumLines))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ClampedLabel::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

QStringList ClampedLabel::lines(int width) const
{
    QStringList result;
    if (m_text.isEmpty() || width <= 0)
        return result;
    // Line breaks of the text count as spaces: the label is a summary.
    QString flat = m_text;
    // One character replaces one, so positions in the flat text equal those in the original.
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (result.size() < m_maximumLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        const int start = line.textStart();
        const bool last = result.size() == m_maximumLines - 1;
        // With a line starting at 40 and 20 long in a text of 75, 60 < 75 and text remains.
        const bool remains = start + line.textLength() < flat.size();
        // The whole remainder is passed to the elision, not just this line's part, which would
        // already fit and so get no ellipsis.
        if (last && remains) {
            result.append(fontMetrics().elidedText(flat.mid(start), Qt::ElideRight, width));
            break;
        }
        result.append(flat.mid(start, line.textLength()).trimmed());
    }
    layout.endLayout();
    return result;
}

// Empty text still takes one line. With a line spacing of 16 and a descent of 4, two lines need 32
// + 2 + 1 = 35.
int ClampedLabel::heightForWidth(int width) const
{
    const int count = std::max<qsizetype>(1, lines(width).size());
    // Room below the last descent: some fonts draw the underscore lower.
    return count * fontMetrics().lineSpacing() + fontMetrics().descent() / 2 + 1;
}

// A text 200 wide asks for 202 on one line; one 700 wide asks for 480 and the height its wrapped
// lines need.
QSize ClampedLabel::sizeHint() const
{
    const int natural = fontMetrics().horizontalAdvance(m_text) + 2;
    const int width = std::min(natural, 480);
    return {width, heightForWidth(width)};
}

QSize ClampedLabel::minimumSizeHint() const
{
    return {40, fontMetrics().lineSpacing() + fontMetrics().descent() / 2 + 1};
}

void ClampedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(font());
    const QFontMetrics metrics = fontMetrics();
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    // Drawn on baselines, unclipped, so underscores and descenders show whole.
    qreal baseline = metrics.ascent();
    for (const QString &line : lines(width())) {
        // Lines of right-to-left layouts end at the right edge, so each starts at its own offset.
        const qreal x = rightToLeft ? width() - metrics.horizontalAdvance(line) : 0;
        painter.drawText(QPointF(x, baseline), line);
        baseline += metrics.lineSpacing();
    }
}

void ClampedLabel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Line breaks and heights depend on the font, so the layout has to ask for the size again.
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        update();
    }
}
