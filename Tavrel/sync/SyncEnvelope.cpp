#include "Tavrel/sync/SyncEnvelope.h"

#include "Tavrel/library/JsonWriter.h"
#include "Tavrel/library/RecordJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

using namespace RecordJson;

SyncEnvelope SyncEnvelope::fromJson(const QJsonObject &object)
{
    SyncEnvelope envelope;
    envelope.records = decodeList<SyncRecord>(requireArray(object, QStringLiteral("records")),
                                              QStringLiteral("records"), &SyncRecord::fromJson);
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
