// The small records other subsystems share: Codex settings, agents, quota
// snapshots, scheduled results, Codex threads, documents and navigation; and
// the optional text the message record keeps its answer fields in.

#include "Tavrel/library/AgentConfig.h"
#include "Tavrel/library/CodexRunSettings.h"
#include "Tavrel/library/OptionalText.h"
#include "Tavrel/codex/CodexThread.h"
#include "Tavrel/library/TavrelDocument.h"
#include "Tavrel/conversations/TavrelSearchNavigation.h"
#include "Tavrel/engines/QuotaSnapshot.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/schedule/ScheduledResult.h"
#include "tests/support/TempXdg.h"

#include <QJsonDocument>
#include <QTest>

#include <limits>

namespace {

// Bad JSON ends the whole run, so a typing mistake in a test cannot pass for a record the decoder
// refused.
QJsonObject object(const char *json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        qFatal("bad test JSON: %s", json);
    return document.object();
}

// Tells whether a decoder accepts its input, throwing the result away. DecodingError alone counts
// as a refusal; another exception passes through and fails the test.
template <typename Decode> bool decodes(Decode decode)
{
    try {
        decode();
        return true;
    } catch (const DecodingError &) {
        return false;
    }
}

} // namespace

// The usual proof for a record is a round trip: encode, decode again and compare as records, so
// key order and written nulls do not matter. Refusals go through decodes(). A slot ending in _data
// fills the table that Qt Test feeds, row by row, to the slot of the same name without the ending.
class RecordCodecsTest : public QObject {
    Q_OBJECT

private:
    TempXdg m_xdg;

private Q_SLOTS:
    // Every pair of absent, empty and non-empty texts compares as the same
    // pair of std::optional<QString> does, whichever side holds which type.
    void optionalTextComparesAsAnOptional_data()
    {
        QTest::addColumn<std::optional<QString>>("left");
        QTest::addColumn<std::optional<QString>>("right");
        // The four values give sixteen rows. The empty one is a null QString inside a present
        // optional, so a type that told absence by isNull() would fail here.
        const QList<std::pair<const char *, std::optional<QString>>> values{
            {"absent", std::nullopt}, {"empty", QString()}, {"x", QStringLiteral("x")}, {"y", QStringLiteral("y")}};
        for (const auto &[leftName, left] : values)
            for (const auto &[rightName, right] : values)
                QTest::addRow("%s, %s", leftName, rightName) << left << right;
    }

    void optionalTextComparesAsAnOptional()
    {
        QFETCH(std::optional<QString>, left);
        QFETCH(std::optional<QString>, right);
        const bool same = left == right;
        const OptionalText a = left;
        const OptionalText b = right;
        QCOMPARE(a == b, same);
        QCOMPARE(a != b, !same);
        QCOMPARE(a == right, same);
        QCOMPARE(right == a, same);
        QCOMPARE(a != right, !same);
        QCOMPARE(right != a, !same);
        QCOMPARE(a == std::nullopt, !left);
        QCOMPARE(std::nullopt == a, !left);
        // A plain text counts as present, so an absent left side is unequal even to an empty right
        // one.
        if (right) {
            QCOMPARE(a == *right, left == *right);
            QCOMPARE(*right == a, left == *right);
            QCOMPARE(a != *right, left != *right);
            QCOMPARE(a == QStringView(*right), left == *right);
            // The Latin-1 view points into a temporary that lives until the comparison is done;
            // the values are ASCII, so nothing is lost in converting.
            QCOMPARE(a == QLatin1String(right->toLatin1()), left == *right);
        }
        // Read back, it is the same optional.
        QCOMPARE(a.has_value(), left.has_value());
        QCOMPARE(a.toOptional(), left);
        const std::optional<QString> converted = a;
        QCOMPARE(converted, left);
        QCOMPARE(a.value_or(QStringLiteral("z")), left.value_or(QStringLiteral("z")));
        if (left)
            QCOMPARE(*a, *left);
        // A copy shares; assigning to it leaves the original as it was.
        OptionalText copy = a;
        copy = QStringLiteral("changed");
        QCOMPARE(a.toOptional(), left);
        copy = std::nullopt;
        QVERIFY(!copy);
        QCOMPARE(a.toOptional(), left);
    }

    // Equal texts handed out by repeated() share one block and stay equal to
    // the text; a different text gets its own.
    void optionalTextRepeated()
    {
        const OptionalText first = OptionalText::repeated(QStringLiteral("gpt-5"));
        const OptionalText second = OptionalText::repeated(QString::fromUtf8("gpt-5"));
        QCOMPARE(first, second);
        // Comparing addresses tells sharing from mere equality: the two texts come from separate
        // QString buffers.
        QCOMPARE(&*first, &*second);
        const OptionalText other = OptionalText::repeated(QStringLiteral("opus"));
        QVERIFY(other != first);
        QCOMPARE(*other, QStringLiteral("opus"));
        // A null QString still yields a present, empty text, not an absent one.
        const OptionalText empty = OptionalText::repeated(QString());
        QVERIFY(empty && empty->isEmpty());
    }

    void datesOutsideTheCalendar_data()
    {
        // Dates count seconds from the start of 2001 UTC, which is 978,307,200 in Unix time: the
        // last second of 9999 is 253,402,300,799 there and 252,423,993,599 here.
        QTest::addColumn<double>("date");
        QTest::addColumn<bool>("representable");
        QTest::newRow("ordinary") << 800'000'000.5 << true;
        QTest::newRow("last second of 9999") << 252'423'993'599.0 << true;
        QTest::newRow("first second of year 1") << -63'113'904'000.0 << true;
        QTest::newRow("past 9999") << 252'423'993'600.0 << false;
        QTest::newRow("before year 1") << -63'113'904'001.0 << false;
        // In milliseconds this is far beyond a 64-bit integer, and C++ leaves such a conversion
        // undefined, so the range has to be checked on the double first.
        QTest::newRow("past 64 bits of milliseconds") << 1e300 << false;
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << false;
        // NaN compares false with both bounds, so a check that looks for values outside them would
        // let it in.
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << false;
    }
    void datesOutsideTheCalendar()
    {
        QFETCH(double, date);
        QFETCH(bool, representable);
        QCOMPARE(RecordDate::isRepresentable(date), representable);
        const QDateTime shown = RecordDate::toDateTime(date);
        QCOMPARE(shown.isValid(), representable);
        // QCOMPARE on doubles allows a relative error of about one part in a million million:
        // under a millisecond at 800,000,000.5, so the half second has to survive, but a quarter
        // of a second near the year 9999.
        if (representable)
            QCOMPARE(RecordDate::fromDateTime(shown), date);
        // The value goes straight into the object because JSON text cannot carry infinity or NaN.
        const QJsonObject record{{QStringLiteral("nextRun"), date}};
        QCOMPARE(decodes([&] { RecordJson::requireDate(record, QStringLiteral("nextRun")); }), representable);
    }

    void uuidText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("lower case") << QStringLiteral("0b6a3c1e-7f4d-4e2a-9c1b-2d3e4f5a6b7c") << true;
        QTest::newRow("upper case") << QStringLiteral("0B6A3C1E-7F4D-4E2A-9C1B-2D3E4F5A6B7C") << true;
        QTest::newRow("mixed case") << QStringLiteral("0b6A3c1E-7f4D-4e2A-9c1B-2d3E4f5A6b7C") << true;
        // QUuid itself reads the braced form; parseUuid() takes the 36 characters alone.
        QTest::newRow("braces") << QStringLiteral("{0b6a3c1e-7f4d-4e2a-9c1b-2d3e4f5a6b7c}") << false;
        QTest::newRow("35 characters") << QStringLiteral("0b6a3c1e-7f4d-4e2a-9c1b-2d3e4f5a6b7") << false;
        QTest::newRow("37 characters") << QStringLiteral("0b6a3c1e-7f4d-4e2a-9c1b-2d3e4f5a6b7cc") << false;
        // Still 36 characters, so a test of the length does not catch it; the places of the
        // hyphens count.
        QTest::newRow("hyphen moved") << QStringLiteral("0b6a3c1e7-f4d-4e2a-9c1b-2d3e4f5a6b7c") << false;
        QTest::newRow("no hyphens") << QStringLiteral("0b6a3c1e7f4d4e2a9c1b2d3e4f5a6b7c") << false;
        QTest::newRow("blank around") << QStringLiteral(" 0b6a3c1e-7f4d-4e2a-9c1b-2d3e4f5a6b7") << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("non-hex") << QStringLiteral("0b6a3c1e-7f4d-4e2a-9c1b-2d3e4f5a6b7z") << false;
        // U+FF10 is a digit to Unicode, so a check with QChar::isDigit() would accept it; it must
        // not count as hexadecimal.
        QTest::newRow("full-width digit") << QString::fromUtf16(u"\uFF10b6a3c1e-7f4d-4e2a-9c1b-2d3e4f5a6b7c") << false;
    }

    void uuidText()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const auto uuid = RecordJson::parseUuid(text);
        QCOMPARE(uuid.has_value(), valid);
        if (valid) {
            QCOMPARE(*uuid, QUuid::fromString(text));
            // Text is written in upper case whatever case was read, so a lower-case id changes its
            // spelling on a round trip but not its value.
            QCOMPARE(RecordJson::uuidText(*uuid), text.toUpper());
        }
    }

    void codexRunSettings()
    {
        QCOMPARE(CodexRunSettings::fromJson(object("{}")), CodexRunSettings{});
        // A null counts as absent and an unknown key is ignored. A value of the wrong type is
        // another matter: below, it makes decoding fail.
        QCOMPARE(CodexRunSettings::fromJson(object(R"({"effort":null,"other":1})")), CodexRunSettings{});
        const CodexRunSettings full =
            CodexRunSettings::fromJson(object(R"({"model":"m","effort":"","serviceTier":"fast"})"));
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(full, (CodexRunSettings{QStringLiteral("m"), QString(), QStringLiteral("fast")}));
        QVERIFY(full.effort.has_value()); // an empty effort is still present
        // Absent fields are left out, not written as null.
        QCOMPARE(CodexRunSettings{}.toJson(), QJsonObject());
        QCOMPARE(full.toJson(), object(R"({"model":"m","effort":"","serviceTier":"fast"})"));
        QVERIFY(!decodes([] { CodexRunSettings::fromJson(object(R"({"model":5})")); }));
        QVERIFY(!decodes([] { CodexRunSettings::fromJson(object(R"({"serviceTier":true})")); }));
    }

    void agentConfig()
    {
        AgentConfig agent(QStringLiteral("Chef"));
        QCOMPARE(agent.engine, QStringLiteral("apple"));
        QVERIFY(agent.instructions.isEmpty() && !agent.orchestrator && agent.workers.isEmpty() && !agent.id.isNull());
        agent.orchestrator = true;
        agent.workers = {QUuid::createUuid()};
        QCOMPARE(AgentConfig::fromJson(agent.toJson()), agent);
        // A null inside the workers list is not skipped as a null setting is above; it refuses the
        // whole agent.
        QVERIFY(!decodes([] {
            AgentConfig::fromJson(object(R"({"id":"a0000000-0000-4000-8000-000000000001","name":"A","engine":"apple",)"
                                         R"("instructions":"","orchestrator":false,"workers":[null]})"));
        }));
    }

    void quotaSnapshot_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::newRow("full") << QByteArray(
                                     R"({"windows":[{"minutes":300,"remaining":42,"resetsAt":1700000000.5}],)"
                                     R"("allowed":true,"credits":{"hasCredits":true,"unlimited":false,"balance":"12"},)"
                                     R"("resetCredits":3})")
                              << true;
        // Null fields read as absent, while a remaining of 0 is a value and must not be taken for
        // a missing one.
        QTest::newRow("nulls are absent")
            << QByteArray(R"({"windows":[{"minutes":null,"remaining":0,"resetsAt":null}],)"
                          R"("allowed":null,"credits":null,"resetCredits":null})")
            << true;
        QTest::newRow("no windows key") << QByteArray(R"({"allowed":true})") << false;
        QTest::newRow("window without remaining") << QByteArray(R"({"windows":[{"minutes":60}]})") << false;
        QTest::newRow("remaining null") << QByteArray(R"({"windows":[{"remaining":null}]})") << false;
        QTest::newRow("remaining a string") << QByteArray(R"({"windows":[{"remaining":"42"}]})") << false;
        // The fraction is neither rounded nor cut off; the snapshot is refused.
        QTest::newRow("remaining not whole") << QByteArray(R"({"windows":[{"remaining":42.5}]})") << false;
        // Credits may be missing or null, but once present they need their parts: one incomplete
        // credits object refuses the snapshot.
        QTest::newRow("credits without unlimited")
            << QByteArray(R"({"windows":[],"credits":{"hasCredits":true}})") << false;
        QTest::newRow("balance a number")
            << QByteArray(R"({"windows":[],"credits":{"hasCredits":true,"unlimited":true,"balance":5}})") << false;
    }

    void quotaSnapshot()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        QCOMPARE(decodes([&] { QuotaSnapshot::fromJson(object(json.constData())); }), valid);
        if (valid) {
            const QuotaSnapshot snapshot = QuotaSnapshot::fromJson(object(json.constData()));
            QCOMPARE(QuotaSnapshot::fromJson(snapshot.toJson()), snapshot);
        }
    }

    void quotaSnapshotValues()
    {
        const QuotaSnapshot snapshot =
            QuotaSnapshot::fromJson(object(R"({"windows":[{"minutes":300,"remaining":42,)"
                                           R"("resetsAt":1700000000.5},{"remaining":7}],"allowed":false})"));
        QCOMPARE(snapshot.windows.size(), 2);
        QCOMPARE(snapshot.windows.at(0).minutes, std::optional<qint64>(300));
        QCOMPARE(snapshot.windows.at(0).remaining, 42);
        QCOMPARE(snapshot.windows.at(0).resetsAt, std::optional<double>(1700000000.5));
        QVERIFY(!snapshot.windows.at(1).minutes && !snapshot.credits && !snapshot.resetCredits);
        // A false is kept apart from an absent answer, which would be nullopt.
        QCOMPARE(snapshot.allowed, std::optional<bool>(false));
    }

    // A reset time outside the calendar is absent, never converted.
    void quotaResetOutOfRangeIsAbsent_data()
    {
        // The number travels as text so that it enters the JSON exactly as written. These are Unix
        // seconds, unlike the dates above counted from 2001.
        QTest::addColumn<QByteArray>("resetsAt");
        QTest::addColumn<bool>("kept");
        QTest::newRow("1e300") << QByteArray("1e300") << false;
        QTest::newRow("-1e300") << QByteArray("-1e300") << false;
        QTest::newRow("after the year 9999") << QByteArray("253402300800") << false;
        QTest::newRow("before the year 1") << QByteArray("-62135596801") << false;
        QTest::newRow("last second of 9999") << QByteArray("253402300799") << true;
        // Zero is a true time, the start of 1970, and must not be read as no time given.
        QTest::newRow("1970") << QByteArray("0") << true;
    }

    void quotaResetOutOfRangeIsAbsent()
    {
        QFETCH(QByteArray, resetsAt);
        QFETCH(bool, kept);
        const QByteArray json = R"({"windows":[{"minutes":300,"remaining":42,"resetsAt":)" + resetsAt + "}]}";
        const QuotaSnapshot snapshot = QuotaSnapshot::fromJson(object(json.constData()));
        QCOMPARE(snapshot.windows.size(), 1);
        QCOMPARE(snapshot.windows.at(0).resetsAt, kept ? std::optional<double>(resetsAt.toDouble()) : std::nullopt);
        // An impossible reset time costs that field alone: the window and its remaining value
        // stay, where requireDate() would refuse the record.
        QCOMPARE(snapshot.windows.at(0).remaining, 42);
    }

    void scheduledResult()
    {
        ScheduledResult result;
        result.id = QUuid::createUuid();
        result.taskID = QUuid::createUuid();
        result.name = QStringLiteral("Météo");
        result.prompt = QStringLiteral("Quel temps ?");
        result.text = QStringLiteral("Beau.");
        result.engine = QStringLiteral("gpt");
        result.waitingApproval = true;
        result.completedAt = 700000000.5;
        const QJsonObject json = result.toJson();
        // Optional fields that are not set leave no key behind.
        QVERIFY(!json.contains(QStringLiteral("agentID")) && !json.contains(QStringLiteral("error")));
        QCOMPARE(json.value(QStringLiteral("id")).toString(), result.id.toString(QUuid::WithoutBraces).toUpper());
        QCOMPARE(ScheduledResult::fromJson(json), result);
        result.agentID = QUuid::createUuid();
        result.error = QStringLiteral("Échec");
        QCOMPARE(ScheduledResult::fromJson(result.toJson()), result);
        // Both refusals start from a valid record and alter one key, so nothing else can be the
        // cause. A missing waitingApproval is not filled in on reading.
        QJsonObject missing = result.toJson();
        missing.remove(QStringLiteral("waitingApproval"));
        QVERIFY(!decodes([&] { ScheduledResult::fromJson(missing); }));
        QJsonObject stringDate = result.toJson();
        stringDate.insert(QStringLiteral("completedAt"), QStringLiteral("2024"));
        QVERIFY(!decodes([&] { ScheduledResult::fromJson(stringDate); }));
    }

    void codexThreadAndRead()
    {
        QCOMPARE(CodexThread::fromJson(object(R"({"id":"t1","title":"Titre","preview":"Aperçu","x":1})")),
                 (CodexThread{QStringLiteral("t1"), QStringLiteral("Titre"), QStringLiteral("Aperçu")}));
        QVERIFY(!decodes([] { CodexThread::fromJson(object(R"({"id":"t1","title":"Titre"})")); }));
        const CodexRead read = CodexRead::fromJson(object(R"({"title":"Codex","messages":[{"role":"user","text":"a"},)"
                                                          R"({"role":"assistant","text":"b"}]})"));
        QCOMPARE(read.messages.size(), 2);
        QCOMPARE(read.messages.at(1).role, QStringLiteral("assistant"));
        QCOMPARE(CodexRead::fromJson(read.toJson()), read);
        // One message without its text refuses the whole read instead of being dropped.
        QVERIFY(!decodes([] { CodexRead::fromJson(object(R"({"title":"x","messages":[{"role":"user"}]})")); }));
    }

    void documentsAndNavigation()
    {
        const TavrelDocument first(QStringLiteral("notes.txt"), QStringLiteral(" texte \n"));
        const TavrelDocument second(QStringLiteral("notes.txt"), QStringLiteral(" texte \n"));
        QCOMPARE(first.name, second.name);
        QCOMPARE(first.text, second.text);
        // Name and text do not identify a document: construction gives each its own id, which
        // equality takes into account and the JSON keeps.
        QVERIFY(first.id != second.id);
        QVERIFY(!(first == second));
        QCOMPARE(TavrelDocument::fromJson(first.toJson()), first);

        const QUuid conversation = QUuid::createUuid();
        const QUuid message = QUuid::createUuid();
        const TavrelSearchNavigation a{.conversationID = conversation, .messageID = message};
        const TavrelSearchNavigation b{.conversationID = conversation, .messageID = message};
        // Two requests for the same message differ, so asking again for the same place can be told
        // from the first request. An object still equals itself.
        QVERIFY(!(a == b));
        QVERIFY(a == a);
    }
};

// The generated main creates a QCoreApplication, so no display is needed; the moc file is included
// because the Q_OBJECT class is defined in a .cpp.
QTEST_GUILESS_MAIN(RecordCodecsTest)
#include "RecordCodecsTest.moc"
