#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>

// The placement arithmetic of the companion. Every value is in points of a
// y-up space whose origin is the lower-left corner of the primary screen; a
// rectangle's origin (x(), y()) is its lower-left corner, so its top edge is
// y() + height(). Qt's desktop is y-down: toDesktop()/fromDesktop() are the
// one place that converts.
namespace CompanionGeometry {

inline constexpr double defaultSize = 148;
inline constexpr double minimumSize = 96;
inline constexpr double maximumSize = 200;

// A finite side limited to 96...200; anything else 148.
double validSize(double requested);
// The origin moved so that a panel of `size` stays inside `bounds` (stuck to
// the left or lower edge when it does not fit); a non-finite coordinate
// becomes the edge.
QPointF clamped(QPointF origin, QSizeF size, const QRectF &bounds);
// Squared distance from a point to a rectangle, 0 inside or on its edge.
double distance(QPointF point, const QRectF &rect);
// Index of the rectangle nearest to the panel's centre (lowest on a tie).
std::optional<qsizetype> nearestScreen(QPointF origin, QSizeF size, const QList<QRectF> &frames);
// The balloon's frame beside the pet: above, else left, else right.
QRectF bubble(const QRectF &pet, QSizeF size, const QRectF &visible);
// Where a walk starting at `origin` ends.
QPointF walkTarget(QPointF origin, QSizeF size, const QRectF &visible, double variation);
// Whether the pointer moved far enough from the press to count as a drag.
bool isDrag(QPointF from, QPointF to);

// Converts between the y-up space and Qt's y-down desktop, given the height
// of the primary screen (the conversion is its own inverse).
QRectF toDesktop(const QRectF &yUp, double primaryHeight);
QRectF fromDesktop(const QRectF &desktop, double primaryHeight);
QPointF toDesktop(QPointF yUp, double primaryHeight);

} // namespace CompanionGeometry
