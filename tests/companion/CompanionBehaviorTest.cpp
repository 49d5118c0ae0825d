// Suggestions from the local model, against the loopback llama.cpp server.
#include "tests/agents/AgentsTestSupport.h"

#include "Tavrel/agents/AgentRuntime.h"
#include "Tavrel/companion/LocalModelCompanionBehavior.h"
#include "Tavrel/companion/CompanionError.h"

#include <QTest>

// Lets QTest store the context in a data column and QFETCH read it back in promptIsExact().
Q_DECLARE_METATYPE(CompanionBehaviorContext)

class CompanionBehaviorTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QTest runs init() and cleanup() around each test function and each of its data rows, so
    // every row starts with new engines and an empty usage list.
    void init();
    void cleanup();
    void aValidSuggestionIsReturnedAndCounted();
    void repliesOutsideTheSchemaFail_data();
    void repliesOutsideTheSchemaFail();
    void promptIsExact_data();
    void promptIsExact();
    void unavailableModelIsNotAsked();
    void cancelRecordsNothing();

private:
    std::unique_ptr<Engines> m_engines;
    // Filled by the recorder installed in init(). Its size tells how many model calls were counted
    // as used.
    QList<OnDeviceUsage> m_usage;
};

void CompanionBehaviorTest::init()
{
    m_engines = std::make_unique<Engines>();
    m_engines->scriptLocalModel(4096);
    m_usage.clear();
    // The recorder is set on AgentRuntime itself, not on one behavior, and it captures this test
    // object. It therefore stays in place until cleanup() replaces it with an empty one.
    AgentRuntime::setLocalModelUsageRecorder([this](const OnDeviceUsage &usage, double) { m_usage.append(usage); });
}

void CompanionBehaviorTest::cleanup()
{
    // The recorder goes first, so that nothing happening while the engines are torn down can still
    // be added to m_usage.
    AgentRuntime::setLocalModelUsageRecorder({});
    m_engines.reset();
}

// Follows one successful suggestion from both ends: the parsed intent and greeting with a single
// usage record, then the one HTTP request that produced them, down to its sampling settings,
// schema and two messages.
void CompanionBehaviorTest::aValidSuggestionIsReturnedAndCounted()
{
    m_engines->localModelAnswers(QStringLiteral(R"({"intent":"hop","greeting":"Bonjour."})"));
    LocalModelCompanionBehavior behavior;
    QVERIFY(behavior.available());
    const CompanionSuggestion suggestion =
        finish(behavior.decide(CompanionBehaviorContext{75, 14, QStringLiteral("fr"), QString()}, {}));
    QCOMPARE(suggestion.intent, CompanionIntent::hop);
    QCOMPARE(suggestion.greeting, QStringLiteral("Bonjour."));
    QCOMPARE(m_usage.size(), 1);

    const QList<LoopbackHttpServer::RecordedRequest> requests = m_engines->chatRequests();
    QCOMPARE(requests.size(), 1);
    const QJsonObject body = requests.first().json();
    QCOMPARE(body.value(QStringLiteral("temperature")).toDouble(), 0.5);
    QCOMPARE(body.value(QStringLiteral("max_tokens")).toInteger(), 180);
    const QJsonObject schema = body.value(QStringLiteral("response_format"))
                                   .toObject()
                                   .value(QStringLiteral("json_schema"))
                                   .toObject()
                                   .value(QStringLiteral("schema"))
                                   .toObject();
    // QJsonObject keeps its keys sorted, so this comparison holds for any order of sending. The
    // order is checked on the raw body just below.
    QCOMPARE(schema, CompanionSuggestion::schema());
    // Sent in its own order, "intent" before "greeting": the model chooses
    // its activity before it writes a greeting.
    QVERIFY(requests.first().body.contains("\"schema\":" + CompanionSuggestion::schemaText() + "}"));
    const QJsonArray messages = body.value(QStringLiteral("messages")).toArray();
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0).toObject().value(QStringLiteral("role")).toString(), QStringLiteral("system"));
    QCOMPARE(messages.at(0).toObject().value(QStringLiteral("content")).toString(),
             LocalModelCompanionBehavior::instructions());
    // The schema goes in the prompt too.
    QCOMPARE(messages.at(1).toObject().value(QStringLiteral("content")).toString(),
             OnDeviceSession::structuredPrompt(QStringLiteral("Idle seconds: 75. Hour: 14. Language: fr. Reference "
                                                              "notes: <notes></notes>"),
                                               CompanionSuggestion::schemaText()));
    const QJsonArray required = schema.value(QStringLiteral("required")).toArray();
    QCOMPARE(required, (QJsonArray{QStringLiteral("intent"), QStringLiteral("greeting")}));
}

// One reply per way of breaking the schema: a value outside the enumeration, a missing required
// key, text that does not parse, and a number where a string is due.
void CompanionBehaviorTest::repliesOutsideTheSchemaFail_data()
{
    QTest::addColumn<QString>("reply");
    QTest::newRow("an intent outside the six") << QStringLiteral(R"({"intent":"dance","greeting":""})");
    QTest::newRow("no greeting") << QStringLiteral(R"({"intent":"walk"})");
    QTest::newRow("not JSON") << QStringLiteral("Je vous propose une promenade.");
    QTest::newRow("a greeting of another type") << QStringLiteral(R"({"intent":"walk","greeting":3})");
}

void CompanionBehaviorTest::repliesOutsideTheSchemaFail()
{
    QFETCH(QString, reply);
    m_engines->localModelAnswers(reply);
    LocalModelCompanionBehavior behavior;
    const QString failure =
        failureOf(behavior.decide(CompanionBehaviorContext{1, 9, QStringLiteral("fr"), QString()}, {}));
    // failureOf() reports success and cancellation as these two fixed strings, so excluding both
    // means that decide() ended with a real error. The wording of the error is left open.
    QVERIFY2(failure != QStringLiteral("(no failure)") && failure != QStringLiteral("(cancelled)"),
             qPrintable(failure));
    // A reply that was received but could not be used is not counted.
    QVERIFY(m_usage.isEmpty());
}

void CompanionBehaviorTest::promptIsExact_data()
{
    QTest::addColumn<CompanionBehaviorContext>("context");
    QTest::addColumn<QString>("expected");
    QTest::newRow("75 s, 14 h, fr, no notes")
        << CompanionBehaviorContext{75, 14, QStringLiteral("fr"), QString()}
        << QStringLiteral("Idle seconds: 75. Hour: 14. Language: fr. Reference notes: <notes></notes>");
    // 600 letters "a" and 400 "é" make 1,000 characters, and the first 700 are all the "a" and 100
    // "é". As "é" takes two bytes in UTF-8, a limit counted in bytes would stop after only 50 of
    // them.
    const QString thousand = QString(600, QLatin1Char('a')) + QString(400, QChar(0x00E9));
    QTest::newRow("1,000 characters of notes: the first 700")
        << CompanionBehaviorContext{0, 0, QStringLiteral("en"), thousand}
        << QStringLiteral("Idle seconds: 0. Hour: 0. Language: en. Reference notes: <notes>") + thousand.left(700) +
               QStringLiteral("</notes>");
    // A flag is one user-perceived character of four UTF-16 units.
    const QString flags = QString(699, QLatin1Char('x')) + QStringLiteral("🇫🇷🇫🇷");
    QTest::newRow("characters, not code units")
        << CompanionBehaviorContext{3, 23, QStringLiteral("de"), flags}
        << QStringLiteral("Idle seconds: 3. Hour: 23. Language: de. Reference notes: <notes>") +
               QString(699, QLatin1Char('x')) + QStringLiteral("🇫🇷</notes>");
}

void CompanionBehaviorTest::promptIsExact()
{
    QFETCH(CompanionBehaviorContext, context);
    QFETCH(QString, expected);
    QCOMPARE(LocalModelCompanionBehavior::prompt(context), expected);
}

// The behavior reports itself as unavailable, and decide() called all the same fails with the
// matching error before any request reaches the server.
void CompanionBehaviorTest::unavailableModelIsNotAsked()
{
    m_engines->availability->setStatus(ModelAvailability::Status::unavailable);
    LocalModelCompanionBehavior behavior;
    QVERIFY(!behavior.available());
    QCOMPARE(failureOf(behavior.decide(CompanionBehaviorContext{}, {})),
             CompanionError::description(CompanionError::Kind::localModelUnavailable));
    QVERIFY(m_engines->chatRequests().isEmpty());
}

void CompanionBehaviorTest::cancelRecordsNothing()
{
    // The stalled reply keeps the request open, so the call cannot finish by itself before the
    // cancellation.
    m_engines->server.enqueue("POST", QStringLiteral("/v1/chat/completions"), LoopbackHttpServer::Reply::stalled());
    LocalModelCompanionBehavior behavior;
    Cancellation source;
    auto running = start(behavior.decide(CompanionBehaviorContext{}, source.token()));
    // Cancelling only once the server has seen the request makes sure that a call in progress is
    // interrupted, and not one that has yet to start.
    QTRY_COMPARE_WITH_TIMEOUT(m_engines->chatRequests().size(), 1, 20'000);
    source.cancel();
    QTRY_VERIFY_WITH_TIMEOUT(running->done, 20'000);
    // A cancelled call ends with an error rather than a suggestion, and no usage is recorded for
    // it.
    QVERIFY(running->error);
    QVERIFY(m_usage.isEmpty());
}

QTEST_MAIN(CompanionBehaviorTest)
#include "CompanionBehaviorTest.moc"
