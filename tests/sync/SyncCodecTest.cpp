// The sync's record format, conflict order, acceptance test and merge.

#include "Tavrel/library/AgentConfig.h"
#include "Tavrel/library/Conversation.h"
#include "Tavrel/library/Project.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/usage/UsageEvent.h"

#include <QJsonDocument>
#include <QTest>

// Pins the sync's wire format and merge rules with exact expected values, so a change in the
// encoder, the decoder or the conflict order shows up as a failed row. Helpers in the unnamed
// namespace build records and conversations around one shared conversation identifier. The tests
// then follow a record's path: encoded to bytes, read back strictly, compared by clock and peer,
// screened by valid, and finally combined by merged. The merge tests unpack the resulting data to
// look at titles and messages. Tests share constants but no mutable state, so they can run in any
// order. The declaration here lets a SyncRecord sit in a test-table column.
Q_DECLARE_METATYPE(SyncRecord)

namespace {

// Upper-case on purpose: the encoder writes identifiers in upper case, and valid refuses a live
// record whose identifier is the lower-case form.
const QString convID = QStringLiteral("C0000000-0000-4000-8000-000000000001");
// The two peers differ just in their first letter, so A sorts before B and the peer tie-break has
// a known result: at equal clocks peerB's record is the newer.
const QString peerA = QStringLiteral("A0000000-0000-4000-8000-00000000000A");
const QString peerB = QStringLiteral("B0000000-0000-4000-8000-00000000000A");

// Takes the text without braces and in either case. Text that isn't a UUID gives a null QUuid
// rather than an error, so a typo in a literal would surface later as a wrong identifier.
QUuid uuid(const char *text)
{
    return QUuid::fromString(QLatin1String(text));
}

// Text goes through QLatin1String, one character per byte, so pass ASCII here; UTF-8 accents would
// turn into two characters. A created value of std::nullopt makes a message without a date, which
// the merge orders differently from a dated one.
ChatMessage message(const char *id, const char *role, const char *text, std::optional<double> created)
{
    ChatMessage m{BlankRecord()};
    m.id = uuid(id);
    m.role = QLatin1String(role);
    m.text = QLatin1String(text);
    m.createdAt = created;
    return m;
}

// The identifier is fixed to convID, so two conversations built here are versions of the same item
// and meet in a merge. The default updated value of 10 is the one seen in the golden bytes.
Conversation conversation(const QString &title, QList<ChatMessage> messages, double updated = 10)
{
    Conversation c{BlankRecord()};
    c.id = QUuid::fromString(convID);
    c.title = title;
    c.updated = updated;
    c.messages = std::move(messages);
    return c;
}

// Takes the record's identifier from the conversation itself, so record and data agree, as valid
// demands of incoming records.
SyncRecord conversationRecord(const Conversation &c, qint64 clock, const QString &peer)
{
    return SyncRecord(QStringLiteral("conversation"), RecordJson::uuidText(c.id), clock, peer, SyncCodec::encode(c));
}

// Leaving out the data makes a deletion, since a record without data is how a deletion is
// expressed. Nothing is checked here, so tests can build records that valid must refuse.
SyncRecord record(const char *kind, const QString &id, qint64 clock, const QString &peer = {},
                  std::optional<QByteArray> data = std::nullopt)
{
    return SyncRecord(QLatin1String(kind), id, clock, peer, std::move(data));
}

// Needs a record that carries data: the optional is dereferenced directly, and a deletion has
// nothing in it.
Conversation decoded(const SyncRecord &r)
{
    return Conversation::fromJson(QJsonDocument::fromJson(*r.data).object());
}

// Reduces a conversation to its texts in list order, so one comparison checks which messages
// survived, whose version won and how they were sorted.
QStringList messageTexts(const Conversation &c)
{
    QStringList texts;
    for (const ChatMessage &m : c.messages)
        texts.append(m.text);
    return texts;
}

// Identifiers ascend from m1 to m3. Reusing one of them in two conversations means the same
// message in two versions, not two messages.
const char *m1 = "10000000-0000-4000-8000-000000000001";
const char *m2 = "10000000-0000-4000-8000-000000000002";
const char *m3 = "10000000-0000-4000-8000-000000000003";

} // namespace

// Qt Test runs each private slot as a test, except those ending in _data, which fill the rows for
// the slot of the same name; that slot then runs once per row. Q_OBJECT inside a .cpp file needs
// the generated .moc included at the end, or the slots are not found.
class SyncCodecTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Expected bytes are written out by hand rather than computed, because devices compare and
    // exchange these exact bytes. They fix sorted keys, no spaces, upper-case identifiers,
    // unescaped slashes and whole numbers without a decimal point, such as 10 for an updated value
    // of 10.0.
    void goldenBytes_data()
    {
        QTest::addColumn<QByteArray>("encoded");
        QTest::addColumn<QByteArray>("expected");

        Conversation c = conversation(QStringLiteral("Été \"quoted\""), {message(m1, "user", "a/b\n", 3.5)});
        // Set explicitly so that false is seen in the output: an optional that holds false is
        // written, while one left unset has no key at all.
        c.archived = false;
        QTest::newRow("conversation")
            << SyncCodec::encode(c)
            << QByteArray(
                   R"({"archived":false,"id":"C0000000-0000-4000-8000-000000000001","messages":[{"createdAt":3.5,)"
                   R"("id":"10000000-0000-4000-8000-000000000001","role":"user","text":"a/b\n"}],)"
                   "\"title\":\"\xc3\x89t\xc3\xa9 \\\"quoted\\\"\",\"updated\":10}");
        // The identifier goes in with a lower-case f and must come out with an upper-case F. Empty
        // instructions are still written, as an empty string.
        Project p(QStringLiteral("P"), uuid("f0000000-0000-4000-8000-000000000001"));
        QTest::newRow("project") << SyncCodec::encode(p)
                                 << QByteArray(R"({"id":"F0000000-0000-4000-8000-000000000001","instructions":"",)"
                                               R"("name":"P"})");
        AgentConfig a(QStringLiteral("Agent"), uuid("a0000000-0000-4000-8000-000000000001"));
        a.workers = {uuid("a0000000-0000-4000-8000-000000000002")};
        QTest::newRow("agent") << SyncCodec::encode(a)
                               << QByteArray(R"({"engine":"apple","id":"A0000000-0000-4000-8000-000000000001",)"
                                             R"("instructions":"","name":"Agent","orchestrator":false,)"
                                             R"("workers":["A0000000-0000-4000-8000-000000000002"]})");
        // Separates absent from zero: the output count is std::nullopt and its key is missing,
        // while the cached count is 0 and is written as 0.
        QTest::newRow("usage event") << SyncCodec::encode(UsageEvent(QStringLiteral("claude"), QStringLiteral("m/1"),
                                                                     12, std::nullopt, 0, 2.25, false,
                                                                     uuid("e0000000-0000-4000-8000-000000000001"), 5.5))
                                     << QByteArray(R"({"cached":0,"date":5.5,"engine":"claude",)"
                                                   R"("id":"E0000000-0000-4000-8000-000000000001","input":12,)"
                                                   R"("model":"m/1","seconds":2.25,"successful":false})");
        QTest::newRow("preferences") << SyncCodec::encode(SyncedPreferences{QStringLiteral("Sois bref"),
                                                                            QStringLiteral("Paris"),
                                                                            QStringLiteral("fr"), false, 0.7})
                                     << QByteArray(R"({"context":"Paris","instructions":"Sois bref",)"
                                                   R"("language":"fr","permissive":false,"temperature":0.7})");
        SyncEnvelope envelope;
        // The first clock is 2^62 - 1, which a double can't hold: it would round to
        // 4611686018427387904. The bytes match only if the clock is written as an integer. Data
        // travels as Base64, so the two bytes {} become e30=, and the deletion has no data key
        // rather than a null one.
        envelope.records = {record("project", convID, 4611686018427387903LL, peerA, QByteArray("{}")),
                            record("usage", convID, 5, peerB)};
        QTest::newRow("envelope, deletion without data, exact clock")
            << SyncCodec::encode(envelope)
            << QByteArray(R"({"records":[{"clock":4611686018427387903,"data":"e30=",)"
                          R"("id":"C0000000-0000-4000-8000-000000000001","kind":"project",)"
                          R"("peer":"A0000000-0000-4000-8000-00000000000A"},)"
                          R"({"clock":5,"id":"C0000000-0000-4000-8000-000000000001","kind":"usage",)"
                          R"("peer":"B0000000-0000-4000-8000-00000000000A"}],"schema":1})");
    }
    void goldenBytes()
    {
        QFETCH(QByteArray, encoded);
        QFETCH(QByteArray, expected);
        QCOMPARE(encoded, expected);
    }

    // Encoding, reading and encoding again must give identical bytes, otherwise an unchanged item
    // would look changed after a trip through JSON. The map is filled with gpt before claude to
    // show that insertion order has no effect; QMap keeps its keys sorted.
    void sameValueSameBytes()
    {
        Conversation c = conversation(QStringLiteral("T"), {message(m1, "user", "x", 1)});
        c.apiModels = QMap<QString, QString>{{QStringLiteral("gpt"), QStringLiteral("m")},
                                             {QStringLiteral("claude"), QStringLiteral("n")}};
        const QByteArray first = SyncCodec::encode(c);
        const Conversation back = Conversation::fromJson(QJsonDocument::fromJson(first).object());
        QCOMPARE(SyncCodec::encode(back), first);
    }

    // Decoding puts no bounds on a clock: one above maximumClock and a negative one both come back
    // intact. Refusing them is the job of valid, which merged applies to incoming records. The
    // data is not UTF-8 and starts with a zero byte, hence the explicit length of 2; without it
    // the QByteArray would end up empty.
    void envelopeRoundTripKeepsExactClocks()
    {
        SyncEnvelope envelope;
        envelope.records = {
            record("project", convID, SyncCodec::maximumClock + 12345, peerA, QByteArray("\x00\xff", 2)),
            record("usage", convID, -7, peerB)};
        const SyncEnvelope back = SyncEnvelope::decode(SyncCodec::encode(envelope));
        QCOMPARE(back, envelope);
    }

    // A U+FEFF opening an identifier, a peer, a kind or a text of the
    // record comes back: the writer escapes it, and Qt's reader keeps it so.
    void byteOrderMarkSurvivesTheEnvelope_data()
    {
        QTest::addColumn<QString>("text");
        // Built a character at a time: QString::fromUtf16 drops an opening U+FEFF.
        const QChar mark(0xFEFF);
        QTest::newRow("opening") << mark + QStringLiteral("B");
        QTest::newRow("two opening") << QString(2, mark) + QStringLiteral("B");
        QTest::newRow("alone") << QString(mark);
    }
    void byteOrderMarkSurvivesTheEnvelope()
    {
        QFETCH(QString, text);
        Conversation c = conversation(text, {message(m1, "user", "x", 1)});
        // The mark is placed at both levels, in the fields of the record and inside the
        // conversation that the record carries, because each level is written and read as JSON
        // separately.
        c.messages.first().text = text;
        c.sourceID = text;
        SyncEnvelope envelope;
        envelope.records = {SyncRecord(text, text, 3, text, SyncCodec::encode(c)), record("usage", text, 5, text)};
        const QByteArray written = SyncCodec::encode(envelope);
        // EF BB BF is U+FEFF in UTF-8. This search sees the kind, identifier and peer; the
        // conversation's own JSON is hidden by Base64 and is checked by decoding it below.
        QVERIFY(!written.contains("\xEF\xBB\xBF"));
        const SyncEnvelope back = SyncEnvelope::decode(written);
        QCOMPARE(back, envelope);
        QCOMPARE(back.records.at(1).peer, text);
        QVERIFY(decoded(back.records.first()) == c);
        QCOMPARE(decoded(back.records.first()).title, text);
    }

    // Separates three outcomes: a live record, a deletion and a refusal. Missing data and null
    // data both mean deletion, but data of a wrong type or with bad Base64 must be refused, since
    // reading it as a deletion would remove the item.
    void recordReading_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<bool>("deletion");
        QTest::newRow("live") << QByteArray(R"({"clock":1,"data":"e30=","id":"x","kind":"k","peer":"p"})") << true
                              << false;
        QTest::newRow("data null is a deletion")
            << QByteArray(R"({"clock":1,"data":null,"id":"x","kind":"k","peer":"p"})") << true << true;
        QTest::newRow("no data is a deletion")
            << QByteArray(R"({"clock":1,"id":"x","kind":"k","peer":"p"})") << true << true;
        QTest::newRow("missing peer") << QByteArray(R"({"clock":1,"id":"x","kind":"k"})") << false << false;
        QTest::newRow("clock as a string")
            << QByteArray(R"({"clock":"1","id":"x","kind":"k","peer":"p"})") << false << false;
        QTest::newRow("fractional clock")
            << QByteArray(R"({"clock":1.5,"id":"x","kind":"k","peer":"p"})") << false << false;
        // This number is ten times 2^63, far outside a signed 64-bit integer, so it must be
        // refused and not clamped or wrapped.
        QTest::newRow("clock beyond 64 bits")
            << QByteArray(R"({"clock":92233720368547758080,"id":"x","kind":"k","peer":"p"})") << false << false;
        // The text e30 lacks its closing = sign. A lenient Base64 reader would accept it as {}, so
        // this row and the next require strict decoding.
        QTest::newRow("data not Base64") << QByteArray(R"({"clock":1,"data":"e30","id":"x","kind":"k","peer":"p"})")
                                         << false << false;
        QTest::newRow("data with a stray character")
            << QByteArray(R"({"clock":1,"data":"e3!=","id":"x","kind":"k","peer":"p"})") << false << false;
        QTest::newRow("data as a number")
            << QByteArray(R"({"clock":1,"data":5,"id":"x","kind":"k","peer":"p"})") << false << false;
    }
    void recordReading()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        QFETCH(bool, deletion);
        const QByteArray envelope = "{\"schema\":1,\"records\":[" + json + "]}";
        // Only DecodingError counts as a refusal; another exception type escapes and fails the
        // test. The check inside the try block catches the opposite mistake, a record that should
        // have been refused but was read. The deletion column has no meaning for refused rows.
        try {
            const SyncEnvelope read = SyncEnvelope::decode(envelope);
            QVERIFY(decodes);
            QCOMPARE(read.records.first().isDeletion(), deletion);
        } catch (const DecodingError &) {
            QVERIFY(!decodes);
        }
    }

    // Both schema and records are required, with no default for a missing one. A schema of 2 still
    // decodes and keeps its number, so the decoder itself doesn't turn away a different schema.
    // The preferences text lacks just permissive, which shows that key is required too.
    void envelopeStrictness()
    {
        QVERIFY_THROWS_EXCEPTION(DecodingError, SyncEnvelope::decode(R"({"records":[]})"));
        QVERIFY_THROWS_EXCEPTION(DecodingError, SyncEnvelope::decode(R"({"schema":1})"));
        QCOMPARE(SyncEnvelope::decode(R"({"records":[],"schema":2})").schema, 2);
        QVERIFY_THROWS_EXCEPTION(
            DecodingError,
            SyncedPreferences::fromJson(
                QJsonDocument::fromJson(R"({"context":"","instructions":"","language":"fr","temperature":1})")
                    .object()));
    }

    // The key joins kind and identifier with a colon. It is what the merge matches records by and
    // sorts its result by, so the same identifier under two kinds names two items.
    void keys()
    {
        QCOMPARE(record("preferences", QStringLiteral("global"), 1).key(), QStringLiteral("preferences:global"));
        QCOMPARE(record("usage", convID, 1).key(), QStringLiteral("usage:") + convID);
    }

    // The higher clock wins, and the peer decides just when clocks are equal. Each row states both
    // directions, because two records can tie: with equal clocks and peers neither is newer,
    // whatever their data.
    void newer_data()
    {
        QTest::addColumn<SyncRecord>("a");
        QTest::addColumn<SyncRecord>("b");
        QTest::addColumn<bool>("aNewer");
        QTest::addColumn<bool>("bNewer");
        QTest::newRow("5 against 4") << record("k", convID, 5, peerA) << record("k", convID, 4, peerB) << true << false;
        QTest::newRow("tie decided by the peer")
            << record("k", convID, 7, peerB) << record("k", convID, 7, peerA) << true << false;
        QTest::newRow("equal clocks and peers, other data")
            << record("k", convID, 7, peerA, QByteArray("x")) << record("k", convID, 7, peerA) << false << false;
        // Clocks compare as signed numbers: -1 is older than 1 even though its peer sorts later.
        // An unsigned comparison would make it the largest.
        QTest::newRow("negative clock") << record("k", convID, -1, peerB) << record("k", convID, 1, peerA) << false
                                        << true;
        // One peer is é as a single character, the other e followed by a combining accent. They
        // have different code units, but must compare as the same peer, so neither wins the tie.
        QTest::newRow("canonically equivalent peers")
            << record("k", convID, 7, QStringLiteral("\u00e9")) << record("k", convID, 7, QStringLiteral("e\u0301"))
            << false << false;
    }
    void newer()
    {
        QFETCH(SyncRecord, a);
        QFETCH(SyncRecord, b);
        QFETCH(bool, aNewer);
        QFETCH(bool, bNewer);
        QCOMPARE(a.newer(b), aNewer);
        QCOMPARE(b.newer(a), bNewer);
    }

    // Most rows start from an acceptable record and alter one thing, so a refusal points at a
    // single rule. Keep that when adding rows.
    void valid_data()
    {
        QTest::addColumn<SyncRecord>("r");
        QTest::addColumn<bool>("accepted");
        const Conversation c = conversation(QStringLiteral("T"), {});
        const QByteArray good = SyncCodec::encode(c);
        const QString lower = convID.toLower();
        // The two empty braces are instructions and context, so a row varies just the language and
        // the temperature.
        auto prefs = [](const char *language, double temperature) {
            return SyncCodec::encode(SyncedPreferences{{}, {}, QLatin1String(language), false, temperature});
        };
        QTest::newRow("conversation") << record("conversation", convID, 1, peerA, good) << true;
        QTest::newRow("clock 0") << record("conversation", convID, 0, peerA, good) << false;
        // The accepted bound is lower than the largest clock issued: acceptedClock passes, while
        // maximumClock is refused two rows further on.
        QTest::newRow("clock at the accepted bound")
            << record("conversation", convID, SyncCodec::acceptedClock, peerA, good) << true;
        QTest::newRow("clock 2^61 + 1") << record("conversation", convID, (qint64(1) << 61) + 1, peerA, good) << false;
        QTest::newRow("clock at the largest issued")
            << record("conversation", convID, SyncCodec::maximumClock, peerA, good) << false;
        QTest::newRow("clock 2^62") << record("conversation", convID, qint64(1) << 62, peerA, good) << false;
        QTest::newRow("clock 2^62 - 2^32 + 1")
            << record("conversation", convID, (qint64(1) << 62) - (qint64(1) << 32) + 1, peerA, good) << false;
        QTest::newRow("clock above the bound")
            << record("conversation", convID, SyncCodec::maximumClock + 1, peerA, good) << false;
        QTest::newRow("peer of 128 graphemes")
            << record("conversation", convID, 1, QString(128, QLatin1Char('x')), good) << true;
        QTest::newRow("peer of 129 graphemes")
            << record("conversation", convID, 1, QString(129, QLatin1Char('x')), good) << false;
        // Peer length counts visible characters, not code units: 128 times e plus a combining
        // accent is 256 UTF-16 units and must still pass.
        QString accented;
        for (int i = 0; i < 128; ++i)
            accented += QStringLiteral("e\u0301");
        QTest::newRow("128 accented letters") << record("conversation", convID, 1, accented, good) << true;
        QTest::newRow("empty peer") << record("conversation", convID, 1, QString(), good) << true;
        // A live record needs the identifier in exactly the form the encoder writes. The deletion
        // of a project a few rows below passes with the same lower-case text, so the rule is
        // looser without data.
        QTest::newRow("lower-case id with data") << record("conversation", lower, 1, peerA, good) << false;
        QTest::newRow("data of another item")
            << record("conversation", QStringLiteral("C0000000-0000-4000-8000-000000000002"), 1, peerA, good) << false;
        // Kind and data must agree. The identifier inside matches the record's here, so it is the
        // shape of the data that gets it refused.
        QTest::newRow("conversation data as a project") << record("project", convID, 1, peerA, good) << false;
        QTest::newRow("data not JSON") << record("conversation", convID, 1, peerA, QByteArray("{")) << false;
        QTest::newRow("data missing a key") << record("conversation", convID, 1, peerA, QByteArray("{}")) << false;
        QTest::newRow("lower-case project deletion") << record("project", lower, 1, peerA) << true;
        // A deletion of a kind not known here is accepted, while the same kind with data is
        // refused because there is no way to check its content. The identifier must still be a
        // UUID.
        QTest::newRow("deletion of an unknown kind") << record("gadget", convID, 1, peerA) << true;
        QTest::newRow("deletion of an empty kind") << record("", convID, 1, peerA) << true;
        QTest::newRow("deletion without UUID") << record("project", QStringLiteral("x"), 1, peerA) << false;
        QTest::newRow("unknown kind with data") << record("gadget", convID, 1, peerA, good) << false;
        // Preferences are a single item whose identifier is the word global instead of a UUID;
        // another word is refused, with or without data.
        QTest::newRow("preferences deletion") << record("preferences", QStringLiteral("global"), 1, peerA) << true;
        QTest::newRow("preferences local deletion")
            << record("preferences", QStringLiteral("local"), 1, peerA) << false;
        QTest::newRow("preferences local with data")
            << record("preferences", QStringLiteral("local"), 1, peerA, prefs("fr", 0.5)) << false;
        QTest::newRow("language pt") << record("preferences", QStringLiteral("global"), 1, peerA, prefs("pt", 0.5))
                                     << false;
        QTest::newRow("auto and temperature 5")
            << record("preferences", QStringLiteral("global"), 1, peerA, prefs("auto", 5.0)) << true;
        const QString usageID = QStringLiteral("E0000000-0000-4000-8000-000000000001");
        // Counts are optional, and an absent one is fine. One that is present must not be negative
        // nor above 10^12: 1'000'000'000'000 passes and one more is refused. The identifier and
        // date stay fixed, so rows differ by their counts or by the record around them.
        auto usage = [&](std::optional<qint64> input, std::optional<qint64> output, std::optional<qint64> cached = {}) {
            return SyncCodec::encode(UsageEvent(QStringLiteral("gpt"), QStringLiteral("m"), input, output, cached, 1.5,
                                                true, QUuid::fromString(usageID), 100));
        };
        QTest::newRow("usage") << record("usage", usageID, 1, peerA, usage(10, 20, 5)) << true;
        QTest::newRow("usage without counts") << record("usage", usageID, 1, peerA, usage({}, {})) << true;
        QTest::newRow("usage input -1") << record("usage", usageID, 1, peerA, usage(-1, 20)) << false;
        QTest::newRow("usage input 10^12+1")
            << record("usage", usageID, 1, peerA, usage(1'000'000'000'001, 20)) << false;
        QTest::newRow("usage input absent, output 10^12")
            << record("usage", usageID, 1, peerA, usage({}, 1'000'000'000'000)) << true;
        QTest::newRow("usage cached -1") << record("usage", usageID, 1, peerA, usage(1, 2, -1)) << false;
        QTest::newRow("usage lower-case id") << record("usage", usageID.toLower(), 1, peerA, usage(1, 2)) << false;
        QTest::newRow("usage of another event")
            << record("usage", QStringLiteral("E0000000-0000-4000-8000-000000000002"), 1, peerA, usage(1, 2)) << false;
        // Counts and seconds are left out as well as the engine.
        QTest::newRow("usage missing its engine")
            << record("usage", usageID, 1, peerA,
                      QByteArray(R"({"date":100,"id":"E0000000-0000-4000-8000-000000000001","model":"m",)"
                                 R"("successful":true})"))
            << false;
        QTest::newRow("conversation data as usage") << record("usage", convID, 1, peerA, good) << false;
        // Written by hand because JSON has no infinity to encode. 1e999 is beyond the largest
        // double, about 1.8e308, and must not get through as an infinite temperature.
        QTest::newRow("temperature overflowing to infinity")
            << record("preferences", QStringLiteral("global"), 1, peerA,
                      QByteArray(R"({"context":"","instructions":"","language":"fr","permissive":false,)"
                                 R"("temperature":1e999})"))
            << false;
    }
    void valid()
    {
        QFETCH(SyncRecord, r);
        QFETCH(bool, accepted);
        QCOMPARE(SyncCodec::valid(r), accepted);
    }

    void mergeKeepsNewerHeldRecord_data()
    {
        QTest::addColumn<bool>("olderFirst");
        QTest::newRow("7 then 9") << true;
        QTest::newRow("9 then 7") << false;
    }
    // The held list can contain two records of one key, and the merge must reduce them to the
    // newer whichever comes first. When clock and peer are equal, the first one stays, even though
    // the second carries data and the first is a deletion.
    void mergeKeepsNewerHeldRecord()
    {
        QFETCH(bool, olderFirst);
        const SyncRecord seven = record("project", convID, 7, peerA);
        const SyncRecord nine = record("project", convID, 9, peerA);
        const auto result = SyncCodec::merged(olderFirst ? QList{seven, nine} : QList{nine, seven}, {});
        QCOMPARE(result, QList{nine});
        const SyncRecord sameAgain = record("project", convID, 7, peerA, QByteArray("other"));
        QCOMPARE(SyncCodec::merged({seven, sameAgain}, {}), QList{seven});
    }

    // The newer record, clock 6 against 5, supplies title, archived flag and date, but messages
    // come from both sides. For m1, present in both, the newer text wins; m2 exists only in the
    // older version and is kept. Sorting by creation date gives 1, 2, 3, although the newer list
    // began with m3.
    void mergeUnitesMessagesOfTwoVersions()
    {
        const Conversation older =
            conversation(QStringLiteral("Old"), {message(m1, "user", "m1", 1), message(m2, "assistant", "m2", 2)}, 10);
        Conversation newer = conversation(QStringLiteral("New"),
                                          {message(m3, "user", "m3", 3), message(m1, "user", "m1 edited", 1)}, 20);
        newer.archived = true;
        const auto result =
            SyncCodec::merged({conversationRecord(older, 5, peerA)}, {conversationRecord(newer, 6, peerB)});
        QCOMPARE(result.size(), 1);
        // The united record keeps the winner's clock and peer. Its data can therefore differ from
        // what the winner sent under that same clock.
        QCOMPARE(result[0].clock, 6);
        QCOMPARE(result[0].peer, peerB);
        const Conversation merged = decoded(result[0]);
        QCOMPARE(messageTexts(merged),
                 (QStringList{QStringLiteral("m1 edited"), QStringLiteral("m2"), QStringLiteral("m3")}));
        QCOMPARE(merged.title, QStringLiteral("New"));
        QCOMPARE(merged.archived, std::optional<bool>(true));
        QCOMPARE(merged.updated, 20.0);
    }

    // On a full tie the held side wins the title, yet the other side's message is still added.
    // Equal clocks and peers are thus no proof of equal content.
    void equalClockAndPeerStillUnite()
    {
        const Conversation held = conversation(QStringLiteral("Held"), {message(m1, "user", "m1", 1)});
        const Conversation other = conversation(QStringLiteral("Other"), {message(m2, "user", "m2", 2)});
        const auto result =
            SyncCodec::merged({conversationRecord(held, 5, peerA)}, {conversationRecord(other, 5, peerA)});
        const Conversation merged = decoded(result[0]);
        QCOMPARE(merged.title, QStringLiteral("Held"));
        QCOMPARE(messageTexts(merged), (QStringList{QStringLiteral("m1"), QStringLiteral("m2")}));
    }

    // m3 is in both versions, so the winner's copy with date 9 replaces the undated one and goes
    // last. m1 and m2 share date 5, and the winner's message comes before the one it lacks.
    void messageOrder()
    {
        // No date first, then dates, then the winner's order, then identifiers.
        const Conversation loser =
            conversation(QStringLiteral("L"), {message(m3, "user", "only in loser, no date", std::nullopt),
                                               message(m2, "user", "only in loser, same date", 5)});
        const Conversation winner = conversation(
            QStringLiteral("W"), {message(m1, "user", "winner, same date", 5), message(m3, "user", "winner m3", 9)});
        const auto result =
            SyncCodec::merged({conversationRecord(loser, 1, peerA)}, {conversationRecord(winner, 2, peerA)});
        QCOMPARE(messageTexts(decoded(result[0])),
                 (QStringList{QStringLiteral("winner, same date"), QStringLiteral("only in loser, same date"),
                              QStringLiteral("winner m3")}));
    }

    // Messages are united just between two live versions. Deletion 9 beats conversation 5 and
    // comes out exactly as received, with no data.
    void newerDeletionWinsWithoutUnion()
    {
        const Conversation held = conversation(QStringLiteral("Held"), {message(m1, "user", "m1", 1)});
        const SyncRecord deletion = record("conversation", convID, 9, peerB);
        QCOMPARE(SyncCodec::merged({conversationRecord(held, 5, peerA)}, {deletion}), QList{deletion});
    }

    void resultInKeyOrder()
    {
        const QString id2 = QStringLiteral("00000000-0000-4000-8000-000000000002");
        const QString id1 = QStringLiteral("00000000-0000-4000-8000-000000000001");
        // The agent has the higher identifier and still comes first, as the kind leads the key.
        // Six records go in and five come out: the project with clock 0 is refused.
        const auto result = SyncCodec::merged({record("usage", id1, 1, peerA), record("agent", id2, 1, peerA)},
                                              {record("project", id2, 3, peerA), record("conversation", id1, 2, peerA),
                                               record("preferences", QStringLiteral("global"), 4, peerA),
                                               record("project", id1, 0, peerA)});
        QStringList keys;
        for (const SyncRecord &r : result)
            keys.append(r.key());
        QCOMPARE(keys, (QStringList{QStringLiteral("agent:") + id2, QStringLiteral("conversation:") + id1,
                                    QStringLiteral("preferences:global"), QStringLiteral("project:") + id2,
                                    QStringLiteral("usage:") + id1}));
    }

    // An empty answer is one still being written or one the store removed
    // after a failure: it must not come back, nor wipe a finished answer.
    void emptyAnswers_data()
    {
        QTest::addColumn<QList<ChatMessage>>("winnerMessages");
        QTest::addColumn<QList<ChatMessage>>("loserMessages");
        QTest::addColumn<QStringList>("texts");
        // The winner lacks m2 and the loser has it with no text, so it is not added. An m2 with
        // text would be, as in the union of two versions above.
        QTest::newRow("removed placeholder stays removed")
            << QList{message(m1, "user", "q", 1)} << QList{message(m1, "user", "q", 1), message(m2, "assistant", "", 2)}
            << QStringList{QStringLiteral("q")};
        // Here the winner's m2 is empty and the loser's has text. The usual preference for the
        // winner is reversed for this message, so the finished answer survives.
        QTest::newRow("late placeholder keeps the finished answer")
            << QList{message(m1, "user", "q", 1), message(m2, "assistant", "", 2)}
            << QList{message(m1, "user", "q", 1), message(m2, "assistant", "answer", 2)}
            << QStringList{QStringLiteral("q"), QStringLiteral("answer")};
        QTest::newRow("winner's own placeholder stays")
            << QList{message(m1, "user", "q", 1), message(m2, "assistant", "", 2)} << QList{message(m1, "user", "q", 1)}
            << QStringList{QStringLiteral("q"), QString()};
    }
    void emptyAnswers()
    {
        QFETCH(QList<ChatMessage>, winnerMessages);
        QFETCH(QList<ChatMessage>, loserMessages);
        QFETCH(QStringList, texts);
        const auto result =
            SyncCodec::merged({conversationRecord(conversation(QStringLiteral("L"), loserMessages), 1, peerA)},
                              {conversationRecord(conversation(QStringLiteral("W"), winnerMessages), 2, peerA)});
        QCOMPARE(messageTexts(decoded(result[0])), texts);
    }

    void orderedListsMergeAsAnyOthers()
    {
        // Lists already in key order are merged in one walk; the result and
        // the change flag must be those of lists in any other order.
        const auto id = [](int n) {
            return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
        };
        const Conversation older = conversation(QStringLiteral("T"), {message(m1, "user", "a", 1)});
        const Conversation newer = conversation(QStringLiteral("T"), {message(m2, "user", "b", 2)});
        // Must stay in key order for the ordered path to be exercised. The last kind tests a
        // prefix: usage:… comes before usagex:… because a colon sorts before x.
        QList<SyncRecord> held{record("agent", id(1), 4, peerA), conversationRecord(older, 5, peerA),
                               record("project", id(2), 3, peerA), record("usage", id(3), 2, peerA),
                               record("usagex", id(1), 2, peerA)};
        const QList<SyncRecord> incoming{record("agent", id(1), 4, peerA),    // the same: nothing changes
                                         record("agent", id(2), 9, peerB),    // a new deletion
                                         conversationRecord(newer, 7, peerB), // wins, messages united
                                         record("project", id(2), 0, peerB),  // refused (clock 0)
                                         record("project", id(4), 2, peerB),  // a new deletion
                                         record("usage", id(3), 1, peerB)};   // older: held stays
        // Reversing both lists keeps the same records but breaks the order, and no key occurs
        // twice within a list, so position can't alter who wins.
        QList<SyncRecord> reversedHeld(held.crbegin(), held.crend());
        QList<SyncRecord> reversedIncoming(incoming.crbegin(), incoming.crend());
        bool changedInOrder = false;
        bool changedOtherwise = false;
        const QList<SyncRecord> inOrder = SyncCodec::merged(held, incoming, &changedInOrder);
        const QList<SyncRecord> otherwise = SyncCodec::merged(reversedHeld, reversedIncoming, &changedOtherwise);
        QCOMPARE(inOrder, otherwise);
        QVERIFY(changedInOrder);
        QVERIFY(changedOtherwise);
        // Five held records plus two new deletions. The conversation is replaced, not added, and
        // lands at index 2 after the two agents.
        QCOMPARE(inOrder.size(), 7);
        QCOMPARE(messageTexts(decoded(inOrder[2])), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        QStringList keys;
        for (const SyncRecord &r : inOrder)
            keys.append(r.key());
        QStringList sortedKeys = keys;
        std::sort(sortedKeys.begin(), sortedKeys.end());
        QCOMPARE(keys, sortedKeys);

        // Only copies of what is held: no change either way.
        bool changed = true;
        QCOMPARE(SyncCodec::merged(held, held, &changed), held);
        QVERIFY(!changed);
        // Out of order, the held list itself changes: it is put in order.
        QCOMPARE(SyncCodec::merged(reversedHeld, held, &changed), held);
        QVERIFY(changed);
    }

    // A second merge of the same records changes nothing and says so.
    void mergeSettlesInOnePass_data()
    {
        QTest::addColumn<QList<SyncRecord>>("held");
        QTest::addColumn<QList<SyncRecord>>("incoming");
        // Clocks 5 and 7 surround the held copy's 6. If the early record were simply dropped after
        // losing to an unreadable held copy, the late one would win alone, and a second merge
        // would then add the early message and report a change. The first pass must already unite
        // both.
        const SyncRecord early =
            conversationRecord(conversation(QStringLiteral("T"), {message(m1, "user", "early", 1)}), 5, peerB);
        const SyncRecord late =
            conversationRecord(conversation(QStringLiteral("T"), {message(m2, "user", "late", 2)}), 7, peerB);
        const SyncRecord readable =
            conversationRecord(conversation(QStringLiteral("T"), {message(m3, "user", "held", 3)}), 6, peerA);
        const SyncRecord unreadable = record("conversation", convID, 6, peerA, QByteArray("{}"));
        QTest::newRow("two records of one conversation over a copy that does not decode")
            << QList{unreadable} << QList{early, late};
        QTest::newRow("two records of one conversation over a readable copy") << QList{readable} << QList{early, late};
        QTest::newRow("two records of one conversation, nothing held") << QList<SyncRecord>{} << QList{late, early};
    }
    void mergeSettlesInOnePass()
    {
        QFETCH(QList<SyncRecord>, held);
        QFETCH(QList<SyncRecord>, incoming);
        // The result goes back in as the held list with the same incoming records, as happens when
        // a device receives the same envelope twice. Without this stability, each exchange would
        // report a change again.
        const QList<SyncRecord> once = SyncCodec::merged(held, incoming);
        bool changed = true;
        QCOMPARE(SyncCodec::merged(once, incoming, &changed), once);
        QVERIFY(!changed);
    }

    // The conversation is refused for its clock of 0, and the project after it still gets through.
    // That project deletion is kept although nothing was held under its key, so deletions are
    // recorded even for unknown items.
    void badIncomingRecordDroppedAlone()
    {
        const Conversation c = conversation(QStringLiteral("T"), {});
        const auto result = SyncCodec::merged(
            {}, {record("conversation", convID, 0, peerA, SyncCodec::encode(c)), record("project", convID, 3, peerA)});
        QCOMPARE(result, QList{record("project", convID, 3, peerA)});
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(SyncCodecTest)
#include "SyncCodecTest.moc"
