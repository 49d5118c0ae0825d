/*
 * Records the desktop's style name, palette and scheme at installation, then reapplies style and
 * palette whenever the appearance changes. Styles set here pass through wrapped(), which adds
 * TavrelStyle and then the optional outer wrapper. They are created anew from a factory name each
 * time, so layers do not pile up.
 */
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"

#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelPalette.h"
#include "Tavrel/shell/widgets/TavrelStyle.h"

#include <QApplication>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>

namespace {

// Returns a reference to the pointer so that install() can assign it.
TavrelApplicationStyle *&instance()
{
    static TavrelApplicationStyle *style = nullptr;
    return style;
}

TavrelApplicationStyle::StyleWrapper &wrapper()
{
    static TavrelApplicationStyle::StyleWrapper wrap;
    return wrap;
}

// Null passes through, as when the factory does not know the requested name. Otherwise the result
// owns the whole chain, and the outer wrapper receives a TavrelStyle rather than the bare style.
QStyle *wrapped(QStyle *style)
{
    if (!style)
        return style;
    QStyle *ours = new TavrelStyle(style);
    return wrapper() ? wrapper()(ours) : ours;
}

// The name of the style under every wrapper.
QString styleName(const QStyle *style)
{
    // A proxy is not itself a style the factory can create, so the loop goes down to the first
    // style that is not one.
    while (const auto *proxy = qobject_cast<const QProxyStyle *>(style))
        style = proxy->baseStyle();
    return style ? style->name() : QString();
}

} // namespace

void TavrelApplicationStyle::setStyleWrapper(StyleWrapper wrap)
{
    // Stored before the style is rebuilt, because wrapped() reads it.
    wrapper() = std::move(wrap);
    if (QStyle *current = QStyleFactory::create(styleName(QApplication::style())))
        QApplication::setStyle(wrapped(current));
}

void TavrelApplicationStyle::install()
{
    if (!instance())
        instance() = new TavrelApplicationStyle();
}

bool TavrelApplicationStyle::installed()
{
    return instance() != nullptr;
}

// With no forced choice, a dark scheme over a light desktop palette gives true, and dark over dark
// gives false.
bool TavrelApplicationStyle::forces(bool choiceForced, TavrelColorScheme scheme, TavrelColorScheme desktopPaletteScheme)
{
    return choiceForced || scheme != desktopPaletteScheme;
}

// The originals must be read before any style or palette is set, since apply() goes back to them
// when forcing ends.
TavrelApplicationStyle::TavrelApplicationStyle() : QObject(qApp)
{
    m_originalStyle = styleName(QApplication::style());
    m_originalPalette = QApplication::palette();
    m_originalScheme = TavrelPalette::schemeOf(m_originalPalette);
    TavrelAppearance &appearance = TavrelAppearance::shared();
    appearance.setFallbackScheme(m_originalScheme);
    connect(&appearance, &TavrelAppearance::changed, this, &TavrelApplicationStyle::apply);
    // The desktop's style too gets the application's touches.
    if (!qobject_cast<TavrelStyle *>(QApplication::style()) && !wrapper()) {
        // Skipped when a wrapper exists, as setStyleWrapper() has already handled the current
        // style.
        if (QStyle *style = QStyleFactory::create(m_originalStyle))
            QApplication::setStyle(wrapped(style));
    }
    apply();
}

// Handles three cases: forcing, leaving a forced state, and staying with the desktop's look.
// m_forced and m_applied hold the previous outcome, so style and palette are replaced only where
// something differs.
void TavrelApplicationStyle::apply()
{
    const TavrelAppearance &appearance = TavrelAppearance::shared();
    const TavrelColorScheme scheme = appearance.scheme();
    const bool force = forces(appearance.choice().scheme().has_value(), scheme, m_originalScheme);
    if (force) {
        // Going from forced light to forced dark keeps the Fusion style and changes only the
        // palette. The style is set again if another one has taken its place.
        if (!m_forced || styleName(QApplication::style()).compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
            QApplication::setStyle(wrapped(QStyleFactory::create(QStringLiteral("Fusion"))));
        if (!m_forced || m_applied != scheme)
            QApplication::setPalette(TavrelPalette::qtPalette(scheme));
    } else if (m_forced) {
        if (QStyle *style = QStyleFactory::create(m_originalStyle))
            QApplication::setStyle(wrapped(style));
        QApplication::setPalette(TavrelPalette::withAccent(m_originalPalette));
    } else if (QApplication::palette() != TavrelPalette::withAccent(m_originalPalette)) {
        // The desktop's colours, with the application's one accent.
        QApplication::setPalette(TavrelPalette::withAccent(m_originalPalette));
    }
    // Updated last, because the branches above compare against the previous values.
    m_forced = force;
    m_applied = scheme;
}
