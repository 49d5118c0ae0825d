#pragma once

#include "Tavrel/providers/ExternalUsageRow.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// One provider's organisation usage for a period, in memory only.
struct ExternalUsageReport {
    QList<ExternalUsageRow> rows; // merged, by day then model
    double fetchedAt = 0;         // when the last page was read
    double start = 0;             // midnight UTC, first day asked for
    double end = 0;
    QString scope; // "organization", or the Google Cloud project

    QJsonObject toJson() const;
    static std::optional<ExternalUsageReport> fromJson(const QJsonObject &object);
};
