#pragma once

#include <QJsonObject>

#include <optional>

// The activity of one day in the widget snapshot.
struct ZefraWidgetDay {
    double date = 0; // start of the day in the writer's calendar, seconds since 2001
    qint64 calls = 0;
    // Input plus output tokens; absent when no call of the day reported any.
    std::optional<qint64> tokens;

    ZefraWidgetDay() = default;
    ZefraWidgetDay(double date, qint64 calls, std::optional<qint64> tokens = std::nullopt)
        : date(date), calls(calls), tokens(tokens)
    {}

    // "date" and "calls" are required, "tokens" is written only when present
    // and read as absent when missing or null. Throws DecodingError.
    static ZefraWidgetDay fromJson(const QJsonObject &object);
    QJsonObject toJson() const;

    bool operator==(const ZefraWidgetDay &other) const = default;
};
