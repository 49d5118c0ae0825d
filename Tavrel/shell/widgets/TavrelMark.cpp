/*
 * Draws the logo and the icon tile from bundled artwork, looked up anew at every paint, so neither
 * widget keeps a path or an image between paints. Both share follow(), which has them repainted
 * when the appearance changes, and drawResource(), which takes the path found by their
 * currentResource(). An empty path means there is nothing to draw.
 */
#include "Tavrel/shell/widgets/TavrelMark.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/shell/TavrelAppearance.h"

#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>

namespace {

// Scales `natural` into `frame` keeping its proportions, centred.
QRectF fitted(QSizeF natural, const QRectF &frame)
{
    if (natural.isEmpty())
        return {};
    // A 200 x 100 drawing in a 64 x 64 frame becomes 64 x 32, and centring puts its top at 16.
    const QSizeF scaled = natural.scaled(frame.size(), Qt::KeepAspectRatio);
    QRectF target(QPointF(0, 0), scaled);
    target.moveCenter(frame.center());
    return target;
}

void drawResource(QWidget *widget, const QString &path)
{
    if (path.isEmpty())
        return;
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Vector artwork is rendered straight at the target size; other images are decoded first, then
    // scaled with the smooth transform set above.
    if (path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        QSvgRenderer renderer(path);
        if (renderer.isValid())
            renderer.render(&painter, fitted(renderer.defaultSize(), widget->rect()));
        return;
    }
    const QImage image(path);
    if (!image.isNull())
        painter.drawImage(fitted(image.size(), widget->rect()), image);
}

void follow(QWidget *widget)
{
    widget->setAccessibleName(L("Tavrel"));
    widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The widget is also the connection's context: the connection ends with it, so the lambda
    // cannot run on a deleted widget.
    QObject::connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, widget, [widget] { widget->update(); });
}

} // namespace

TavrelMark::TavrelMark(QWidget *parent) : QWidget(parent)
{
    follow(this);
}

QString TavrelMark::resourceFor(TavrelColorScheme scheme)
{
    return scheme == TavrelColorScheme::light ? QStringLiteral(":/icons/Tavrel-light.svg")
                                              : QStringLiteral(":/icons/Tavrel.svg");
}

QString TavrelMark::currentResource() const
{
    const QString path = resourceFor(TavrelAppearance::shared().scheme());
    return QFile::exists(path) ? path : QString();
}

void TavrelMark::paintEvent(QPaintEvent *)
{
    drawResource(this, currentResource());
}

TavrelBrandTile::TavrelBrandTile(QWidget *parent) : QWidget(parent)
{
    follow(this);
}

QString TavrelBrandTile::resourceFor(TavrelColorScheme scheme, const QString &folder)
{
    const QString wanted =
        scheme == TavrelColorScheme::light ? QStringLiteral("BrandIconLight") : QStringLiteral("BrandIconDark");
    // The name is the outer loop, so a scheme's PNG wins over the neutral SVG: in light the order
    // is BrandIconLight.svg, BrandIconLight.png, BrandIcon.svg, BrandIcon.png.
    for (const QString &name : {wanted, QStringLiteral("BrandIcon")})
        for (const char *extension : {".svg", ".png"}) {
            const QString path = folder + QLatin1Char('/') + name + QLatin1String(extension);
            if (QFile::exists(path))
                return path;
        }
    return {};
}

QString TavrelBrandTile::currentResource() const
{
    return resourceFor(TavrelAppearance::shared().scheme());
}

void TavrelBrandTile::paintEvent(QPaintEvent *)
{
    drawResource(this, currentResource());
}
