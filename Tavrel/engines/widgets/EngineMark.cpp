/*
 * Draws an engine's symbol as a small badge, and the product's logo in a padded square. The badge
 * keeps only the engine text and its size; symbol, colour and label are derived from the text by
 * static functions, each with an orchestrator fallback for a text that AIEngine does not know.
 * Tooltip and accessible name are set by describe(), which must run again when the text or the
 * language changes, while the colour is looked up at each paint.
 */
#include "Tavrel/engines/widgets/EngineMark.h"

#include "Tavrel/engines/widgets/WindowGlyphs.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/shell/widgets/TavrelMark.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <cmath>

namespace {

// Only the primary colour depends on the palette; the others are the same in light and dark
// appearance.
QColor systemColor(EngineColor color, const QPalette &palette)
{
    switch (color) {
    case EngineColor::primary:
        return palette.color(QPalette::WindowText);
    case EngineColor::green:
        return QColor(0x34, 0xc7, 0x59);
    case EngineColor::orange:
        return QColor(0xff, 0x95, 0x00);
    case EngineColor::blue:
        return QColor(0x00, 0x7a, 0xff);
    case EngineColor::cyan:
        return QColor(0x32, 0xad, 0xe6);
    }
    return palette.color(QPalette::WindowText);
}

const QColor purple(0xaf, 0x52, 0xde);

} // namespace

EngineMark::EngineMark(QString engine, double size, QWidget *parent)
    : QWidget(parent), m_engine(std::move(engine)), m_size(size)
{
    // Rounded up so that a fractional size is not clipped: 18.5 gives a widget of 19.
    const int edge = int(std::ceil(size));
    setFixedSize(edge, edge);
    setAttribute(Qt::WA_TranslucentBackground);
    describe();
}

void EngineMark::setEngine(QString engine)
{
    // The size does not depend on the engine, so a repaint is enough and no new layout is needed.
    m_engine = std::move(engine);
    describe();
    update();
}

void EngineMark::describe()
{
    const QString label = labelFor(m_engine);
    setToolTip(label);
    setAccessibleName(label);
}

QString EngineMark::symbolFor(const QString &engine)
{
    if (const auto known = AIEngine::fromRawValue(engine))
        return known->symbol();
    return QStringLiteral("system-users");
}

QColor EngineMark::colorFor(const QString &engine, const QPalette &palette)
{
    if (const auto known = AIEngine::fromRawValue(engine))
        return systemColor(known->color(), palette);
    return purple;
}

QString EngineMark::labelFor(const QString &engine)
{
    if (const auto known = AIEngine::fromRawValue(engine))
        return known->name();
    return L("Orchestrateur");
}

QSize EngineMark::sizeHint() const
{
    const int edge = int(std::ceil(m_size));
    return {edge, edge};
}

void EngineMark::changeEvent(QEvent *event)
{
    // The primary colour follows the appearance.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange)
        describe();
    // No colour is stored, so nothing else has to be updated here: paintEvent() reads the current
    // palette.
    QWidget::changeEvent(event);
}

void EngineMark::paintEvent(QPaintEvent *)
{
    // For a size of 18 the symbol's edge is 12.96 and its offset (18 - 12.96) / 2 = 2.52 on each
    // side.
    const double edge = symbolSize(m_size);
    const QRectF square(0, 0, m_size, m_size);
    const QRectF target(square.center().x() - edge / 2, square.center().y() - edge / 2, edge, edge);
    const QIcon icon = WindowGlyphs::icon(symbolFor(m_engine), colorFor(m_engine, palette()));
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal ratio = devicePixelRatioF();
    // The icon is requested in whole logical pixels, 13 for an edge of 12.96, and at a ratio of 2
    // it can hold 26 device pixels; the painter then scales it into the exact target.
    const QSize pixels(int(std::ceil(edge)), int(std::ceil(edge)));
    QPixmap pixmap = icon.pixmap(pixels, ratio);
    // The source rectangle is in the pixmap's own pixels, so it takes pixmap.size() without
    // dividing by the ratio.
    painter.drawPixmap(target, pixmap, QRectF(QPointF(0, 0), QSizeF(pixmap.size())));
}

ZefraIdentity::ZefraIdentity(double size, QWidget *parent) : QWidget(parent), m_size(size)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 3, 4, 3);
    auto *mark = new TavrelMark(this);
    const int edge = int(std::ceil(size));
    mark->setFixedSize(edge, edge);
    layout->addWidget(mark);
    setFixedSize(sizeHint());
    // The product name, not a translatable text.
    setAccessibleName(QStringLiteral("Tavrel"));
}

QSize ZefraIdentity::sizeHint() const
{
    const int edge = int(std::ceil(m_size));
    // The 8 and 6 are the sums of the layout margins set in the constructor (4 + 4 and 3 + 3) and
    // must change with them: a size of 26 gives 34 by 32.
    return {edge + 8, edge + 6};
}
