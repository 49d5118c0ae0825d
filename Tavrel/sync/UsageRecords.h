#pragma once

#include <QJsonObject>
#include <QString>

// The usage events as the sync sees them: accepted from another computer only
// when the event decodes, carries the record's identifier in canonical form
// and its token counts are plausible.
namespace UsageRecords {

constexpr qint64 maximumTokens = 1'000'000'000'000;

bool acceptable(const QJsonObject &object, const QString &id);

} // namespace UsageRecords
