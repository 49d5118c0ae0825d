#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QString>

// The look both widgets share: the teal accent, the secondary text colour,
// the text styles and the bundled symbols.
namespace WidgetStyle {

QColor teal();
QColor secondary(const QWidget *widget);
// Text styles by name: "headline", "callout", "caption", "caption2",
// "title", "title3".
QFont font(const QString &style);
// A bundled symbol ("sparkles", "chart.bar", …) at `size` logical pixels.
QPixmap symbol(const QString &name, int size, qreal devicePixelRatio);
QLabel *symbolLabel(const QString &name, int size, QWidget *parent);
QLabel *textLabel(const QString &text, const QString &style, bool secondaryColour, QWidget *parent);

} // namespace WidgetStyle
