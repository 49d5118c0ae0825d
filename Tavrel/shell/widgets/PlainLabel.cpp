/*
 * Builds wrapped QLabels that show markup literally; caption() is make() with a dimmer role and
 * smaller font.
 */
#include "Tavrel/shell/widgets/PlainLabel.h"

#include <QFont>
#include <QLabel>

namespace PlainLabel {

QLabel *make(const QString &text, QPalette::ColorRole role, qreal scale)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setForegroundRole(role);
    if (scale != 1.0) {
        QFont font = label->font();
        // A 10-point font at 0.85 becomes 8.5, hence the fractional size.
        font.setPointSizeF(font.pointSizeF() * scale);
        label->setFont(font);
    }
    return label;
}

QLabel *caption(const QString &text)
{
    return make(text, QPalette::PlaceholderText, 0.85);
}

} // namespace PlainLabel
