#include "Tavrel/shell/widgets/TavrelIcons.h"

#include "Tavrel/platform/BackgroundPool.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QImageReader>
#include <QMutex>
#include <QPainter>
#include <QPalette>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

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

// Drawn into an image, which any thread may draw (pixmaps belong to the
// interface thread).
QImage renderImage(const QByteArray &svg, QSize size, qreal ratio, const QColor &color)
{
    QByteArray tinted = svg;
    tinted.replace(inkColor, color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(tinted);
    QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (renderer.isValid()) {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        if (color.alphaF() < 1)
            painter.setOpacity(color.alphaF());
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size * ratio)));
    }
    image.setDevicePixelRatio(ratio);
    return image;
}

QPixmap render(const QByteArray &svg, QSize size, qreal ratio, const QColor &color)
{
    return QPixmap::fromImage(renderImage(svg, size, ratio, color));
}

// A number per distinct drawing, for the rendered pictures' cache: views
// make their icons anew (a window's list at each opening) from a fixed set
// of drawings, and equal bytes must find the same pictures.
int drawingNumber(const QByteArray &svg)
{
    static QMutex mutex;
    static QHash<QByteArray, int> numbers;
    const QMutexLocker lock(&mutex);
    const auto it = numbers.constFind(svg);
    if (it != numbers.constEnd())
        return *it;
    const int number = int(numbers.size());
    numbers.insert(svg, number);
    return number;
}

QString pictureKey(int drawing, QSize size, qreal ratio, const QColor &color)
{
    return QStringLiteral("tavrel-tinted/%1/%2x%3@%4/%5")
        .arg(drawing)
        .arg(size.width())
        .arg(size.height())
        .arg(ratio)
        .arg(quint64(color.rgba64()), 16, 16, QLatin1Char('0'));
}

// Drawings made ahead on a worker, by picture key, until a paint takes them
// into the pixmap cache.
QMutex preparedMutex;
QHash<QString, QImage> prepared;

// Renders at whatever size a view asks, tinted; the disabled mode fades it.
// Each paint of a list of icons would otherwise parse and draw every SVG
// again: the pictures are kept in the shared pixmap cache, by drawing, size
// and colour (so a change of palette still shows at the next paint).
class TintedEngine : public QIconEngine {
public:
    TintedEngine(QByteArray svg, QColor color, QPalette::ColorRole role = QPalette::WindowText)
        : m_svg(std::move(svg)), m_color(std::move(color)), m_role(role), m_drawing(drawingNumber(m_svg))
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
        // The pixmap cache belongs to the interface thread.
        if (!qApp || QThread::currentThread() != qApp->thread())
            return render(m_svg, size, ratio, color);
        const QString key = pictureKey(m_drawing, size, ratio, color);
        QPixmap picture;
        if (QPixmapCache::find(key, &picture))
            return picture;
        QImage ahead;
        {
            const QMutexLocker lock(&preparedMutex);
            ahead = prepared.take(key);
        }
        picture = ahead.isNull() ? render(m_svg, size, ratio, color) : QPixmap::fromImage(std::move(ahead));
        QPixmapCache::insert(key, picture);
        return picture;
    }

    QByteArray m_svg;
    QColor m_color;
    QPalette::ColorRole m_role;
    int m_drawing;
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

QFuture<void> prepare(const QStringList &names, QSize size, qreal devicePixelRatio, const QColor &asked)
{
    // Read here: the drawings' bytes and numbers are the interface thread's.
    const QColor color = asked.isValid() ? asked : ink();
    QList<std::pair<QString, QByteArray>> wanted;
    for (const QString &name : names) {
        const QByteArray svg = bundledSvg(name);
        if (svg.isEmpty())
            continue;
        const QString key = pictureKey(drawingNumber(svg), size, devicePixelRatio, color);
        QPixmap drawn;
        if (QPixmapCache::find(key, &drawn) ||
            std::any_of(wanted.cbegin(), wanted.cend(), [&key](const auto &each) { return each.first == key; }))
            continue;
        wanted.append({key, svg});
    }
    if (wanted.isEmpty())
        return QtFuture::makeReadyFuture();
    // On the application's own pool: Qt's global one splits the interface
    // thread's large fills and waits for them, which a drawing queued there
    // would hold back.
    return QtConcurrent::run(&BackgroundPool::shared(), [wanted, size, devicePixelRatio, color] {
        for (const auto &[key, svg] : wanted) {
            QImage image = renderImage(svg, size, devicePixelRatio, color);
            const QMutexLocker lock(&preparedMutex);
            prepared.insert(key, std::move(image));
        }
    });
}

QIcon applicationIcon()
{
    QIcon icon;
    for (const int edge : applicationIconSizes) {
        // Read as PNG and nothing else: otherwise every image plug-in is
        // loaded, to be asked whether it reads the file better.
        QImageReader reader(QStringLiteral(":/icons/BrandIcon-%1.png").arg(edge), "png");
        reader.setAutoDetectImageFormat(false);
        icon.addPixmap(QPixmap::fromImage(reader.read()));
    }
    return icon;
}

} // namespace TavrelIcons
