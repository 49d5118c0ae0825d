#include "Tavrel/sync/SyncEnvelopeEncoder.h"

#include "Tavrel/library/JsonWriter.h"
#include "Tavrel/sync/SyncEnvelope.h"

namespace {

QByteArray encodedRecord(const SyncRecord &record)
{
    JsonWriter out(JsonWriter::Layout::Compact);
    record.write(out);
    return out.finish();
}

// The envelope's frame as the writer lays it out, taken from an empty
// envelope so that the two never differ: `{"records":[` and `],"schema":1}`.
std::pair<QByteArray, QByteArray> envelopeFrame()
{
    JsonWriter out(JsonWriter::Layout::Compact);
    SyncEnvelope().write(out);
    const QByteArray empty = out.finish();
    const qsizetype split = empty.indexOf("[]") + 1;
    return {empty.left(split), empty.mid(split)};
}

} // namespace

QByteArray SyncEnvelopeEncoder::encode(const QList<SyncRecord> &records)
{
    static const std::pair<QByteArray, QByteArray> frame = envelopeFrame();
    QHash<QString, Encoded> encoded;
    encoded.reserve(records.size());
    QList<QByteArray> parts;
    parts.reserve(records.size());
    qsizetype size = frame.first.size() + frame.second.size() + records.size();
    for (const SyncRecord &record : records) {
        const QString key = record.key();
        const auto kept = m_encoded.constFind(key);
        QByteArray bytes =
            kept != m_encoded.cend() && kept->record.identical(record) ? kept->bytes : encodedRecord(record);
        size += bytes.size();
        encoded.insert(key, Encoded{record, bytes});
        parts.append(std::move(bytes));
    }
    QByteArray out;
    out.reserve(size);
    out.append(frame.first);
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out.append(',');
        out.append(parts.at(i));
    }
    out.append(frame.second);
    m_encoded = std::move(encoded);
    return out;
}
