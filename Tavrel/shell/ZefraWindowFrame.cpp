/*
 * Loads, saves and fits window rectangles. placement() takes a saved rectangle such as stored()
 * returns, raises its size to the minimum, then keeps the old spot when onScreen() finds enough of
 * it visible, or else centres on the primary screen. Rectangles are client areas, so keptInside()
 * takes the window frame's margins off the screen area before fitting; an invalid screen area
 * skips the fitting.
 */
#include "Tavrel/shell/ZefraWindowFrame.h"

#include "Tavrel/platform/Preferences.h"

#include <QJsonObject>

#include <algorithm>

namespace {

// Enough of the title area to drag the window back.
constexpr int reachableWidth = 64;
constexpr int reachableHeight = 32;
constexpr int largestSide = 100000;

bool onScreen(const QRect &frame, const QList<QRect> &screens)
{
    for (const QRect &screen : screens) {
        const QRect shared = screen.intersected(frame);
        // The overlap must lie on one screen and is not summed over several. An 800 by 600 frame
        // needs 64 by 32 visible; one 40 wide needs its full 40.
        if (shared.width() >= std::min(reachableWidth, frame.width()) &&
            shared.height() >= std::min(reachableHeight, frame.height()))
            return true;
    }
    return false;
}

} // namespace

namespace ZefraWindowFrame {

QSize minimumSize(QSize requested)
{
    return {std::min(requested.width(), 480), std::min(requested.height(), 360)};
}

QString autosaveName(const QString &identifier)
{
    return QStringLiteral("Zefra-") + identifier;
}

std::optional<QRect> stored(const QString &identifier)
{
    const auto object = Preferences::standard().object(autosaveName(identifier));
    if (!object)
        return std::nullopt;
    const auto number = [&](const char *key) -> std::optional<int> {
        const QJsonValue value = object->value(QLatin1String(key));
        if (!value.isDouble())
            return std::nullopt;
        const double d = value.toDouble();
        // Written as a negated range so that NaN fails too; the bound also keeps the cast to int
        // from overflowing.
        if (!(d >= -largestSide && d <= largestSide))
            return std::nullopt;
        return int(d);
    };
    const auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
    if (!x || !y || !width || !height || *width <= 0 || *height <= 0)
        return std::nullopt;
    return QRect(*x, *y, *width, *height);
}

void store(const QString &identifier, const QRect &frame)
{
    if (!frame.isValid())
        return;
    const QJsonObject object{{QStringLiteral("x"), frame.x()},
                             {QStringLiteral("y"), frame.y()},
                             {QStringLiteral("width"), frame.width()},
                             {QStringLiteral("height"), frame.height()}};
    // A window closes or moves on the interface thread: the file is written
    // on the preferences' worker, the frame is read back at once.
    if (Preferences::standard().object(autosaveName(identifier)) != object)
        Preferences::standard().updateInBackground({{autosaveName(identifier), object}});
}

QRect keptInside(const QRect &client, const QRect &available, const QMargins &frame)
{
    if (!available.isValid())
        return client;
    const QRect room = available.marginsRemoved(frame);
    // At least 1 by 1, so the size stays valid even where the margins use up the whole screen.
    const QSize size = client.size().boundedTo(room.size()).expandedTo(QSize(1, 1));
    // QRect::right() is left + width - 1, hence the + 1: in a room from 0 to 1919, a width of 800
    // allows x up to 1120. The max keeps the upper bound from falling below the lower, which
    // std::clamp requires.
    const int x = std::clamp(client.x(), room.left(), std::max(room.left(), room.right() - size.width() + 1));
    const int y = std::clamp(client.y(), room.top(), std::max(room.top(), room.bottom() - size.height() + 1));
    return QRect(QPoint(x, y), size);
}

QSize fittedMinimum(QSize minimum, const QRect &available, const QMargins &frame)
{
    if (!available.isValid())
        return minimum;
    return minimum.boundedTo(available.marginsRemoved(frame).size());
}

QRect screenHolding(const QRect &client, const QList<QRect> &screens, const QRect &fallback)
{
    QRect best = fallback;
    qint64 bestArea = 0;
    for (const QRect &screen : screens) {
        const QRect shared = screen.intersected(client);
        const qint64 area = shared.isEmpty() ? 0 : qint64(shared.width()) * shared.height();
        // Strictly greater, so an equal split goes to the earlier screen and no overlap leaves the
        // fallback.
        if (area > bestArea) {
            bestArea = area;
            best = screen;
        }
    }
    return best;
}

QRect placement(const std::optional<QRect> &saved, QSize requested, QSize minimum, const QList<QRect> &screens,
                const QRect &primary, const QMargins &frame)
{
    QSize size = saved ? saved->size() : requested;
    size = size.expandedTo(minimum);
    if (saved && onScreen(QRect(saved->topLeft(), size), screens)) {
        const QRect client(saved->topLeft(), size);
        return keptInside(client, screenHolding(client, screens, primary), frame);
    }
    if (!primary.isValid())
        return QRect(QPoint(0, 0), size);
    // Centring uses the size with its frame: on 1920 by 1080 with a 30-pixel title bar, an 800 by
    // 600 client becomes 800 by 630 at (560, 225), and the client lands at (560, 255).
    QRect outer(QPoint(0, 0), keptInside(QRect(QPoint(0, 0), size), primary, frame).size().grownBy(frame));
    outer.moveCenter(primary.center());
    return keptInside(outer.marginsRemoved(frame), primary, frame);
}

} // namespace ZefraWindowFrame
