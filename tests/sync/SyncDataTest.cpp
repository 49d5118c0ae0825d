// A record's data held as the conversation it encodes: read, compared and
// written as the bytes it stands for.

#include "tests/store/StoreFixture.h"

#include "Tavrel/library/RecordJson.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/sync/SyncData.h"
#include "Tavrel/sync/SyncEnvelopeEncoder.h"

#include <QJsonDocument>
#include <QTest>

class SyncDataTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsAsItsBytes();
    void comparedWithBytes_data();
    void comparedWithBytes();
    void writtenAsItsBytes();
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

} // namespace

void SyncDataTest::readsAsItsBytes()
{
    const Conversation c = sample();
    const QByteArray bytes = SyncCodec::encode(c);
    const SyncData data = SyncData::ofConversation(c, bytes);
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
    const Conversation c = sample();
    const QByteArray bytes = SyncCodec::encode(c);
    QTest::newRow("its own bytes") << bytes << true;
    QByteArray oneByte = bytes;
    oneByte[oneByte.size() / 2] = char(oneByte.at(oneByte.size() / 2) ^ 1);
    QTest::newRow("one byte changed") << oneByte << false;
    QTest::newRow("one byte more") << bytes + ' ' << false;
    QTest::newRow("one byte less") << bytes.chopped(1) << false;
    QTest::newRow("empty") << QByteArray() << false;
    Conversation other = c;
    other.title += QLatin1Char('!');
    QTest::newRow("another version") << SyncCodec::encode(other) << false;
}

// Both ways, against bytes and against another conversation's data, with
// the same answer as comparing the bytes themselves.
void SyncDataTest::comparedWithBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, same);
    const Conversation c = sample();
    const SyncData held = SyncData::ofConversation(c, SyncCodec::encode(c));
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
    }
}

// The state file and this computer's sync file take a conversation's data
// as its bytes, Base64 and all.
void SyncDataTest::writtenAsItsBytes()
{
    const Conversation c = sample();
    const QByteArray bytes = SyncCodec::encode(c);
    const QString id = RecordJson::uuidText(c.id);
    SyncEnvelope asBytes;
    asBytes.records = {SyncRecord(QStringLiteral("conversation"), id, 3, QStringLiteral("p"), bytes)};
    SyncEnvelope asConversation;
    asConversation.records = {
        SyncRecord(QStringLiteral("conversation"), id, 3, QStringLiteral("p"), SyncData::ofConversation(c, bytes))};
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
