#pragma once

#include <QList>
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
void store(const QString &identifier, const QRect &frame);

// The frame a window opens with: the remembered size (at least `minimum`)
// or else the requested one; at the remembered place when enough of it lies
// on one of `screens` to grab it again, centred in `primary` otherwise.
QRect placement(const std::optional<QRect> &saved, QSize requested, QSize minimum, const QList<QRect> &screens,
                const QRect &primary);

} // namespace ZefraWindowFrame
