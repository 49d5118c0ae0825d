/*
 * Converts one day's activity to and from its JSON object, reading the fields through the
 * SnapshotJson helpers.
 */
#include "Tavrel/usage/ZefraWidgetDay.h"

#include "Tavrel/usage/SnapshotJson.h"

ZefraWidgetDay ZefraWidgetDay::fromJson(const QJsonObject &object)
{
    using namespace SnapshotJson;
    return ZefraWidgetDay(requireNumber(object, QLatin1StringView("date")),
                          requireInteger(object, QLatin1StringView("calls")),
                          optionalInteger(object, QLatin1StringView("tokens")));
}

QJsonObject ZefraWidgetDay::toJson() const
{
    QJsonObject object{{QStringLiteral("date"), date}, {QStringLiteral("calls"), calls}};
    // Tests presence, not the value: a reported total of 0 is still written.
    if (tokens)
        object.insert(QStringLiteral("tokens"), *tokens);
    return object;
}
