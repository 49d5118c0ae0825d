/*
 * Makes the fonts, colours, icon pixmaps and ready labels from which the widget contents are
 * assembled. The two label helpers build on the others: one shows a rendered symbol, the other
 * applies a text style and, if asked, the dimmed colour. Everything is worked out at the call from
 * the current application font and palette.
 */
#include "TavrelWidgets/WidgetStyle.h"

#include <QApplication>
#include <QPainter>
#include <QSvgRenderer>

namespace WidgetStyle {

QColor teal()
{
    return QColor(0x30, 0xB0, 0xC7);
}

QColor secondary(const QWidget *widget)
{
    QColor colour =
        widget ? widget->palette().color(QPalette::WindowText) : QApplication::palette().color(QPalette::WindowText);
    colour.setAlphaF(0.6f);
    return colour;
}

QFont font(const QString &style)
{
    QFont font = QApplication::font();
    const struct {
        const char *name;
        qreal points;
        QFont::Weight weight;
    } styles[] = {{"headline", 13, QFont::DemiBold}, {"callout", 12, QFont::Normal}, {"caption", 10, QFont::Normal},
                  {"caption2", 9, QFont::Normal},    {"title", 20, QFont::Normal},   {"title3", 15, QFont::Normal}};
    // An unknown or empty name matches no row and gives the application's font unchanged; the
    // activity widget's large figure starts from that.
    for (const auto &entry : styles) {
        if (style == QLatin1String(entry.name)) {
            font.setPointSizeF(entry.points);
            font.setWeight(entry.weight);
        }
    }
    return font;
}

QPixmap symbol(const QString &name, int size, qreal devicePixelRatio)
{
    QSvgRenderer renderer(QStringLiteral(":/widgets/icons/") + name + QStringLiteral(".svg"));
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    // The ratio is set only after painting, so the painter works in device pixels: a size of 18 at
    // ratio 2 fills a 36×36 bitmap, which the label then shows as 18 logical pixels.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QLabel *symbolLabel(const QString &name, int size, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // The ratio is read once, here; without a parent the symbol is rendered at ratio 1.
    label->setPixmap(symbol(name, size, parent ? parent->devicePixelRatioF() : 1.0));
    label->setFixedSize(size, size);
    return label;
}

QLabel *textLabel(const QString &text, const QString &style, bool secondaryColour, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Texts come from tables and figures: never rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font(style));
    if (secondaryColour) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, secondary(parent));
        label->setPalette(palette);
    }
    return label;
}

} // namespace WidgetStyle
