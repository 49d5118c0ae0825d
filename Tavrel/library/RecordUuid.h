#pragma once

#include <QLatin1StringView>
#include <QString>
#include <QStringView>
#include <QUuid>

#include <optional>

// The text form of record identifiers. It needs Qt Core alone, so the widget
// program shares it with the application.
namespace RecordJson {

// UUIDs are written upper-case without braces; reading takes either case but
// only the 36-character 8-4-4-4-12 form.
QString uuidText(const QUuid &uuid);
std::optional<QUuid> parseUuid(QStringView text);
// The same from bytes (a UUID is ASCII), without a QString per identifier.
std::optional<QUuid> parseUuid(QLatin1StringView text);

} // namespace RecordJson
