#include "Tavrel/sync/SyncEnvelopeEncoder.h"

#include "Tavrel/library/JsonWriter.h"
#include "Tavrel/sync/SyncEnvelope.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

namespace {

std::atomic<qint64> recordsMade{0};

QByteArray encodedRecord(const SyncRecord &record)
{
    JsonWriter out(JsonWriter::Layout::Compact);
    record.write(out);
    return out.finish();
}

// The record written with empty data, cut where its data's text goes: the
// Base64 alphabet needs no escape, so the text is put there as it is.
SyncEnvelopeEncoder::Encoded framedRecord(const SyncRecord &record)
{
    if (!record.data)
        return {record, encodedRecord(record), {}};
    SyncRecord empty = record;
    empty.data = QByteArray();
    const QByteArray bytes = encodedRecord(empty);
    // "clock" comes first and is a number: this is the first string key.
    constexpr QByteArrayView opening = R"("data":")";
    const qsizetype at = bytes.indexOf(opening) + opening.size();
    return {record, bytes.left(at), bytes.mid(at)};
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

qsizetype SyncEnvelopeEncoder::size(const QList<SyncRecord> &records) const
{
    static const std::pair<QByteArray, QByteArray> frame = envelopeFrame();
    qsizetype size = frame.first.size() + frame.second.size() + std::max<qsizetype>(records.size() - 1, 0);
    for (const SyncRecord &record : records) {
        const auto kept = m_encoded.find(record.key());
        if (kept != m_encoded.cend() && kept->second.record.identical(record)) {
            size += kept->second.head.size() + kept->second.tail.size();
        } else {
            const Encoded framed = framedRecord(record);
            size += framed.head.size() + framed.tail.size();
        }
        if (record.data)
            size += (record.data.size() + 2) / 3 * 4;
    }
    return size;
}

qint64 SyncEnvelopeEncoder::recordsMadeForTesting()
{
    return recordsMade.load();
}

QByteArray SyncEnvelopeEncoder::encode(const QList<SyncRecord> &records, const LastOutput &last)
{
    static const std::pair<QByteArray, QByteArray> frame = envelopeFrame();
    const quint64 round = ++m_round;
    struct Part {
        Encoded *entry;
        bool copied; // read from the last output
    };
    std::vector<Part> parts;
    parts.reserve(size_t(records.size()));
    // A key listed twice (no list of ours does) is encoded apart each time.
    std::deque<Encoded> twice;
    qsizetype size = frame.first.size() + frame.second.size() + records.size();
    for (const SyncRecord &record : records) {
        auto [kept, added] = m_encoded.try_emplace(record.key());
        Encoded *entry = &kept->second;
        bool copied = false;
        if (!added && entry->round == round) {
            entry = &twice.emplace_back(framedRecord(record));
        } else if (added || !entry->record.identical(record)) {
            *entry = framedRecord(record);
        } else {
            // The record given is kept, not the one encoded before: equal,
            // but that one may hold bytes this one makes only when read.
            entry->record = record;
            copied = last && entry->at >= 0;
        }
        entry->round = round;
        parts.push_back({entry, copied});
        if (copied) {
            size += entry->length;
        } else {
            size += entry->head.size() + entry->tail.size();
            if (record.data)
                size += (record.data.size() + 2) / 3 * 4;
        }
    }
    std::erase_if(m_encoded, [round](const auto &kept) { return kept.second.round != round; });
    QByteArray out;
    out.reserve(size);
    out.append(frame.first);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out.append(',');
        Encoded &entry = *parts[i].entry;
        if (parts[i].copied) {
            // The records that followed one another there, with the commas
            // between them, are read at once.
            size_t end = i;
            while (end + 1 < parts.size() && parts[end + 1].copied &&
                   parts[end + 1].entry->at == parts[end].entry->at + parts[end].entry->length + 1)
                ++end;
            const qint64 from = entry.at;
            const qsizetype span = qsizetype(parts[end].entry->at + parts[end].entry->length - from);
            const qsizetype begin = out.size();
            out.resize(begin + span);
            if (!last(from, out.data() + begin, span))
                return encode(records);
            for (; i <= end; ++i)
                parts[i].entry->at = begin + (parts[i].entry->at - from);
            --i;
            continue;
        }
        recordsMade.fetch_add(1, std::memory_order_relaxed);
        entry.at = out.size();
        out.append(entry.head);
        if (entry.record.data)
            out.append(entry.record.data->toBase64());
        out.append(entry.tail);
        entry.length = out.size() - entry.at;
    }
    out.append(frame.second);
    return out;
}
