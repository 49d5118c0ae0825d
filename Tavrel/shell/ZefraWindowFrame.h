#pragma once

#include <QList>
#include <QMargins>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

// The remembered frames of the managed windows, one per identifier, kept in
// the preferences under "Zefra-" followed by the identifier.
namespace ZefraWindowFrame {

// Never smaller than the window would open, nor than 480 by 360 asks.
QSize minimumSize(QSize requested);
QString autosaveName(const QString &identifier);

std::optional<QRect> stored(const QString &identifier);
// Read back at once; in the file once the preferences' writes are finished.
void store(const QString &identifier, const QRect &frame);

// The frame a window opens with: the remembered size (at least `minimum`)
// or else the requested one; at the remembered place when enough of it lies
// on one of `screens` to grab it again, centred in `primary` otherwise. The
// rectangles are of the client area; `frame` is what the window manager adds
// around it (title bar, borders). Either way the window, frame included,
// fits its screen's available area, so its title bar can always be grabbed.
QRect placement(const std::optional<QRect> &saved, QSize requested, QSize minimum, const QList<QRect> &screens,
                const QRect &primary, const QMargins &frame = {});

// `client` moved, and shrunk where it must, so that with its frame it lies
// inside `available`.
QRect keptInside(const QRect &client, const QRect &available, const QMargins &frame);

// A minimum no larger than the screen leaves room for: on a short screen a
// window's usual minimum would push its title bar or bottom out of reach.
QSize fittedMinimum(QSize minimum, const QRect &available, const QMargins &frame);

// Of `screens`, the one holding most of `client`; `fallback` when none does.
QRect screenHolding(const QRect &client, const QList<QRect> &screens, const QRect &fallback);

} // namespace ZefraWindowFrame
