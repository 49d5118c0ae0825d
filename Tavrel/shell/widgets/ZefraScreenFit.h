#pragma once

#include <QRect>
#include <QSize>

#include <optional>

class QWidget;

// Keeps top-level windows, frame included, inside the screen's work area.
namespace ZefraScreenFit {

// Sets `window`'s minimum (lowered where the screen is shorter) and its
// opening geometry from the remembered frame or the requested size, and
// brings it back inside the screen once the window manager has framed it.
void place(QWidget *window, const std::optional<QRect> &saved, QSize requested, QSize minimum);

// A minimum set later (a window that asks for more once open), lowered to
// what the window's screen can hold; a shown window that grows to it is
// kept inside that screen.
void setMinimum(QWidget *window, QSize minimum);

} // namespace ZefraScreenFit
