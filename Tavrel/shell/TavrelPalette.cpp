/*
 * Builds the colours for the light and dark looks, singly and as a whole QPalette. qtPalette()
 * fills in the roles for one scheme and passes the result to withAccent(), which works out the
 * scheme again from the palette through schemeOf(). That lets withAccent() also serve a palette
 * built elsewhere, as long as its Window and WindowText colours are meaningful.
 */
#include "Tavrel/shell/TavrelPalette.h"

#include <algorithm>
#include <cmath>

namespace {

const QColor darkWindow(0x23, 0x24, 0x26);

} // namespace

namespace TavrelPalette {

QColor color(quint32 rgb)
{
    // For 0xE6E7E4 this picks out 230, 231 and 228; the masks drop whatever lies above each byte.
    return QColor::fromRgb(int((rgb >> 16) & 0xFF), int((rgb >> 8) & 0xFF), int(rgb & 0xFF), 255);
}

QColor canvas(TavrelColorScheme scheme)
{
    return scheme == TavrelColorScheme::light ? color(0xE6E7E4) : darkWindow;
}

QColor sidebar(TavrelColorScheme scheme)
{
    return scheme == TavrelColorScheme::light ? color(0xDADCDA) : QColor(Qt::transparent);
}

QColor card(TavrelColorScheme scheme, double darkOpacity)
{
    if (scheme == TavrelColorScheme::light)
        return color(0xEFF0EC);
    // The faint fill of a quaternary layer: white at about a quarter of its
    // strength, then the caller's opacity.
    const double alpha = std::clamp(0.26 * darkOpacity, 0.0, 1.0);
    // At the default darkOpacity of 0.25 alpha is 0.065. The clamp caps it at 1 once darkOpacity
    // passes about 3.85 and holds it at 0 for negative values, keeping fromRgbF within its range.
    return QColor::fromRgbF(1, 1, 1, float(alpha));
}

QColor window(TavrelColorScheme scheme)
{
    // The light fractions are 0xE6E7E4, the same grey as canvas(); change both together to keep
    // them matching.
    return scheme == TavrelColorScheme::light ? QColor::fromRgbF(230 / 255.f, 231 / 255.f, 228 / 255.f, 1) : darkWindow;
}

QPalette qtPalette(TavrelColorScheme scheme)
{
    QPalette p;
    if (scheme == TavrelColorScheme::light) {
        const QColor text(0x1D, 0x1D, 0x1F);
        p.setColor(QPalette::Window, window(scheme));
        p.setColor(QPalette::WindowText, text);
        p.setColor(QPalette::Base, QColor(0xFA, 0xFA, 0xF8));
        p.setColor(QPalette::AlternateBase, color(0xEFF0EC));
        p.setColor(QPalette::Text, text);
        p.setColor(QPalette::Button, color(0xF2F3F0));
        p.setColor(QPalette::ButtonText, text);
        p.setColor(QPalette::BrightText, Qt::white);
        p.setColor(QPalette::ToolTipBase, QColor(0xFF, 0xFF, 0xF4));
        p.setColor(QPalette::ToolTipText, text);
        p.setColor(QPalette::PlaceholderText, QColor(0x80, 0x80, 0x84));
        p.setColor(QPalette::HighlightedText, Qt::white);
        p.setColor(QPalette::Light, Qt::white);
        p.setColor(QPalette::Midlight, QColor(0xEC, 0xED, 0xEA));
        p.setColor(QPalette::Mid, QColor(0xB8, 0xBA, 0xB6));
        p.setColor(QPalette::Dark, QColor(0x9A, 0x9C, 0x98));
        p.setColor(QPalette::Shadow, QColor(0x50, 0x50, 0x50));
        // Setting a role without a group writes all three groups, so these Disabled colours must
        // come after the plain ones or they would be overwritten.
        p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x9A, 0x9A, 0x9E));
        p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x9A, 0x9A, 0x9E));
        p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x9A, 0x9A, 0x9E));
    } else {
        const QColor text(0xEC, 0xEC, 0xEE);
        p.setColor(QPalette::Window, darkWindow);
        p.setColor(QPalette::WindowText, text);
        p.setColor(QPalette::Base, QColor(0x2B, 0x2C, 0x30));
        p.setColor(QPalette::AlternateBase, QColor(0x32, 0x33, 0x37));
        p.setColor(QPalette::Text, text);
        p.setColor(QPalette::Button, QColor(0x35, 0x36, 0x3A));
        p.setColor(QPalette::ButtonText, text);
        p.setColor(QPalette::BrightText, Qt::white);
        p.setColor(QPalette::ToolTipBase, QColor(0x35, 0x36, 0x3A));
        p.setColor(QPalette::ToolTipText, text);
        p.setColor(QPalette::PlaceholderText, QColor(0x8C, 0x8C, 0x92));
        p.setColor(QPalette::HighlightedText, Qt::white);
        p.setColor(QPalette::Light, QColor(0x4A, 0x4B, 0x50));
        p.setColor(QPalette::Midlight, QColor(0x3C, 0x3D, 0x42));
        p.setColor(QPalette::Mid, QColor(0x2E, 0x2F, 0x33));
        p.setColor(QPalette::Dark, QColor(0x16, 0x17, 0x19));
        p.setColor(QPalette::Shadow, Qt::black);
        p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x6E, 0x6E, 0x74));
        p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x6E, 0x6E, 0x74));
        p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x6E, 0x6E, 0x74));
    }
    // Comes last, since withAccent() judges the scheme from the Window and WindowText colours set
    // above.
    return withAccent(p);
}

QColor accent()
{
    return QColor(0x58, 0x56, 0xD6);
}

QPalette withAccent(QPalette palette)
{
    const bool dark = schemeOf(palette) == TavrelColorScheme::dark;
    // Disabled is left out because a disabled selection gets the grey set below; its
    // HighlightedText stays as the palette had it.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Highlight, accent());
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
        // Links stay readable on either background.
        palette.setColor(group, QPalette::Link, dark ? accent().lighter(150) : accent());
    }
    palette.setColor(QPalette::Disabled, QPalette::Highlight, dark ? QColor(0x4A, 0x4B, 0x50) : QColor(0xB8, 0xBA, 0xB6));
    return palette;
}

TavrelColorScheme schemeOf(const QPalette &palette)
{
    // Lightness is the mean of the largest and smallest channel: the light palette compares 229
    // with 30, the dark one about 36 with 237. Equal values count as light.
    return palette.color(QPalette::Window).lightness() >= palette.color(QPalette::WindowText).lightness()
               ? TavrelColorScheme::light
               : TavrelColorScheme::dark;
}

} // namespace TavrelPalette
