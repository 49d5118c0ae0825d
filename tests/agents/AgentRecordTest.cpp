/*
 * Checks that an agent record survives a trip through JSON and that the reader refuses incomplete
 * or mistyped objects. One test builds records in memory, writes them with toJson and compares
 * them with what fromJson returns. The other feeds a table of raw JSON texts through the two
 * helpers, which turn a DecodingError into a plain false. The tests share no state.
 */
#include "AgentsTestSupport.h"

#include "Tavrel/library/AgentConfig.h"

#include <QTest>

namespace {

QJsonObject object(const QByteArray &json)
{
    // Text that does not parse gives an empty object here, not an error, so a typo in a row that
    // expects false could pass unnoticed.
    return QJsonDocument::fromJson(json).object();
}

bool reads(const QJsonObject &json)
{
    try {
        AgentConfig::fromJson(json);
        return true;
    } catch (const DecodingError &) {
        // Only a DecodingError counts as a refusal; another exception type leaves this helper.
        return false;
    }
}

} // namespace

class AgentRecordTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void writtenRecordsReadBackUnchanged()
    {
        AgentConfig agent(QStringLiteral("Chef"));
        agent.engine = QStringLiteral("mistral"); // names no engine: kept as it is
        agent.orchestrator = true;
        const QUuid other = QUuid::createUuid();
        // The agent's own id and a repeated id go in on purpose, so the round trip covers both.
        agent.workers = {agent.id, other, other, QUuid::createUuid(), QUuid::createUuid()};
        const QJsonObject json = agent.toJson();
        // Six is the number of keys in the "complete" row below.
        QCOMPARE(json.keys().size(), 6);
        QCOMPARE(json.value(QStringLiteral("id")).toString(), agent.id.toString(QUuid::WithoutBraces).toUpper());
        QCOMPARE(AgentConfig::fromJson(json), agent);

        AgentConfig blank(QStringLiteral("Vide"));
        const QJsonObject blankJson = blank.toJson();
        // Empty values must still be written, because a record without "instructions" is refused
        // on reading.
        QCOMPARE(blankJson.value(QStringLiteral("instructions")), QJsonValue(QString()));
        QCOMPARE(blankJson.value(QStringLiteral("workers")), QJsonValue(QJsonArray()));
    }

    void readingIsStrict_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        const QByteArray id = "\"id\":\"a0000000-0000-4000-8000-00000000000b\"";
        QTest::newRow("complete, lower-case id")
            << QByteArray(
                   "{" + id +
                   R"(,"name":"A","engine":"gpt","instructions":"","orchestrator":false,"workers":["a0000000-0000-4000-8000-00000000000c"]})")
            << true;
        QTest::newRow("no instructions")
            << QByteArray("{" + id + R"(,"name":"A","engine":"gpt","orchestrator":false,"workers":[]})") << false;
        QTest::newRow("orchestrator as text")
            << QByteArray("{" + id +
                          R"(,"name":"A","engine":"gpt","instructions":"","orchestrator":"true","workers":[]})")
            << false;
        QTest::newRow("braced id")
            << QByteArray(
                   R"({"id":"{a0000000-0000-4000-8000-00000000000b}","name":"A","engine":"gpt","instructions":"","orchestrator":false,"workers":[]})")
            << false;
        // Extra keys are ignored, while the missing key above is an error.
        QTest::newRow("unknown key")
            << QByteArray(
                   "{" + id +
                   R"(,"name":"A","engine":"gpt","instructions":"","orchestrator":false,"workers":[],"color":1})")
            << true;
    }

    void readingIsStrict()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        QCOMPARE(reads(object(json)), valid);
    }
};

QTEST_GUILESS_MAIN(AgentRecordTest)
#include "AgentRecordTest.moc"
