/*
 * Turns envelopes into JSON and back. Decoding goes from bytes to a parsed document to fromJson,
 * which hands each record to SyncRecord and throws on anything malformed; writing streams the
 * records into a JsonWriter.
 */
#include "Tavrel/sync/SyncEnvelope.h"

#include "Tavrel/library/JsonWriter.h"
#include "Tavrel/library/RecordJson.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

using namespace RecordJson;

SyncEnvelope SyncEnvelope::fromJson(const QJsonObject &object)
{
    SyncEnvelope envelope;
    envelope.records = decodeList<SyncRecord>(requireArray(object, QStringLiteral("records")),
                                              QStringLiteral("records"), &SyncRecord::fromJson);
    // A file holds a few peers: each record shares its peer's one text.
    QHash<QString, QString> peers;
    for (SyncRecord &record : envelope.records) {
        // QString copies share one buffer, so assigning the stored text lets go of the equal one
        // this record was parsed into.
        const auto it = peers.constFind(record.peer);
        if (it == peers.cend())
            peers.insert(record.peer, record.peer);
        else
            record.peer = *it;
    }
    envelope.schema = requireInteger(object, QStringLiteral("schema"));
    return envelope;
}

SyncEnvelope SyncEnvelope::decode(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        throw DecodingError(QStringLiteral("not JSON at %1").arg(error.offset));
    if (!document.isObject())
        throw DecodingError(QStringLiteral("not an object"));
    return fromJson(document.object());
}

// SyncEnvelopeEncoder splits an empty envelope's output at its first "[]" to get the frame, so an
// empty list has to come out as that pair.
void SyncEnvelope::write(JsonWriter &out) const
{
    out.beginObject();
    out.key(QLatin1StringView("records"));
    out.beginArray();
    for (const SyncRecord &record : records)
        record.write(out);
    out.endArray();
    out.key(QLatin1StringView("schema"));
    out.integer(schema);
    out.endObject();
}
