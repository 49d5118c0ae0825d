#pragma once

#include "Tavrel/shell/TavrelColorScheme.h"

#include <QColor>
#include <QPalette>

// The application's colours. Light windows use a small fixed palette of warm
// greys instead of the desktop's white; dark windows use the dark palette's
// own window colour.
namespace TavrelPalette {

// 0xRRGGBB in sRGB, opaque; the top byte is ignored.
QColor color(quint32 rgb);
QColor canvas(TavrelColorScheme scheme);
// Transparent in dark, so the canvas shows through.
QColor sidebar(TavrelColorScheme scheme);
// Tiles and group boxes. In dark, a faint light veil scaled by `darkOpacity`;
// in light the opacity has no effect.
QColor card(TavrelColorScheme scheme, double darkOpacity = 0.25);
// The window background behind the content.
QColor window(TavrelColorScheme scheme);
// The application's one accent (indigo): selection, focus and links in every
// window, as the main window's sidebar highlights with it.
QColor accent();
// `palette` with the accent in place of its highlight and link colours.
QPalette withAccent(QPalette palette);
// The whole Qt palette a forced scheme installs (Fusion colours).
QPalette qtPalette(TavrelColorScheme scheme);
// Light when the palette's window colour is lighter than its text.
TavrelColorScheme schemeOf(const QPalette &palette);

} // namespace TavrelPalette
