/*
 * Builds a usage row's identifier and its JSON form. Only the day and the model are required when
 * reading; the three counts are optional, and toJson() leaves out an absent one, so that an
 * unreported count is not written as zero.
 */
#include "Tavrel/providers/ExternalUsageRow.h"

#include "Tavrel/library/RecordDate.h"
#include "Tavrel/usage/SnapshotJson.h"

#include <QLocale>

QString ExternalUsageRow::id() const
{
    // Format 'f' keeps exponents out of the identifier. A date of 0, the start of 2001, is
    // 978307200 in Unix seconds and gives "978307200.0|" followed by the model.
    QString seconds = QString::number(RecordDate::toUnixSeconds(date), 'f', QLocale::FloatingPointShortest);
    if (!seconds.contains(QLatin1Char('.')))
        seconds += QStringLiteral(".0");
    return seconds + QLatin1Char('|') + model;
}

QJsonObject ExternalUsageRow::toJson() const
{
    QJsonObject object{{QStringLiteral("date"), date}, {QStringLiteral("model"), model}};
    if (input)
        object.insert(QStringLiteral("input"), *input);
    if (output)
        object.insert(QStringLiteral("output"), *output);
    if (requests)
        object.insert(QStringLiteral("requests"), *requests);
    return object;
}

std::optional<ExternalUsageRow> ExternalUsageRow::fromJson(const QJsonObject &object)
{
    const QJsonValue date = object.value(QStringLiteral("date"));
    const QJsonValue model = object.value(QStringLiteral("model"));
    if (!date.isDouble() || !model.isString())
        return std::nullopt;
    ExternalUsageRow row;
    row.date = date.toDouble();
    row.model = model.toString();
    row.input = SnapshotJson::integer(object.value(QStringLiteral("input")));
    row.output = SnapshotJson::integer(object.value(QStringLiteral("output")));
    row.requests = SnapshotJson::integer(object.value(QStringLiteral("requests")));
    return row;
}
