#pragma once

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QString>

// Icons by freedesktop name. Our own drawings in the resources come first, so
// the application looks the same on every desktop; the icon theme only
// serves names we do not draw. Our drawings are single-colour and take the
// colour asked for (the text colour of the current palette by default).
namespace TavrelIcons {

bool hasBundled(const QString &name);
QIcon icon(const QString &name, const QColor &color = {});
// In the palette's secondary text colour.
QIcon secondaryIcon(const QString &name);
QPixmap pixmap(const QString &name, QSize size, qreal devicePixelRatio = 1, const QColor &color = {});

// The same for a drawing given as SVG bytes whose ink is "#000000": tinted
// with `color`, or with the palette's `role` read at paint time.
QIcon tintedIcon(const QByteArray &svg, const QColor &color = {}, QPalette::ColorRole role = QPalette::WindowText);
QPixmap tintedPixmap(const QByteArray &svg, QSize size, qreal devicePixelRatio = 1, const QColor &color = {});

// The application's icon for its windows, at the sizes a window is given
// (`applicationIconSizes`): BrandIcon.svg drawn ahead, because drawing it at
// each size when the first window is made holds that window back.
QIcon applicationIcon();
inline constexpr int applicationIconSizes[] = {16, 32, 64, 128};

} // namespace TavrelIcons
