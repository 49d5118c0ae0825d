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
    if (Preferences::standard().object(autosaveName(identifier)) != object)
        Preferences::standard().set(autosaveName(identifier), object);
}

QRect placement(const std::optional<QRect> &saved, QSize requested, QSize minimum, const QList<QRect> &screens,
                const QRect &primary)
{
    QSize size = saved ? saved->size() : requested;
    size = size.expandedTo(minimum);
    if (saved && onScreen(QRect(saved->topLeft(), size), screens))
        return QRect(saved->topLeft(), size);
    QRect frame(QPoint(0, 0), size);
    if (primary.isValid())
        frame.moveCenter(primary.center());
    return frame;
}

} // namespace ZefraWindowFrame
