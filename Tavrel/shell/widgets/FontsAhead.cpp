#include "Tavrel/shell/widgets/FontsAhead.h"

#include <QBackingStore>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace FontsAhead {

namespace {

// What pages write: figures with their French spacing, letters, accents.
QStringList sampleLines()
{
    return {QStringLiteral("0123456789 %,.:;()+-\u2013\u2026\u2019\u00a0\u202f/"),
            QStringLiteral("abcdefghijklmnopqrstuvwxyz"), QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            QStringLiteral("\u00e0\u00e2\u00e7\u00e9\u00e8\u00ea\u00eb\u00ee\u00ef\u00f4\u00f9\u00fb\u00fc"
                           "\u00c0\u00c7\u00c9\u00c8\u00ca\u00ab\u00bb")};
}

// The format and ratio the window's glyphs are cached for.
QImage canvasLike(QWidget *window)
{
    QImage::Format format = QImage::Format_ARGB32_Premultiplied;
    if (QBackingStore *store = window->backingStore()) {
        if (QPaintDevice *device = store->paintDevice(); device && device->devType() == QInternal::Image)
            format = static_cast<QImage *>(device)->format();
    }
    const qreal ratio = window->devicePixelRatioF();
    QImage canvas(QSize(64, 64) * ratio, format);
    canvas.setDevicePixelRatio(ratio);
    return canvas;
}

// Each font takes five turns: its glyphs' bounds, read apart from drawing
// when a layout measures text, then its glyphs drawn at each quarter-pixel
// start, cached apart since labels begin at any of them.
constexpr int passesPerFont = 5;

void prepare(const QFont &font, int pass, QImage &canvas)
{
    const QFontMetrics metrics(font);
    if (pass == 0) {
        for (const QString &line : sampleLines())
            metrics.boundingRect(line);
        return;
    }
    QPainter painter(&canvas);
    painter.setFont(font);
    // Drawn at the canvas's top left: glyphs are cached as they are drawn,
    // whether or not they fall inside it.
    const QPointF start((pass - 1) / 4.0, metrics.ascent());
    for (const QString &line : sampleLines())
        painter.drawText(start, line);
}

struct Queue {
    QPointer<QWidget> window;
    QList<QFont> fonts;
    qsizetype next = 0;
    QImage canvas;
};

// A pass per turn: the turns between stay free for input.
void step(const std::shared_ptr<Queue> &queue)
{
    const qsizetype passes = queue->fonts.size() * passesPerFont;
    if (!queue->window || queue->next >= passes)
        return;
    if (queue->canvas.isNull())
        queue->canvas = canvasLike(queue->window);
    const qsizetype current = queue->next++;
    prepare(queue->fonts.at(current / passesPerFont), int(current % passesPerFont), queue->canvas);
    if (queue->next < passes)
        QTimer::singleShot(0, queue->window, [queue] { step(queue); });
}

} // namespace

void load(QWidget *window, const QList<QFont> &fonts, int delayMs)
{
    auto queue = std::make_shared<Queue>(Queue{window, fonts, 0, {}});
    QTimer::singleShot(delayMs, window, [queue] { step(queue); });
}

} // namespace FontsAhead
