/*
 * Fits the text at construction and again on each resize. Every fit starts from the stored text
 * and font rather than those the label shows, so the text grows back when the width does.
 */
#include "TavrelWidgets/FittedLabel.h"

#include <QFontMetricsF>

FittedLabel::FittedLabel(QString text, QFont font, QWidget *parent)
    : QLabel(parent), m_text(std::move(text)), m_font(std::move(font))
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    fit();
}

qreal FittedLabel::fittedPointSize() const
{
    return font().pointSizeF();
}

QSize FittedLabel::minimumSizeHint() const
{
    return {0, QLabel::minimumSizeHint().height()};
}

void FittedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    fit();
}

void FittedLabel::fit()
{
    // A width of 0 counts as unlimited.
    const qreal available = width() > 0 ? width() : 1e9;
    QFont fitted = m_font;
    const qreal full = m_font.pointSizeF();
    // Quarter-point steps, 10 down to 7.5 for instance; the 0.01 lets rounding errors not skip the
    // last step.
    for (qreal size = full; size >= full * 0.75 - 0.01; size -= 0.25) {
        fitted.setPointSizeF(size);
        if (QFontMetricsF(fitted).horizontalAdvance(m_text) <= available)
            break;
    }
    if (fitted.pointSizeF() < full * 0.75)
        fitted.setPointSizeF(full * 0.75);
    setFont(fitted);
    setText(QFontMetricsF(fitted).elidedText(m_text, Qt::ElideRight, available));
}
