/*
 * Finds a single-colour icon by name: the bundled drawings are asked first, then the SVG table
 * held here, then the desktop's icon theme. An icon from the table is a QIcon over GlyphEngine,
 * which keeps the SVG source and the wanted colour instead of finished pixels. Every paint or
 * pixmap request runs through scaledPixmap() to render(), so size, pixel ratio, disabled mode and
 * palette are those of the moment of drawing. No rendered pixmap is kept between requests.
 */
#include "Tavrel/engines/widgets/WindowGlyphs.h"

#include "Tavrel/shell/widgets/TavrelIcons.h"

#include <QApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

namespace {

// 16-unit drawings; "#000000" is the ink, replaced by the colour asked for.
const QHash<QString, QByteArray> &drawings()
{
    // Built on the first call and constant afterwards, so iterators into it stay valid. A drawing
    // must spell its ink exactly "#000000": render() replaces that text alone, and "black" or
    // "#000" would stay black whatever colour is asked for.
    static const QHash<QString, QByteArray> table{
        {QStringLiteral("folder"), QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 "
                                                     "16\"><path d=\"M1.8 4.2c0-.7.5-1.2 "
                                                     "1.2-1.2h3.1l1.5 1.6h5.4c.7 0 1.2.5 1.2 1.2v6.2c0 .7-.5 1.2-1.2 "
                                                     "1.2H3c-.7 0-1.2-.5-1.2-1.2z\" "
                                                     "fill=\"none\" stroke=\"#000000\" stroke-width=\"1.3\" "
                                                     "stroke-linejoin=\"round\"/><path "
                                                     "d=\"M1.8 6.4h12.4\" stroke=\"#000000\" "
                                                     "stroke-width=\"1.1\"/></svg>")},
        {QStringLiteral("tavrel-bubble"),
         QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 "
                           "16\"><path d=\"M8 2.3c3.4 0 6.1 2.1 "
                           "6.1 4.8S11.4 11.9 8 11.9c-.6 0-1.2-.1-1.7-.2L3 13.6l.7-2.9C2.6 9.8 "
                           "1.9 8.5 1.9 7.1 1.9 4.4 4.6 "
                           "2.3 8 2.3z\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1.3\" "
                           "stroke-linejoin=\"round\"/></svg>")},
        {QStringLiteral("system-users"), QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" "
                                                           "viewBox=\"0 0 16 16\"><g fill=\"none\" "
                                                           "stroke=\"#000000\" stroke-width=\"1.2\" "
                                                           "stroke-linecap=\"round\"><circle cx=\"8\" cy=\"5\" "
                                                           "r=\"2.1\"/><path d=\"M4.4 12.6c.4-2 1.8-3.2 "
                                                           "3.6-3.2s3.2 1.2 3.6 3.2\"/><circle cx=\"3.4\" "
                                                           "cy=\"6.4\" r=\"1.5\"/><path d=\"M.9 12.2c.2-1.4 "
                                                           "1.1-2.3 2.5-2.3\"/><circle cx=\"12.6\" "
                                                           "cy=\"6.4\" r=\"1.5\"/><path d=\"M15.1 "
                                                           "12.2c-.2-1.4-1.1-2.3-2.5-2.3\"/></g></svg>")},
        {QStringLiteral("tavrel-unavailable"), QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" "
                                                                 "viewBox=\"0 0 16 16\"><g fill=\"none\" "
                                                                 "stroke=\"#000000\" stroke-width=\"1.3\"><circle "
                                                                 "cx=\"8\" cy=\"8\" r=\"6.2\"/><path "
                                                                 "d=\"M3.6 12.4l8.8-8.8\"/></g></svg>")},
        {QStringLiteral("tavrel-checkmark-circle"),
         QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\"><g "
                           "fill=\"none\" "
                           "stroke=\"#000000\" stroke-width=\"1.3\" stroke-linecap=\"round\" "
                           "stroke-linejoin=\"round\"><circle cx=\"8\" cy=\"8\" "
                           "r=\"6.2\"/><path d=\"M5 8.2l2 2 "
                           "4-4.3\"/></g></svg>")},
    };
    return table;
}

// `size` is in logical units: 16x16 at ratio 2 gives a pixmap of 32x32 device pixels that still
// lays out as 16x16. A drawing the SVG renderer rejects leaves the pixmap fully transparent.
QPixmap render(const QByteArray &svg, const QSize &size, qreal ratio, QColor color)
{
    QByteArray tinted = svg;
    // HexRgb drops the alpha, which comes back below as the painter's opacity: black at 40 % is
    // written "#000000" and painted at 0.4.
    tinted.replace(QByteArrayLiteral("#000000"), color.name(QColor::HexRgb).toLatin1());
    QPixmap pixmap(size * ratio);
    // A new pixmap's content is undefined until filled.
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(tinted);
    if (renderer.isValid()) {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(color.alphaF());
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size * ratio)));
    }
    // Set only after painting. With the ratio already on the pixmap the painter would count in
    // logical units, and the rectangle of `size * ratio` would draw the glyph too large.
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

class GlyphEngine : public QIconEngine {
public:
    GlyphEngine(QByteArray svg, QColor color) : m_svg(std::move(svg)), m_color(std::move(color)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        // Rendering at the target's own ratio keeps the glyph sharp on a dense screen; a painter
        // without a device counts as 1.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1;
        painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, ratio));
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1);
    }
    // The on/off state is ignored, so a checked button shows the same glyph as an unchecked one.
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State, qreal scale) override
    {
        // The palette is read here and not at construction, so an icon without its own colour
        // follows a change of scheme at its next painting. Black serves when there is no
        // application object.
        QColor color = m_color.isValid()
                           ? m_color
                           : (qApp ? QApplication::palette().color(QPalette::WindowText) : QColor(Qt::black));
        // Multiplied rather than set, so a translucent colour fades further: alpha 0.5 becomes
        // 0.2.
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * 0.4f);
        return render(m_svg, size, scale, color);
    }
    QIconEngine *clone() const override { return new GlyphEngine(m_svg, m_color); }
    QString key() const override { return QStringLiteral("TavrelWindowGlyph"); }

private:
    QByteArray m_svg;
    // Invalid stands for the palette's text colour; clone() passes it on unresolved, so copies
    // follow the palette too.
    QColor m_color;
};

} // namespace

namespace WindowGlyphs {

// The icon theme is not consulted: icon() may still find a themed icon for a name that gives false
// here.
bool has(const QString &name)
{
    return TavrelIcons::hasBundled(name) || drawings().contains(name);
}

QIcon icon(const QString &name, const QColor &color)
{
    if (TavrelIcons::hasBundled(name))
        return TavrelIcons::icon(name, color);
    const auto it = drawings().constFind(name);
    // The QIcon takes ownership of the engine.
    if (it != drawings().constEnd())
        return QIcon(new GlyphEngine(*it, color));
    // `color` has no effect on a themed icon, and a name the theme lacks gives a null icon.
    return QIcon::fromTheme(name);
}

} // namespace WindowGlyphs
