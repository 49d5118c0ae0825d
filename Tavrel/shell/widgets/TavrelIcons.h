#pragma once

#include <QColor>
#include <QFuture>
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

// Draws `names` at `size` and `devicePixelRatio`, in `color` (none: the
// palette's text colour), on a worker: a view about to paint them (a
// window's list as it is made) then finds them drawn instead of drawing
// each on the interface thread. A drawing not ready, or asked in another
// colour or size, is drawn at paint time as before.
QFuture<void> prepare(const QStringList &names, QSize size, qreal devicePixelRatio, const QColor &color = {});

// The application's icon for its windows, at the sizes a window is given
// (`applicationIconSizes`): BrandIcon.svg drawn ahead, because drawing it at
// each size when the first window is made holds that window back.
QIcon applicationIcon();
inline constexpr int applicationIconSizes[] = {16, 32, 64, 128};

} // namespace TavrelIcons
