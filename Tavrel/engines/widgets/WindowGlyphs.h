#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

// The icons of the connection and search windows by freedesktop name. The
// shell's bundled drawings come first; a few names no bundled drawing covers
// (a folder, a speech bubble, a group of people, a crossed circle) are drawn
// here in the same single-colour style, so they look alike on every desktop;
// the icon theme serves anything else.
namespace WindowGlyphs {

// `color` invalid: the palette's text colour, read when the icon is painted.
QIcon icon(const QString &name, const QColor &color = {});
// Whether a drawing exists for `name`, bundled or our own.
bool has(const QString &name);

} // namespace WindowGlyphs
