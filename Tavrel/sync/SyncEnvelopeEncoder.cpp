#include "Tavrel/sync/SyncEnvelopeEncoder.h"

#include "Tavrel/library/JsonWriter.h"
#include "Tavrel/sync/SyncEnvelope.h"

#include <algorithm>
#include <atomic>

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

// The output in consecutive pieces: one, made whole at once, when every
// size is known; otherwise pieces of about a megabyte, each new one made with
// room for what comes next, so that none grows by copying what it holds
// (fresh pages each time, as large as the state file in all). With a sink,
// each piece goes to it once full and its buffer is used again, so that no
// more than a piece is held at a time.
class Pieces {
public:
    static constexpr qsizetype piece = qsizetype(1) << 20;

    Pieces(qsizetype whole, bool sized, const SyncEnvelopeEncoder::Sink *sink)
        : m_sized(sized && !sink), m_sink(sink)
    {
        m_pieces.append(QByteArray());
        m_pieces.last().reserve(m_sized ? whole : piece);
    }

    qint64 size() const { return m_before + m_pieces.last().size(); }
    bool streaming() const { return m_sink != nullptr; }

    // Room for `length` more bytes in the last piece.
    void makeRoom(qsizetype length)
    {
        QByteArray &current = m_pieces.last();
        if (m_sized || current.capacity() - current.size() >= length)
            return;
        m_before += current.size();
        if (m_sink) {
            if (!current.isEmpty())
                (*m_sink)(current);
            current.resize(0); // keeps its room
            return;
        }
        m_pieces.append(QByteArray());
        m_pieces.last().reserve(std::max(piece, length));
    }

    void append(QByteArrayView bytes)
    {
        makeRoom(bytes.size());
        QByteArray &current = m_pieces.last();
        if (m_sink && bytes.size() > current.capacity()) {
            // Larger than a piece: handed over where it lies.
            (*m_sink)(bytes);
            m_before += bytes.size();
            return;
        }
        current.append(bytes);
    }

    // `length` more bytes, for the caller to fill; with a sink, at most a
    // piece.
    char *extend(qsizetype length)
    {
        makeRoom(length);
        QByteArray &current = m_pieces.last();
        const qsizetype at = current.size();
        current.resize(at + length);
        return current.data() + at;
    }

    // What is left goes to the sink.
    void finish()
    {
        if (m_sink && !m_pieces.last().isEmpty()) {
            (*m_sink)(m_pieces.last());
            m_before += m_pieces.last().size();
            m_pieces.last().resize(0);
        }
    }

    QList<QByteArray> take() { return std::move(m_pieces); }

private:
    QList<QByteArray> m_pieces;
    qint64 m_before = 0;
    bool m_sized;
    const SyncEnvelopeEncoder::Sink *m_sink;
};

} // namespace

qsizetype SyncEnvelopeEncoder::size(const QList<SyncRecord> &records) const
{
    static const std::pair<QByteArray, QByteArray> frame = envelopeFrame();
    qsizetype size = frame.first.size() + frame.second.size() + std::max<qsizetype>(records.size() - 1, 0);
    for (const SyncRecord &record : records) {
        const auto kept = m_encoded.constFind(record.key());
        if (kept != m_encoded.cend() && kept->record.identical(record)) {
            size += kept->head.size() + kept->tail.size();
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
    QList<QByteArray> pieces = encodeParts(records, last);
    if (pieces.size() == 1)
        return pieces.takeFirst();
    qsizetype size = 0;
    for (const QByteArray &piece : std::as_const(pieces))
        size += piece.size();
    QByteArray whole;
    whole.reserve(size);
    for (const QByteArray &piece : std::as_const(pieces))
        whole.append(piece);
    return whole;
}

QList<QByteArray> SyncEnvelopeEncoder::encodeParts(const QList<SyncRecord> &records, const LastOutput &last)
{
    QList<QByteArray> pieces;
    if (!encodeInto(records, last, nullptr, &pieces))
        encodeInto(records, {}, nullptr, &pieces);
    return pieces;
}

bool SyncEnvelopeEncoder::encodeTo(const QList<SyncRecord> &records, const LastOutput &last, const Sink &sink)
{
    return encodeInto(records, last, &sink, nullptr);
}

bool SyncEnvelopeEncoder::encodeInto(const QList<SyncRecord> &records, const LastOutput &last, const Sink *sink,
                                     QList<QByteArray> *pieces)
{
    static const std::pair<QByteArray, QByteArray> frame = envelopeFrame();
    QList<Encoded> parts;
    parts.reserve(records.size());
    qsizetype size = frame.first.size() + frame.second.size() + records.size();
    bool sized = true;
    for (const SyncRecord &record : records) {
        const auto kept = m_encoded.constFind(record.key());
        // The record given is kept, not the one encoded before: equal, but
        // that one may hold bytes this one makes only when read.
        if (kept != m_encoded.cend() && kept->record.identical(record)) {
            parts.append(Encoded{record, kept->head, kept->tail, last ? kept->at : -1, kept->length});
        } else {
            parts.append(framedRecord(record));
        }
        const Encoded &part = parts.last();
        if (part.at >= 0) {
            size += part.length;
        } else {
            size += part.head.size() + part.tail.size();
            // Data not encoded yet is encoded once, below, not also to be sized.
            if (const std::optional<qsizetype> known = record.data ? record.data.knownSize() : std::nullopt)
                size += (*known + 2) / 3 * 4;
            else if (record.data)
                sized = false;
        }
    }
    Pieces out(size, sized, sink);
    out.append(frame.first);
    QHash<QString, Encoded> encoded;
    encoded.reserve(parts.size());
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out.append(",");
        Encoded &part = parts[i];
        if (part.at >= 0) {
            // The records that followed one another there, with the commas
            // between them, are read at once.
            qsizetype end = i;
            while (end + 1 < parts.size() && parts.at(end + 1).at == parts.at(end).at + parts.at(end).length + 1)
                ++end;
            const qint64 from = part.at;
            const qsizetype span = qsizetype(parts.at(end).at + parts.at(end).length - from);
            const qint64 begin = out.size();
            // Read where it goes; a piece at a time into a sink.
            for (qsizetype done = 0; done < span;) {
                const qsizetype length = out.streaming() ? std::min(span - done, Pieces::piece) : span;
                if (!last(from + done, out.extend(length), length))
                    return false;
                done += length;
            }
            for (; i <= end; ++i) {
                parts[i].at = begin + (parts.at(i).at - from);
                encoded.insert(parts.at(i).record.key(), parts.at(i));
            }
            --i;
            continue;
        }
        recordsMade.fetch_add(1, std::memory_order_relaxed);
        const QByteArray data = part.record.data ? part.record.data->toBase64() : QByteArray();
        out.makeRoom(part.head.size() + data.size() + part.tail.size());
        part.at = out.size();
        out.append(part.head);
        out.append(data);
        out.append(part.tail);
        part.length = qsizetype(out.size() - part.at);
        encoded.insert(part.record.key(), part);
    }
    out.append(frame.second);
    out.finish();
    m_encoded = std::move(encoded);
    if (pieces)
        *pieces = out.take();
    return true;
}
