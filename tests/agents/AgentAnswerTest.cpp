/*
 * Checks how AgentRuntime turns a question, its instructions and the earlier messages into a
 * request for the on-device, Codex or hosted engine, and which error comes back when an engine
 * cannot be used. Tests that run an engine script its replies on the Engines fixture first, wait
 * for the call through finish or failureOf, then read back what the fixture recorded: HTTP
 * requests for the on-device and hosted engines, process input for Codex. The sandbox and the
 * fixture are rebuilt around each test function and data row, so recorded requests do not carry
 * over.
 */
#include "AgentsTestSupport.h"

#include "Tavrel/agents/AgentRuntime.h"
#include "Tavrel/engines/ProductRules.h"
#include "Tavrel/platform/TextUnits.h"

#include <QTest>

namespace {

// Even indexes are the user's messages and odd ones the assistant's, and the text carries the
// index, so a test can tell from a prompt exactly which messages were kept. history(20) runs from
// "user: message 0" to "assistant: message 19".
QList<ChatMessage> history(int count)
{
    QList<ChatMessage> messages;
    for (int i = 0; i < count; ++i)
        messages.append(ChatMessage(i % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant"),
                                    QStringLiteral("message %1").arg(i)));
    return messages;
}

} // namespace

class AgentAnswerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        // The fixture is created once the sandbox exists, and cleanup releases them in the
        // opposite order, so the sandbox is in place for the fixture's whole life.
        m_sandbox = std::make_unique<ComputerSandbox>();
        m_engines = std::make_unique<Engines>();
    }
    void cleanup()
    {
        // The recorder outlives the test that sets it, and its lambda captures a local by
        // reference. Clearing it here, which also happens after a failed check, keeps a later test
        // from calling into a stack frame that is gone.
        AgentRuntime::setLocalModelUsageRecorder({});
        m_engines.reset();
        m_sandbox.reset();
    }

    void onDeviceAnswerUsesTheLastSixMessages_data()
    {
        QTest::addColumn<int>("messages");
        QTest::addColumn<QJsonValue>("temperature");
        QTest::addColumn<double>("used");
        QTest::newRow("no history, no temperature") << 0 << QJsonValue() << 0.6;
        // A stored value that is not a number gives the same 0.6 as no temperature at all; only
        // the last row's number reaches the request.
        QTest::newRow("twenty messages, a text temperature") << 20 << QJsonValue(QStringLiteral("hot")) << 0.6;
        QTest::newRow("a number") << 3 << QJsonValue(0.25) << 0.25;
    }

    void onDeviceAnswerUsesTheLastSixMessages()
    {
        QFETCH(int, messages);
        QFETCH(QJsonValue, temperature);
        QFETCH(double, used);
        if (!temperature.isUndefined())
            Preferences::standard().set(QStringLiteral("temperature"), temperature);
        m_engines->scriptLocalModel(8192);
        m_engines->localModelAnswers(QStringLiteral("Bonjour !"));
        // The recorder adds to the sum instead of overwriting it, so recording the same answer
        // twice would give 10 and fail the check for 5.
        int recorded = 0;
        AgentRuntime::setLocalModelUsageRecorder(
            [&](const OnDeviceUsage &usage, double) { recorded += int(usage.outputTokens); });

        const QString answer =
            finish(AgentRuntime::answer(QStringLiteral("apple"), QString(), QStringLiteral("Sois bref."),
                                        history(messages), QStringLiteral("Salut ?"), QByteArray("png")));
        QCOMPARE(answer, QStringLiteral("Bonjour !"));
        QCOMPARE(recorded, 5);
        const QJsonObject body = m_engines->chatRequests().first().json();
        QCOMPARE(body.value(QStringLiteral("max_tokens")).toInteger(), 750);
        QCOMPARE(body.value(QStringLiteral("temperature")).toDouble(), used);
        const QJsonArray sent = body.value(QStringLiteral("messages")).toArray();
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.at(0).toObject().value(QStringLiteral("content")).toString(),
                 ProductRules::applying(QStringLiteral("Sois bref."), QStringLiteral("Salut ?")));
        QStringList lines;
        // With 20 messages the window starts at 14 and ends at 19. With 3, max turns -3 into 0 and
        // all three are kept. With none the list is empty, so the prompt starts with the two line
        // breaks that would have followed the history.
        for (int i = std::max(0, messages - 6); i < messages; ++i)
            lines << (i % 2 == 0 ? QStringLiteral("user: message %1") : QStringLiteral("assistant: message %1")).arg(i);
        // toString gives an empty string for anything but a string, so this also fails if the
        // image passed above turns the content into an array of parts.
        QCOMPARE(sent.at(1).toObject().value(QStringLiteral("content")).toString(),
                 lines.join(QLatin1Char('\n')) + QStringLiteral("\n\nSalut ?"));
    }

    void localInputShortensTheMiddle()
    {
        m_engines->scriptLocalModel(2000);
        const QString text = QString(500, QLatin1Char('a')) + QString(500, QLatin1Char('z'));
        // Instructions take 8 + 100 tokens: the budget is 2000 - 108 - 850 = 1042,
        // so the whole text fits; with 200 more reserved it does not.
        const QString instructions(100, QLatin1Char('i'));
        auto model = AgentRuntime::onDeviceModel();
        QCOMPARE(finish(AgentRuntime::localInput(model, text, instructions)), text);

        // Forgets the requests of the first call, so that the count below belongs to the shortened
        // call alone.
        m_engines->server.clearRequests();
        const QString shortened = finish(AgentRuntime::localInput(model, text, instructions, 200));
        // Both ends keep the same length. The 200 reserved tokens lower the budget from 1042 to
        // 842, and the result takes 360 + 21 + 360 = 741 characters, the marker with its line
        // breaks included.
        const QString expected =
            QString(360, QLatin1Char('a')) + QStringLiteral("\n[context shortened]\n") + QString(360, QLatin1Char('z'));
        QCOMPARE(shortened, expected);
        const QList<LoopbackHttpServer::RecordedRequest> counts =
            m_engines->server.requestsTo(QStringLiteral("/tokenize"));
        // The first cut alone: the whole text's count and the instructions'
        // are kept from the first call.
        QCOMPARE(counts.size(), 1);
        QCOMPARE(counts.last().json().value(QStringLiteral("content")).toString(), expected);

        // What the instructions and the reserves leave is too little for any
        // text: the server's context, started smaller than the usual ones, is
        // what to change.
        const QString restart = QStringLiteral("Le contexte du serveur de modèle local (2000 jetons) est trop petit "
                                               "pour les instructions de Tavrel. Redémarrez-le avec -c 4096.");
        // By the same sum, 1000 characters of instructions leave 2000 - 1008 - 850 = 142 tokens,
        // which is refused even for an empty text. In the second call a reserve of 1000 leaves at
        // most 150, and the long text is refused instead of being cut to almost nothing.
        QCOMPARE(failureOf(AgentRuntime::localInput(model, QString(), QString(1000, QLatin1Char('i')))), restart);
        QCOMPARE(failureOf(AgentRuntime::localInput(model, QString(5000, QLatin1Char('x')), QString(), 1000)),
                 restart);
    }

    void codexRequestsFollowTheSettings_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("withSchema");
        QTest::addColumn<QString>("sentModel");
        // An empty model means that the caller has no choice of its own, so the one in the
        // settings stands; any other value replaces it.
        QTest::newRow("settings' model kept") << "" << false << "gpt-settings";
        QTest::newRow("model replaces it") << "gpt-5" << true << "gpt-5";
    }

    void codexRequestsFollowTheSettings()
    {
        QFETCH(QString, model);
        QFETCH(bool, withSchema);
        QFETCH(QString, sentModel);
        CodexRunSettings codex;
        codex.model = QStringLiteral("gpt-settings");
        codex.serviceTier = QStringLiteral("fast");
        const std::optional<QString> schema = withSchema ? std::optional<QString>(QStringLiteral("{}")) : std::nullopt;
        const QMap<QString, QString> request = AgentRuntime::codexRequest(model, QStringLiteral("P"), codex, schema);
        QCOMPARE(request.value(QStringLiteral("model")), sentModel);
        QCOMPARE(request.value(QStringLiteral("serviceTier")), QStringLiteral("fast"));
        // An effort that was not set leaves its key out of the request altogether, and the schema
        // key follows the same rule below.
        QVERIFY(!request.contains(QStringLiteral("effort")));
        QCOMPARE(request.value(QStringLiteral("op")), QStringLiteral("ask"));
        QCOMPARE(request.contains(QStringLiteral("schema")), withSchema);
    }

    void codexAnswerSeesTheLastSixMessages()
    {
        m_engines->connectCodex();
        m_engines->codexAnswers(QStringLiteral("Réponse Codex"));
        const QString answer =
            finish(AgentRuntime::answer(QStringLiteral("codex"), QStringLiteral("gpt-5"), QStringLiteral("Sois bref."),
                                        history(20), QStringLiteral("Q ?")));
        QCOMPARE(answer, QStringLiteral("Réponse Codex"));
        const QString prompt =
            m_engines->codexRecords(QStringLiteral("input")).first().value(QStringLiteral("stdin")).toString();
        // 20 - 6 = 14 is the first message kept. The blank line before it and the absence of
        // message 13 fix the start of the window, and the ending checked below fixes its other
        // side.
        QVERIFY(prompt.contains(QStringLiteral("\n\nuser: message 14\nassistant: message 15")));
        QVERIFY(!prompt.contains(QStringLiteral("message 13")));
        QVERIFY(prompt.endsWith(QStringLiteral("assistant: message 19\n\nQ ?")));
        // A plain answer asks for free text, so no schema file may reach Codex, unlike a decision.
        QVERIFY(!QFile::exists(m_engines->schemaCopy()));
    }

    void hostedAnswerSendsTheWholeHistory()
    {
        m_engines->connect(QStringLiteral("deepseek"));
        m_engines->server.respond("POST", QStringLiteral("/chat/completions"),
                                  Engines::chatReply(QStringLiteral("Oui")));
        const QString answer =
            finish(AgentRuntime::answer(QStringLiteral("deepseek"), QStringLiteral("deepseek-chat"),
                                        QStringLiteral("Sois bref."), history(20), QStringLiteral("Q ?")));
        QCOMPARE(answer, QStringLiteral("Oui"));
        const QJsonArray messages = m_engines->server.lastRequest().json().value(QStringLiteral("messages")).toArray();
        // The six-message window does not apply to hosted engines: all 20 messages are sent, and
        // the other two entries leave room for the instructions and the question.
        QCOMPARE(messages.size(), 22);
    }

    void unusableEnginesFailBeforeAnyWork_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("failure");
        QTest::newRow("hosted without key") << "claude"
                                            << "Connectez Claude dans Connexions.";
        QTest::newRow("codex signed out") << "codex"
                                          << "Connectez Codex dans Connexions.";
        QTest::newRow("local model unavailable") << "apple"
                                                 << "Connectez Local dans Connexions.";
        // An unknown engine is named by the identifier it was given, while the known ones above
        // appear under their display names.
        QTest::newRow("no such engine") << "mistral"
                                        << "Connectez mistral dans Connexions.";
    }

    void unusableEnginesFailBeforeAnyWork()
    {
        QFETCH(QString, engine);
        QFETCH(QString, failure);
        // The fresh fixture has no engine connected, so switching off the local model is the one
        // step needed to make all four rows unusable.
        m_engines->availability->setStatus(ModelAvailability::Status::unavailable);
        QCOMPARE(failureOf(AgentRuntime::answer(engine, QString(), QString(), {}, QStringLiteral("Q"))), failure);
        QCOMPARE(m_engines->server.requestCount(), 0);

        // Cancellation takes precedence: with a token cancelled beforehand, the same unusable
        // engine reports the cancellation and not the missing connection. The arguments before the
        // token only fill the positions that lead to it.
        Cancellation cancelled;
        cancelled.cancel();
        QCOMPARE(failureOf(AgentRuntime::answer(engine, QString(), QString(), {}, QStringLiteral("Q"), std::nullopt, {},
                                                std::nullopt, cancelled.token())),
                 QStringLiteral("(cancelled)"));
    }

private:
    std::unique_ptr<ComputerSandbox> m_sandbox;
    std::unique_ptr<Engines> m_engines;
};

// Runs without a GUI application. As the Q_OBJECT class is defined in a .cpp, the code moc
// generates for it has to be included after the class.
QTEST_GUILESS_MAIN(AgentAnswerTest)
#include "AgentAnswerTest.moc"
