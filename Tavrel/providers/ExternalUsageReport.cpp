/*
 * Turns a usage report into a JSON object and back, leaving each row's own fields to
 * ExternalUsageRow. Reading is all or nothing: one missing or mistyped field, or one row that does
 * not parse, and the caller gets no report instead of a partial one. The order of the rows is kept
 * as given and is not checked.
 */
#include "Tavrel/providers/ExternalUsageReport.h"

#include <QJsonArray>

QJsonObject ExternalUsageReport::toJson() const
{
    QJsonArray rowArray;
    for (const ExternalUsageRow &row : rows)
        rowArray.append(row.toJson());
    return {{QStringLiteral("rows"), rowArray},
            {QStringLiteral("fetchedAt"), fetchedAt},
            {QStringLiteral("start"), start},
            {QStringLiteral("end"), end},
            {QStringLiteral("scope"), scope}};
}

std::optional<ExternalUsageReport> ExternalUsageReport::fromJson(const QJsonObject &object)
{
    const QJsonValue rowValue = object.value(QStringLiteral("rows"));
    const QJsonValue fetchedAt = object.value(QStringLiteral("fetchedAt"));
    const QJsonValue start = object.value(QStringLiteral("start"));
    const QJsonValue end = object.value(QStringLiteral("end"));
    const QJsonValue scope = object.value(QStringLiteral("scope"));
    if (!rowValue.isArray() || !fetchedAt.isDouble() || !start.isDouble() || !end.isDouble() || !scope.isString())
        return std::nullopt;
    ExternalUsageReport report;
    for (const QJsonValue &value : rowValue.toArray()) {
        const std::optional<ExternalUsageRow> row =
            value.isObject() ? ExternalUsageRow::fromJson(value.toObject()) : std::nullopt;
        if (!row)
            return std::nullopt;
        report.rows.append(*row);
    }
    report.fetchedAt = fetchedAt.toDouble();
    report.start = start.toDouble();
    report.end = end.toDouble();
    report.scope = scope.toString();
    return report;
}
