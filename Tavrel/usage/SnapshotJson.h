#pragma once

#include "Tavrel/library/DecodingError.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// The strict reading shared by the usage records and the widget snapshot: a
// required key must be present, non-null and of its type; an optional one
// may be missing or null; counts are JSON integers within the 64-bit range.
// The readers throw DecodingError naming the key. Only Qt Core, so the
// widget program shares it.
namespace SnapshotJson {

// A JSON number holding a whole value in the 64-bit range, or nothing.
std::optional<qint64> integer(const QJsonValue &value);

QString requireString(const QJsonObject &object, QLatin1StringView key);
double requireNumber(const QJsonObject &object, QLatin1StringView key);
qint64 requireInteger(const QJsonObject &object, QLatin1StringView key);
bool requireBool(const QJsonObject &object, QLatin1StringView key);
std::optional<qint64> optionalInteger(const QJsonObject &object, QLatin1StringView key);
std::optional<double> optionalNumber(const QJsonObject &object, QLatin1StringView key);

} // namespace SnapshotJson
