/*
 * Checks how a single usage event is written as JSON, read back, and summed into a token count.
 * The reading tests are data driven: withMember builds the text of one complete event with one
 * member swapped, added or left out, object() parses it, and UsageEvent::fromJson must either
 * return the expected fields or throw a DecodingError. The golden test compares the written bytes
 * with a fixture file and then reads them again. One fixed UUID is shared by the golden event and
 * the accepted rows, so the id read back can be compared.
 */
#include "Tavrel/library/DecodingError.h"
#include "Tavrel/usage/UsageEvent.h"

#include <QFile>
#include <QJsonDocument>
#include <QTest>

#include <limits>

namespace {

const QUuid fixedId = QUuid::fromString(QStringLiteral("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8"));

QJsonObject object(const QByteArray &json)
{
    // Text that does not parse gives an empty object here rather than an error, so a caller that
    // needs well-formed text has to check that itself.
    return QJsonDocument::fromJson(json).object();
}

// A complete event's text with one member replaced (or removed when the
// value is empty), so each row shows exactly the fault it names.
QByteArray withMember(const QByteArray &key, const QByteArray &value)
{
    // A QMap keeps its keys sorted, so the text lists them alphabetically whatever their order
    // here. Output, cached and seconds are absent, so the accepted rows also show that an event
    // without them is read.
    QMap<QByteArray, QByteArray> members{{"id", "\"6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8\""},
                                         {"date", "700000000.5"},
                                         {"engine", "\"gpt\""},
                                         {"model", "\"gpt-5\""},
                                         {"input", "5"},
                                         {"successful", "true"}};
    // A JSON null is the four-byte text null, which is not empty, so "input null" and "input
    // missing" are two different texts.
    if (value.isEmpty())
        members.remove(key);
    else
        members[key] = value;
    QByteArray json = "{";
    // The text starts as the single byte {, so a size above 1 means a member is already there and
    // a comma is due.
    for (auto it = members.cbegin(); it != members.cend(); ++it)
        json += (json.size() > 1 ? "," : "") + ('"' + it.key() + "\":" + it.value());
    return json + "}";
}

} // namespace

class UsageEventTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void matchesTheGoldenFile();
    void readsAcceptedForms_data();
    void readsAcceptedForms();
    void refusesBadInput_data();
    void refusesBadInput();
    void tokens_data();
    void tokens();
};

void UsageEventTest::matchesTheGoldenFile()
{
    // A date with a fraction no millisecond clock keeps: it must come back equal.
    const UsageEvent event(QStringLiteral("claude"), QStringLiteral("claude-sonnet"), 120, 30, std::nullopt, 1.25,
                           false, fixedId, 787654321.123456789);
    QFile golden(QStringLiteral(TAVREL_USAGE_FIXTURES "/usage-event.json"));
    QVERIFY(golden.open(QIODevice::ReadOnly));
    // Compact JSON ends without a line break, so one at the end of the fixture must be trimmed
    // before the bytes are compared.
    const QByteArray expected = golden.readAll().trimmed();
    const QByteArray written = QJsonDocument(event.toJson()).toJson(QJsonDocument::Compact);
    QCOMPARE(written, expected);
    // An unknown count is left out of the text, not written as null.
    QVERIFY(!written.contains("cached"));

    const UsageEvent read = UsageEvent::fromJson(object(written));
    QCOMPARE(read, event);
    QCOMPARE(read.date, 787654321.123456789);
}

void UsageEventTest::readsAcceptedForms_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<std::optional<qint64>>("input");

    QTest::newRow("lower-case id") << withMember("id", "\"6f1c2a3b-4d5e-4f60-8172-93a4b5c6d7e8\"")
                                   << std::optional<qint64>(5);
    QTest::newRow("input null") << withMember("input", "null") << std::optional<qint64>();
    QTest::newRow("input missing") << withMember("input", {}) << std::optional<qint64>();
    QTest::newRow("unknown key") << withMember("colour", "\"blue\"") << std::optional<qint64>(5);
    // A double holds whole numbers exactly up to 2^53, so this count comes back equal only if it
    // is read as a 64-bit integer.
    QTest::newRow("largest count") << withMember("input", "9223372036854775807")
                                   << std::optional<qint64>(std::numeric_limits<qint64>::max());
    QTest::newRow("whole number with exponent") << withMember("input", "5e0") << std::optional<qint64>(5);
}

void UsageEventTest::readsAcceptedForms()
{
    QFETCH(QByteArray, json);
    QFETCH(std::optional<qint64>, input);
    const UsageEvent event = UsageEvent::fromJson(object(json));
    QCOMPARE(event.id, fixedId);
    QCOMPARE(event.input, input);
    QCOMPARE(event.date, 700000000.5);
}

void UsageEventTest::refusesBadInput_data()
{
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("successful missing") << withMember("successful", {});
    QTest::newRow("successful as text") << withMember("successful", "\"true\"");
    QTest::newRow("id missing") << withMember("id", {});
    // QUuid::fromString accepts braces, so refusing this form takes a check beyond it.
    QTest::newRow("id in braces") << withMember("id", "\"{6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8}\"");
    QTest::newRow("id not a UUID") << withMember("id", "\"6F1C2A3B\"");
    QTest::newRow("date null") << withMember("date", "null");
    QTest::newRow("date as text") << withMember("date", "\"700000000\"");
    QTest::newRow("engine as number") << withMember("engine", "4");
    QTest::newRow("model missing") << withMember("model", {});
    QTest::newRow("input as text") << withMember("input", "\"5\"");
    QTest::newRow("input with a fraction") << withMember("input", "1.5");
    QTest::newRow("input beyond 64 bits") << withMember("input", "1e19");
    // This is 2^63, the value the largest qint64 rounds to as a double: a limit compared in
    // doubles would let it pass.
    QTest::newRow("input one past the maximum") << withMember("input", "9223372036854775808");
    QTest::newRow("input as boolean") << withMember("input", "true");
    QTest::newRow("seconds as text") << withMember("seconds", "\"2\"");
}

void UsageEventTest::refusesBadInput()
{
    QFETCH(QByteArray, json);
    // Broken text would reach fromJson as an empty object and be refused for the wrong reason, so
    // the row must parse first.
    QVERIFY(QJsonDocument::fromJson(json).isObject());
    QVERIFY_THROWS_EXCEPTION(DecodingError, UsageEvent::fromJson(object(json)));
}

void UsageEventTest::tokens_data()
{
    QTest::addColumn<std::optional<qint64>>("input");
    QTest::addColumn<std::optional<qint64>>("output");
    QTest::addColumn<std::optional<qint64>>("tokens");
    constexpr qint64 max = std::numeric_limits<qint64>::max();

    QTest::newRow("both") << std::optional<qint64>(120) << std::optional<qint64>(30) << std::optional<qint64>(150);
    QTest::newRow("no input") << std::optional<qint64>() << std::optional<qint64>(30) << std::optional<qint64>();
    QTest::newRow("no output") << std::optional<qint64>(120) << std::optional<qint64>() << std::optional<qint64>();
    QTest::newRow("sum at the maximum") << std::optional<qint64>(max - 1) << std::optional<qint64>(1)
                                        << std::optional<qint64>(max);
    // One more than the maximum has no qint64, so the total is unknown instead of wrapping to a
    // negative number.
    QTest::newRow("sum past the maximum")
        << std::optional<qint64>(max) << std::optional<qint64>(1) << std::optional<qint64>();
}

void UsageEventTest::tokens()
{
    QFETCH(std::optional<qint64>, input);
    QFETCH(std::optional<qint64>, output);
    QFETCH(std::optional<qint64>, tokens);
    const UsageEvent event(QStringLiteral("gpt"), QStringLiteral("gpt-5"), input, output, std::nullopt, std::nullopt);
    QCOMPARE(event.tokens(), tokens);
}

QTEST_GUILESS_MAIN(UsageEventTest)
#include "UsageEventTest.moc"
