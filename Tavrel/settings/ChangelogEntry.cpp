/*
 * Decodes one release strictly: a missing or mistyped required member ends in an exception, so the
 * caller receives a complete entry or none.
 */
#include "Tavrel/settings/ChangelogEntry.h"

#include "Tavrel/library/RecordJson.h"

#include <QJsonArray>

ChangelogEntry ChangelogEntry::fromJson(const QJsonObject &object)
{
    ChangelogEntry entry;
    entry.version = RecordJson::requireString(object, QStringLiteral("version"));
    entry.date = RecordJson::requireString(object, QStringLiteral("date"));
    const QJsonObject notes =
        RecordJson::requireObject(RecordJson::required(object, QStringLiteral("notes")), QStringLiteral("notes"));
    for (auto language = notes.begin(); language != notes.end(); ++language) {
        // Names the language in the error, for example "notes.fr", for the list itself and for a
        // line in it that is not a string.
        const QString key = QStringLiteral("notes.") + language.key();
        if (!language.value().isArray())
            RecordJson::fail(key, "is not an array");
        QStringList lines;
        const QJsonArray array = language.value().toArray();
        for (const QJsonValue line : array)
            lines.append(RecordJson::stringValue(line, key));
        entry.notes.insert(language.key(), lines);
    }
    return entry;
}
