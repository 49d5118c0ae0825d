// A record's data held as the conversation it encodes: read, compared and
// written as the bytes it stands for.

#include "tests/store/StoreFixture.h"

#include "Tavrel/library/RecordJson.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/sync/SyncData.h"
#include "Tavrel/sync/SyncEnvelopeEncoder.h"

#include <QJsonDocument>
#include <QTest>

#include <algorithm>
#include <cstring>

class SyncDataTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsAsItsBytes_data();
    void readsAsItsBytes();
    void comparedWithBytes_data();
    void comparedWithBytes();
    void writtenAsItsBytes_data();
    void writtenAsItsBytes();
    void writtenInPartsAsOneFile();
};

namespace {

Conversation sample()
{
    // Fixed identifiers: the same conversation in a data row and its test.
    Conversation c =
        StoreFixture::conversation(QStringLiteral("Été « ici » \U0001F600"),
                                   {ChatMessage(QStringLiteral("user"), QStringLiteral("Bonjour\n\"à\" tous"),
                                                QUuid(QStringLiteral("{6f1c1f4e-2b1a-4c55-9d3e-0a1b2c3d4e01}"))),
                                    ChatMessage(QStringLiteral("assistant"), QStringLiteral("Réponse"),
                                                QUuid(QStringLiteral("{6f1c1f4e-2b1a-4c55-9d3e-0a1b2c3d4e02}")))});
    c.id = QUuid(QStringLiteral("{6f1c1f4e-2b1a-4c55-9d3e-0a1b2c3d4e00}"));
    c.messages[0].createdAt = 10.0;
    c.messages[1].createdAt = 11.25;
    c.updated = 12.5;
    return c;
}

// A conversation's data, made with its bytes at hand or left to be encoded
// when first needed: each use below must find no difference.
SyncData dataOf(const Conversation &c, bool encodedFirst)
{
    return encodedFirst ? SyncData::ofConversation(c, SyncCodec::encode(c)) : SyncData::ofConversation(c);
}

void addForms()
{
    QTest::addColumn<bool>("encodedFirst");
    QTest::newRow("encoded first") << true;
    QTest::newRow("encoded when needed") << false;
}

} // namespace

void SyncDataTest::readsAsItsBytes_data()
{
    addForms();
}

void SyncDataTest::readsAsItsBytes()
{
    QFETCH(bool, encodedFirst);
    const Conversation c = sample();
    const QByteArray bytes = SyncCodec::encode(c);
    // Each first use, on data not used before.
    QCOMPARE(dataOf(c, encodedFirst).size(), bytes.size());
    QVERIFY(dataOf(c, encodedFirst) == SyncData(bytes));
    QVERIFY(SyncData::same(dataOf(c, encodedFirst), SyncData(bytes)));
    QVERIFY(!SyncData::same(dataOf(c, encodedFirst), SyncData(bytes + ' ')));
    const SyncData data = dataOf(c, encodedFirst);
    QVERIFY(data.has_value());
    QVERIFY(data.conversation());
    QCOMPARE(*data, bytes);
    QCOMPARE(data->size(), bytes.size());
    QCOMPARE(data.size(), bytes.size());
    QVERIFY(data == SyncData(bytes));
    QVERIFY(SyncData(bytes) == data);
    SyncData copy = data;
    QVERIFY(SyncData::same(copy, data));
    copy.reset();
    QVERIFY(!copy.has_value());
    QVERIFY(!SyncData::same(copy, data));
    QVERIFY(SyncData::same(copy, SyncData(std::nullopt)));
}

void SyncDataTest::comparedWithBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("same");
    QTest::addColumn<bool>("encodedFirst");
    const Conversation c = sample();
    const QByteArray bytes = SyncCodec::encode(c);
    QByteArray oneByte = bytes;
    oneByte[oneByte.size() / 2] = char(oneByte.at(oneByte.size() / 2) ^ 1);
    Conversation other = c;
    other.title += QLatin1Char('!');
    for (const bool encodedFirst : {true, false}) {
        const char *const form = encodedFirst ? "" : ", encoded when needed";
        QTest::addRow("its own bytes%s", form) << bytes << true << encodedFirst;
        QTest::addRow("one byte changed%s", form) << oneByte << false << encodedFirst;
        QTest::addRow("one byte more%s", form) << bytes + ' ' << false << encodedFirst;
        QTest::addRow("one byte less%s", form) << bytes.chopped(1) << false << encodedFirst;
        QTest::addRow("empty%s", form) << QByteArray() << false << encodedFirst;
        QTest::addRow("another version%s", form) << SyncCodec::encode(other) << false << encodedFirst;
    }
}

// Both ways, against bytes and against another conversation's data, with
// the same answer as comparing the bytes themselves.
void SyncDataTest::comparedWithBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, same);
    QFETCH(bool, encodedFirst);
    const Conversation c = sample();
    QCOMPARE(SyncData::same(SyncData(bytes), dataOf(c, encodedFirst)), same);
    QCOMPARE(SyncData(bytes) == dataOf(c, encodedFirst), same);
    const SyncData held = dataOf(c, encodedFirst);
    QCOMPARE(SyncData::same(held, SyncData(bytes)), same);
    QCOMPARE(SyncData::same(SyncData(bytes), held), same);
    QCOMPARE(held == SyncData(bytes), same);
    QCOMPARE(SyncData(bytes) == held, same);
    QVERIFY(!SyncData::same(held, SyncData()));
    const auto decoded = [&]() -> std::optional<Conversation> {
        try {
            return Conversation::fromJson(QJsonDocument::fromJson(bytes).object());
        } catch (const DecodingError &) {
            return std::nullopt;
        }
    }();
    if (decoded && SyncCodec::encode(*decoded) == bytes) {
        const SyncData other = SyncData::ofConversation(*decoded, bytes);
        QCOMPARE(SyncData::same(held, other), same);
        QCOMPARE(held == other, same);
        QCOMPARE(SyncData::same(dataOf(c, encodedFirst), dataOf(*decoded, encodedFirst)), same);
    }
}

// The state file and this computer's sync file take a conversation's data
// as its bytes, Base64 and all.
void SyncDataTest::writtenAsItsBytes_data()
{
    addForms();
}

void SyncDataTest::writtenAsItsBytes()
{
    QFETCH(bool, encodedFirst);
    const Conversation c = sample();
    const QByteArray bytes = SyncCodec::encode(c);
    const QString id = RecordJson::uuidText(c.id);
    SyncEnvelope asBytes;
    asBytes.records = {SyncRecord(QStringLiteral("conversation"), id, 3, QStringLiteral("p"), bytes)};
    SyncEnvelope asConversation;
    asConversation.records = {
        SyncRecord(QStringLiteral("conversation"), id, 3, QStringLiteral("p"), dataOf(c, encodedFirst))};
    // Written first, before anything measured it.
    QCOMPARE(SyncEnvelopeEncoder().encode(asConversation.records), SyncCodec::encode(asBytes));
    QCOMPARE(SyncCodec::encode(asConversation), SyncCodec::encode(asBytes));
    QCOMPARE(asConversation, asBytes);
    SyncEnvelopeEncoder encoder;
    QCOMPARE(encoder.encode(asBytes.records), SyncCodec::encode(asBytes));
    // Kept from the write before, then given as the conversation: the same.
    QCOMPARE(encoder.encode(asConversation.records), SyncCodec::encode(asBytes));
    QCOMPARE(encoder.encode(asConversation.records), SyncCodec::encode(asBytes));
    QCOMPARE(SyncEnvelope::decode(encoder.encode(asConversation.records)).records.first().data.value(), bytes);
}

QTEST_GUILESS_MAIN(SyncDataTest)
#include "SyncDataTest.moc"

// Records whose data was never encoded make a state file in several parts:
// joined, they are the bytes of the envelope; a later write that copies
// the unchanged records from that file gives them again.
void SyncDataTest::writtenInPartsAsOneFile()
{
    QList<SyncRecord> asBytes;
    QList<SyncRecord> asConversations;
    const QString text = QString(QStringLiteral("Une phrase assez ordinaire. ")).repeated(400);
    for (int n = 0; n < 300; ++n) {
        Conversation c = StoreFixture::conversation(QStringLiteral("c%1").arg(n),
                                                    {ChatMessage(QStringLiteral("user"), text + QString::number(n))});
        c.updated = n;
        const QString id = RecordJson::uuidText(c.id);
        asBytes.append(SyncRecord(QStringLiteral("conversation"), id, n + 1, QStringLiteral("p"), SyncCodec::encode(c)));
        asConversations.append(
            SyncRecord(QStringLiteral("conversation"), id, n + 1, QStringLiteral("p"), SyncData::ofConversation(c)));
    }
    std::sort(asBytes.begin(), asBytes.end(), SyncRecord::keyLess);
    std::sort(asConversations.begin(), asConversations.end(), SyncRecord::keyLess);
    SyncEnvelope envelope;
    envelope.records = asBytes;
    const QByteArray expected = SyncCodec::encode(envelope);

    SyncEnvelopeEncoder encoder;
    const QList<QByteArray> parts = encoder.encodeParts(asConversations);
    QVERIFY(parts.size() > 1);
    QCOMPARE(parts.join(), expected);
    // Copied from the file, one record changed in the middle.
    asConversations[150].clock += 1000;
    asBytes[150].clock += 1000;
    envelope.records = asBytes;
    const QByteArray file = parts.join();
    const auto last = [&](qint64 at, char *into, qsizetype length) {
        if (at < 0 || at + length > file.size())
            return false;
        std::memcpy(into, file.constData() + at, size_t(length));
        return true;
    };
    QCOMPARE(encoder.encodeParts(asConversations, last).join(), SyncCodec::encode(envelope));
    QCOMPARE(encoder.encode(asConversations), SyncCodec::encode(envelope));

    // Handed over piece by piece, the same bytes, none of the pieces held
    // at once larger than a megabyte; then copied from that output, by
    // spans longer than a piece.
    asConversations[150].clock -= 1000;
    asBytes[150].clock -= 1000;
    SyncEnvelopeEncoder streaming;
    qsizetype largest = 0;
    QByteArray streamed;
    const SyncEnvelopeEncoder::Sink sink = [&](QByteArrayView piece) {
        largest = std::max(largest, piece.size());
        streamed.append(piece);
    };
    QVERIFY(streaming.encodeTo(asConversations, {}, sink));
    QCOMPARE(streamed, expected);
    QVERIFY(largest <= qsizetype(1) << 20);
    const QByteArray output = std::exchange(streamed, QByteArray());
    const auto fromOutput = [&](qint64 at, char *into, qsizetype length) {
        if (at < 0 || at + length > output.size())
            return false;
        std::memcpy(into, output.constData() + at, size_t(length));
        return true;
    };
    asConversations[150].clock += 1000;
    asBytes[150].clock += 1000;
    envelope.records = asBytes;
    const qint64 made = SyncEnvelopeEncoder::recordsMadeForTesting();
    QVERIFY(streaming.encodeTo(asConversations, fromOutput, sink));
    QCOMPARE(SyncEnvelopeEncoder::recordsMadeForTesting() - made, 1);
    QCOMPARE(streamed, SyncCodec::encode(envelope));
    QVERIFY(largest <= qsizetype(1) << 20);
    // An output that cannot be read back is said so, for a call without it.
    streamed.clear();
    QVERIFY(!streaming.encodeTo(asConversations, [](qint64, char *, qsizetype) { return false; }, sink));
    streamed.clear();
    QVERIFY(streaming.encodeTo(asConversations, {}, sink));
    QCOMPARE(streamed, SyncCodec::encode(envelope));
}
