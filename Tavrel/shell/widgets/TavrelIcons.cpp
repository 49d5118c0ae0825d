#include "Tavrel/shell/widgets/TavrelIcons.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmapCache>
#include <QSvgRenderer>

namespace {

// Our drawings use this one colour for every stroke and fill.
const QByteArray inkColor = QByteArrayLiteral("#000000");

QString bundledPath(const QString &name)
{
    return QStringLiteral(":/icons/") + name + QStringLiteral(".svg");
}

QByteArray bundledSvg(const QString &name)
{
    static QHash<QString, QByteArray> cache;
    const auto it = cache.constFind(name);
    if (it != cache.constEnd())
        return *it;
    QFile file(bundledPath(name));
    QByteArray data;
    if (file.open(QIODevice::ReadOnly))
        data = file.readAll();
    cache.insert(name, data);
    return data;
}

QColor ink(QPalette::ColorRole role = QPalette::WindowText)
{
    return qApp ? QApplication::palette().color(role) : QColor(Qt::black);
}

QPixmap drawTinted(const QByteArray &svg, QSize size, qreal ratio, const QColor &color)
{
    QByteArray tinted = svg;
    tinted.replace(inkColor, color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(tinted);
    QPixmap pixmap(size * ratio);
    pixmap.fill(Qt::transparent);
    if (!renderer.isValid())
        return pixmap;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    if (color.alphaF() < 1)
        painter.setOpacity(color.alphaF());
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size * ratio)));
    painter.end();
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QPixmap render(const QByteArray &svg, QSize size, qreal ratio, const QColor &color)
{
    // A list paints its rows' symbols at every paint: read and drawn anew
    // each time, they took a good part of it. Kept by drawing, size, scale
    // and colour.
    const QString key = QStringLiteral("tavrel-icon:%1:%2:%3x%4@%5:%6")
                            .arg(qHash(svg))
                            .arg(svg.size())
                            .arg(size.width())
                            .arg(size.height())
                            .arg(ratio)
                            .arg(color.rgba(), 0, 16);
    QPixmap kept;
    if (QPixmapCache::find(key, &kept))
        return kept;
    QPixmap drawn = drawTinted(svg, size, ratio, color);
    QPixmapCache::insert(key, drawn);
    return drawn;
}

// Renders at whatever size a view asks, tinted; the disabled mode fades it.
class TintedEngine : public QIconEngine {
public:
    TintedEngine(QByteArray svg, QColor color, QPalette::ColorRole role = QPalette::WindowText)
        : m_svg(std::move(svg)), m_color(std::move(color)), m_role(role)
    {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1;
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state, ratio));
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return pixmap(size, mode, state, 1);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        return pixmap(size, mode, state, scale);
    }
    QIconEngine *clone() const override { return new TintedEngine(m_svg, m_color, m_role); }
    QString key() const override { return QStringLiteral("TavrelTinted"); }

private:
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State, qreal ratio) const
    {
        // Read at paint time, so an icon follows a change of palette.
        QColor color = m_color.isValid() ? m_color : ink(m_role);
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * 0.4f);
        return render(m_svg, size, ratio, color);
    }

    QByteArray m_svg;
    QColor m_color;
    QPalette::ColorRole m_role;
};

} // namespace

namespace TavrelIcons {

bool hasBundled(const QString &name)
{
    return !bundledSvg(name).isEmpty();
}

QIcon icon(const QString &name, const QColor &color)
{
    const QByteArray svg = bundledSvg(name);
    if (!svg.isEmpty())
        return QIcon(new TintedEngine(svg, color));
    return QIcon::fromTheme(name);
}

QIcon secondaryIcon(const QString &name)
{
    const QByteArray svg = bundledSvg(name);
    if (!svg.isEmpty())
        return QIcon(new TintedEngine(svg, QColor(), QPalette::PlaceholderText));
    return QIcon::fromTheme(name);
}

QPixmap pixmap(const QString &name, QSize size, qreal devicePixelRatio, const QColor &color)
{
    const QByteArray svg = bundledSvg(name);
    if (!svg.isEmpty())
        return render(svg, size, devicePixelRatio, color.isValid() ? color : ink());
    return QIcon::fromTheme(name).pixmap(size, devicePixelRatio);
}

QIcon tintedIcon(const QByteArray &svg, const QColor &color, QPalette::ColorRole role)
{
    return QIcon(new TintedEngine(svg, color, role));
}

QPixmap tintedPixmap(const QByteArray &svg, QSize size, qreal devicePixelRatio, const QColor &color)
{
    return render(svg, size, devicePixelRatio, color.isValid() ? color : ink());
}

} // namespace TavrelIcons
