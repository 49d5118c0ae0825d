/*
 * Looks up icons by name and recolours symbolic ones as they are painted. icon() takes a bundled
 * drawing if there is one, else wraps the theme's symbolic icon in a SymbolicEngine; engine()
 * passes a colour along for a bundled symbol and otherwise falls back on icon(). Each drawing path
 * of SymbolicEngine ends in tinted(), which reads the application palette on every call.
 */
#include "Tavrel/shell/widgets/MainIcons.h"

#include "Tavrel/engines/widgets/EngineMark.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>

namespace {

// A theme's symbolic icon drawn in the palette's text colour when painted, so
// it stays legible in the dark scheme as in the light one.
class SymbolicEngine : public QIconEngine {
public:
    explicit SymbolicEngine(QIcon source) : m_source(std::move(source)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        // Asking at the device's ratio keeps edges sharp: a 16-unit rect on a 2x screen requests
        // 32 pixels.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1;
        painter->drawPixmap(rect, tinted(rect.size(), mode, state, ratio));
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return tinted(size, mode, state, 1);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        return tinted(size, mode, state, scale);
    }
    QIconEngine *clone() const override { return new SymbolicEngine(m_source); }
    QString key() const override { return QStringLiteral("TavrelSymbolic"); }

private:
    QPixmap tinted(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal ratio) const
    {
        // Requested as Normal even when disabled, so dimming happens once, through the alpha
        // below.
        QPixmap pixmap = m_source.pixmap(size, ratio, QIcon::Normal, state);
        if (pixmap.isNull())
            return pixmap;
        QColor color = QApplication::palette().color(QPalette::WindowText);
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * 0.4f);
        QPainter painter(&pixmap);
        // SourceIn keeps the pixmap's coverage and replaces its colour, so the fill reaches only
        // the drawn shape.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), color);
        return pixmap;
    }

    QIcon m_source;
};

} // namespace

namespace MainIcons {

QIcon icon(const QString &name)
{
    if (TavrelIcons::hasBundled(name))
        return TavrelIcons::icon(name);
    const QIcon symbolic = QIcon::fromTheme(name + QStringLiteral("-symbolic"));
    if (!symbolic.isNull())
        return QIcon(new SymbolicEngine(symbolic));
    return QIcon::fromTheme(name);
}

QIcon engine(const QString &engine)
{
    const QString symbol = EngineMark::symbolFor(engine);
    const QColor color = EngineMark::colorFor(engine, QApplication::palette());
    if (TavrelIcons::hasBundled(symbol))
        return TavrelIcons::icon(symbol, color);
    return icon(symbol);
}

QString menuText(const QString &text)
{
    QString escaped = text;
    // "R&D" becomes "R&&D", which a menu shows as "R&D" rather than taking D as a mnemonic.
    escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return escaped;
}

} // namespace MainIcons
