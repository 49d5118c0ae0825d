/*
 * Orders, compares and converts sync records. Two orders matter: keyLess sorts by key and is what
 * the binary search in positionIn relies on, while newer decides which of two records of one key
 * wins. Reading is strict, refusing fractional clocks and non-canonical Base64, and writing keeps
 * a fixed order of keys.
 */
#include "Tavrel/sync/SyncRecord.h"

#include "Tavrel/library/JsonWriter.h"
#include "Tavrel/library/RecordJson.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>

using namespace RecordJson;

bool SyncRecord::identical(const SyncRecord &other) const
{
    if (clock != other.clock || data.has_value() != other.data.has_value() || kind != other.kind || id != other.id ||
        peer != other.peer)
        return false;
    return !data || SyncData::same(data, other.data);
}

bool SyncRecord::keyLess(const SyncRecord &a, const SyncRecord &b)
{
    if (a.kind == b.kind)
        return JsonWriter::codePointLess(a.id, b.id);
    // A difference within the common length settles the order without building the keys. Kinds "a"
    // and "a!" have none, so whole keys are compared: "a!:x" comes before "a:x", as "!" sorts
    // below ":".
    const qsizetype common = std::min(a.kind.size(), b.kind.size());
    if (QStringView(a.kind).left(common) != QStringView(b.kind).left(common))
        return JsonWriter::codePointLess(a.kind, b.kind);
    // One kind begins the other: the colon takes part in the order.
    return JsonWriter::codePointLess(a.key(), b.key());
}

namespace {

// Qt keeps integers that fit in 64 bits exact while parsing; anything else
// (a fraction, a value out of range) is refused rather than rounded.
qint64 exactInteger(const QJsonValue &value, const QString &key)
{
    if (!value.isDouble())
        fail(key, "not an integer");
    const double number = value.toDouble();
    const qint64 whole = value.toInteger(0);
    // toInteger falls back to 0 for a value that is no 64-bit integer: 1.5 gives 0 here and is
    // refused, while a real 0 passes.
    if (whole == 0 && number != 0)
        fail(key, "not an integer");
    // Up to 2^53 a double holds each integer exactly, so both readings must agree; beyond that the
    // double may be rounded and is not compared.
    if (std::fabs(number) <= 9007199254740992.0 && double(whole) != number)
        fail(key, "not an integer");
    return whole;
}

// Strict standard Base64: only the canonical padded form decodes.
QByteArray strictBase64(const QString &text, const QString &key)
{
    const QByteArray ascii = text.toLatin1();
    if (ascii.size() % 4 != 0)
        fail(key, "not padded Base64");
    auto decoded = QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
    // Encoding again catches stray trailing bits: "QR==" decodes to the same byte as "QQ==", but
    // only the latter comes back unchanged.
    if (!decoded || decoded.decoded.toBase64() != ascii)
        fail(key, "not Base64");
    return std::move(decoded.decoded);
}

} // namespace

bool SyncRecord::newer(const SyncRecord &other) const
{
    if (clock != other.clock)
        return clock > other.clock;
    if (peer == other.peer)
        return false;
    // Canonically equivalent peers count as equal.
    const QString mine = peer.normalized(QString::NormalizationForm_D);
    const QString theirs = other.peer.normalized(QString::NormalizationForm_D);
    // At equal clocks the greater peer wins, so "b" beats "a" whichever of the two records is
    // asked.
    return JsonWriter::codePointLess(theirs, mine);
}

std::optional<qsizetype> SyncRecord::positionIn(const QList<SyncRecord> &records, const QString &key)
{
    // Only the first colon splits, so an id may hold colons: "agent:a:b" is looked up as kind
    // "agent" and id "a:b".
    const qsizetype colon = key.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return std::nullopt;
    // Views into the key: nothing is copied for the search.
    const SyncRecord probe(QString::fromRawData(key.constData(), colon),
                           QString::fromRawData(key.constData() + colon + 1, key.size() - colon - 1), 0, QString());
    const auto it = std::lower_bound(records.cbegin(), records.cend(), probe, keyLess);
    if (it == records.cend() || keyLess(probe, *it))
        return std::nullopt;
    return qsizetype(it - records.cbegin());
}

// Records of a known kind share one static text; an unknown kind is kept with its own copy, not
// refused.
QString SyncRecord::sharedKind(QStringView kind)
{
    static const QString kinds[] = {QStringLiteral("conversation"), QStringLiteral("usage"),
                                    QStringLiteral("project"), QStringLiteral("agent"),
                                    QStringLiteral("preferences")};
    for (const QString &known : kinds) {
        if (kind == known)
            return known;
    }
    return kind.toString();
}

SyncRecord SyncRecord::fromJson(const QJsonObject &object)
{
    SyncRecord record;
    record.kind = sharedKind(requireString(object, QStringLiteral("kind")));
    record.id = requireString(object, QStringLiteral("id"));
    record.clock = exactInteger(required(object, QStringLiteral("clock")), QStringLiteral("clock"));
    record.peer = requireString(object, QStringLiteral("peer"));
    if (const auto data = optionalString(object, QStringLiteral("data")))
        record.data = strictBase64(*data, QStringLiteral("data"));
    return record;
}

// SyncEnvelopeEncoder cuts a record at the first "data" key with a string value, and counts on the
// numeric clock being written before it.
void SyncRecord::write(JsonWriter &out) const
{
    out.beginObject();
    out.key(QLatin1StringView("clock"));
    out.integer(clock);
    // Present but empty data is still written, as an empty string; a missing key is what fromJson
    // reads as a deletion.
    if (data) {
        out.key(QLatin1StringView("data"));
        out.string(QString::fromLatin1(data->toBase64()));
    }
    out.key(QLatin1StringView("id"));
    out.string(id);
    out.key(QLatin1StringView("kind"));
    out.string(kind);
    out.key(QLatin1StringView("peer"));
    out.string(peer);
    out.endObject();
}
