/*
 * Converts a release manifest between JSON and its struct, field by field under the same key
 * names. Reading stops with an exception at the first field that is missing or of the wrong type,
 * so a caller never gets a half-filled manifest. No numeric bounds, digest format or date format
 * are checked in this conversion.
 */
#include "Tavrel/updates/TavrelUpdateManifest.h"

#include "Tavrel/library/RecordJson.h"

TavrelUpdateManifest TavrelUpdateManifest::fromJson(const QJsonObject &object)
{
    TavrelUpdateManifest manifest;
    manifest.schema = RecordJson::requireInteger(object, QStringLiteral("schema"));
    manifest.version = RecordJson::requireString(object, QStringLiteral("version"));
    manifest.build = RecordJson::requireInteger(object, QStringLiteral("build"));
    manifest.minimumSystemVersion = RecordJson::requireString(object, QStringLiteral("minimumSystemVersion"));
    manifest.architecture = RecordJson::requireString(object, QStringLiteral("architecture"));
    const QString url = RecordJson::requireString(object, QStringLiteral("url"));
    // Strict mode rejects a malformed address instead of repairing it, so the manifest never holds
    // a URL that differs from what was published through such a repair.
    manifest.url = QUrl(url, QUrl::StrictMode);
    if (!manifest.url.isValid() || url.isEmpty())
        RecordJson::fail(QStringLiteral("url"), "is not a URL");
    manifest.bytes = RecordJson::requireInteger(object, QStringLiteral("bytes"));
    manifest.sha256 = RecordJson::requireString(object, QStringLiteral("sha256"));
    manifest.publishedAt = RecordJson::requireString(object, QStringLiteral("publishedAt"));
    const QJsonValue notes = RecordJson::required(object, QStringLiteral("notes"));
    const QJsonObject notesObject = RecordJson::requireObject(notes, QStringLiteral("notes"));
    // Each note must be a string. The key is joined to the error path, so a bad entry under \"fr\"
    // is reported as \"notes.fr\"; an empty object gives an empty map.
    for (auto it = notesObject.begin(); it != notesObject.end(); ++it)
        manifest.notes.insert(it.key(), RecordJson::stringValue(it.value(), QStringLiteral("notes.") + it.key()));
    return manifest;
}

QJsonObject TavrelUpdateManifest::toJson() const
{
    QJsonObject notesObject;
    for (auto it = notes.begin(); it != notes.end(); ++it)
        notesObject.insert(it.key(), it.value());
    // The integers are 64-bit and are written as JSON numbers, matching what fromJson() requires.
    return QJsonObject{{QStringLiteral("schema"), schema},
                       {QStringLiteral("version"), version},
                       {QStringLiteral("build"), build},
                       {QStringLiteral("minimumSystemVersion"), minimumSystemVersion},
                       {QStringLiteral("architecture"), architecture},
                       {QStringLiteral("url"), url.toString()},
                       {QStringLiteral("bytes"), bytes},
                       {QStringLiteral("sha256"), sha256},
                       {QStringLiteral("publishedAt"), publishedAt},
                       {QStringLiteral("notes"), notesObject}};
}
