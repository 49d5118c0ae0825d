#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// One day of one model in an organisation usage report. Counts are never
// negative; an absent count was not reported (or part of it was missing).
struct ExternalUsageRow {
    double date = 0; // the day's first instant in UTC, seconds since 2001
    QString model;
    std::optional<qint64> input;
    std::optional<qint64> output;
    std::optional<qint64> requests;

    // The day (Unix seconds, shortest decimal, ".0" for whole seconds), "|"
    // and the model: rows of one day and model share it.
    QString id() const;

    bool operator==(const ExternalUsageRow &) const = default;

    QJsonObject toJson() const;
    static std::optional<ExternalUsageRow> fromJson(const QJsonObject &object);
};
