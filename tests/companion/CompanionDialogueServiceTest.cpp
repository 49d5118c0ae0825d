/*
 * Runs CompanionDialogueService against a scripted loopback HTTP server and checks what is sent,
 * which partial texts reach the caller and how failures read. init() builds a fresh sandbox and
 * Engines, and a test queues its replies before it calls generate, so that the request finds them
 * waiting. For the local model, the recorded traffic shows the instructions counted through
 * /tokenize, then the prompt, and only a prompt that fits goes on to the chat endpoint.
 * failureOfVoid turns the outcome of a run into a string, so success and failure are compared the
 * same way. The recorder installed in init() fills m_usage, which tells a finished local answer
 * from a cancelled one or a provider's.
 */
#include "tests/agents/AgentsTestSupport.h"
#include "tests/support/ChatStream.h"

#include "Tavrel/agents/AgentRuntime.h"
#include "Tavrel/companion/CompanionDialogueService.h"
#include "Tavrel/companion/CompanionError.h"

#include <QTest>

namespace {

// Gives a void task a value, so that failureOf can take it. The task is passed by value because a
// coroutine keeps its parameters in its own frame; a reference could dangle once the caller's
// temporary is gone.
QCoro::Task<bool> ended(QCoro::Task<void> task)
{
    // An exception from the task leaves through this co_await, so true is returned only after a
    // normal end.
    co_await std::move(task);
    co_return true;
}

// Gives the failure's text, or "(no failure)" when the task ends normally, which is the string the
// tests compare with.
QString failureOfVoid(QCoro::Task<void> task)
{
    return failureOf(ended(std::move(task)));
}

// Builds a history whose roles alternate from "user": texts 0 and 2 are the user's, 1 and 3 the
// assistant's. An empty list gives an empty history.
QList<ChatMessage> exchange(const QStringList &texts)
{
    QList<ChatMessage> messages;
    for (qsizetype index = 0; index < texts.size(); ++index)
        messages.append(
            ChatMessage(index % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant"), texts.at(index)));
    return messages;
}

// Each partial is one of the successive whole texts, in order, none going back.
bool wholeTextsInOrder(const QStringList &partials, const QStringList &wholeTexts)
{
    qsizetype reached = 0;
    for (const QString &partial : partials) {
        // The search starts at the last match, not after it, so a repeated text passes and a
        // skipped one does too. With Bon, Bonjour, Bonjour !, the partials Bon then Bonjour !
        // pass, while Bonjour then Bon fail, because the search for Bon starts at index 1.
        const qsizetype at = wholeTexts.indexOf(partial, reached);
        if (at < 0)
            return false;
        reached = at;
    }
    // No partial at all counts as a failure; otherwise a run that reported nothing would pass.
    return !partials.isEmpty();
}

using ChatStream::ending;
using ChatStream::piece;

// Reduces engines to their raw strings, so one comparison checks both names and order and prints
// readable values when it fails.
QStringList engineNames(const QList<AIEngine> &engines)
{
    QStringList names;
    for (const AIEngine &engine : engines)
        names.append(engine.rawValue());
    return names;
}

// These are 10 UTF-16 units, the 10 written by hand in instructionTokens. A change of this text
// needs the same change there, or the budget tests no longer sit on their limits.
const QString instructions = QStringLiteral("Sois bref.");
// The local model server counts one token per UTF-16 unit, and 8 more
// around instructions.
constexpr qint64 instructionTokens = 10 + 8;

// What a server started smaller than the usual contexts says of any request
// that meets its limit: the size to restart it with.
QString restartSentence(qint64 context)
{
    // The number is the whole context, not the budget left for the prompt: a context of 1068 reads
    // "(1068 jetons)", without a thousands separator.
    return QStringLiteral("Le contexte du serveur de modèle local (%1 jetons) est trop petit pour les instructions "
                          "de Tavrel. Redémarrez-le avec -c 4096.")
        .arg(context);
}

} // namespace

class CompanionDialogueServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before each test function and each data row, so no queued reply,
    // connection or usage record passes from one row to the next.
    void init()
    {
        m_sandbox = std::make_unique<ComputerSandbox>();
        m_engines = std::make_unique<Engines>();
        m_usage.clear();
        // The lambda holds this and lives in AgentRuntime, outside the fixture, so cleanup() has
        // to take it out again.
        AgentRuntime::setLocalModelUsageRecorder(
            [this](const OnDeviceUsage &usage, double) { m_usage.append(usage.outputTokens); });
    }
    // Undoes init() in reverse: the recorder goes first, so that nothing can write to m_usage
    // during the teardown, then the engines, then the sandbox they were created in.
    void cleanup()
    {
        AgentRuntime::setLocalModelUsageRecorder({});
        m_engines.reset();
        m_sandbox.reset();
    }

    void providersFollowTheConnections()
    {
        CompanionDialogueService service;
        QCOMPARE(engineNames(service.providers()), QStringList{QStringLiteral("apple")});
        m_engines->connectCodex();
        m_engines->connect(QStringLiteral("claude"));
        // The same service object now lists more engines, so the list follows the connections made
        // since it was constructed. The local model stays first.
        QCOMPARE(engineNames(service.providers()),
                 (QStringList{QStringLiteral("apple"), QStringLiteral("codex"), QStringLiteral("claude")}));
        QVERIFY(service.available(QStringLiteral("claude")));
        QVERIFY(!service.available(QStringLiteral("gpt")));
        // Identifiers are matched with their case: "claude" is available here, "Claude" is not.
        QVERIFY(!service.available(QStringLiteral("Claude")));
    }

    void errorsNameTheLocalModel_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<CompanionError::Kind>("kind");
        QTest::addColumn<QString>("expected");
        const auto local = CompanionError::Kind::localModelUnavailable;
        const auto disconnected = CompanionError::Kind::disconnected;
        QTest::newRow("fr, local model") << "fr" << local
                                         << "Le modèle local est indisponible. Le compagnon conserve ses animations "
                                            "locales. Vous pouvez choisir un service connecté pour dialoguer.";
        QTest::newRow("fr, disconnected")
            << "fr" << disconnected << "Ce service n’est pas connecté. Choisissez le modèle local ou un service actif.";
        QTest::newRow("en, local model") << "en" << local
                                         << "The local model is unavailable. The companion keeps its local "
                                            "animations. You can choose a connected service to talk.";
        QTest::newRow("en, disconnected")
            << "en" << disconnected << "This service is not connected. Choose the local model or an active service.";
        QTest::newRow("es, disconnected")
            << "es" << disconnected << "Este servicio no está conectado. Elija el modelo local o un servicio activo.";
        QTest::newRow("de, local model")
            << "de" << local
            << "Das lokale Modell ist nicht verfügbar. Der Begleiter behält seine lokalen Animationen. Sie können "
               "einen verbundenen Dienst für das Gespräch wählen.";
        QTest::newRow("it, disconnected")
            << "it" << disconnected << "Questo servizio non è connesso. Scegli il modello locale o un servizio attivo.";
    }

    void errorsNameTheLocalModel()
    {
        QFETCH(QString, language);
        QFETCH(CompanionError::Kind, kind);
        QFETCH(QString, expected);
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
        const QString shown = CompanionError::description(kind);
        // French is put back before the comparison, because QCOMPARE returns from the function
        // when it fails and would leave the other language set.
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        QCOMPARE(shown, expected);
    }

    void unavailableEnginesFail_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("expected");
        QTest::newRow("apple without a model")
            << "apple" << CompanionError::description(CompanionError::Kind::localModelUnavailable);
        QTest::newRow("an identifier naming no engine")
            << "mistral" << CompanionError::description(CompanionError::Kind::disconnected);
        QTest::newRow("gemini not connected")
            << "gemini" << CompanionError::description(CompanionError::Kind::disconnected);
    }

    void unavailableEnginesFail()
    {
        QFETCH(QString, engine);
        QFETCH(QString, expected);
        // The local model is ruled out for each row, including those that ask for another engine,
        // so none of them can succeed by falling back on it.
        m_engines->availability->setStatus(ModelAvailability::Status::notEligible);
        CompanionDialogueService service;
        // An unusable local model is still listed; its state matters when an answer is asked for,
        // not when the engines are listed.
        QCOMPARE(service.providers().first().rawValue(), QStringLiteral("apple"));
        QStringList partials;
        QCOMPARE(failureOfVoid(service.generate({engine, QString(), instructions, {}, QStringLiteral("Salut")},
                                                [&](const QString &text) { partials.append(text); })),
                 expected);
        QVERIFY(partials.isEmpty());
        // No request of any kind was recorded, not even a token count, so the refusal comes before
        // any traffic.
        QVERIFY(m_engines->server.requests().isEmpty());
    }

    void budgetEdge_data()
    {
        QTest::addColumn<qint64>("budget");
        QTest::addColumn<bool>("answered");
        QTest::newRow("300 refused") << qint64(300) << false;
        QTest::newRow("301 goes on") << qint64(301) << true;
    }

    void budgetEdge()
    {
        QFETCH(qint64, budget);
        QFETCH(bool, answered);
        // Works back from the budget to the context: 300 + 18 + 750 = 1068 is refused and 301 + 18
        // + 750 = 1069 goes on. The question takes only 12 units as "\nUser: Salut", so it is the
        // budget itself that decides.
        m_engines->scriptLocalModel(budget + instructionTokens + 750);
        m_engines->localModelAnswers(QStringLiteral("Oui."));
        CompanionDialogueService service;
        QStringList partials;
        const QString failure = failureOfVoid(
            service.generate({QStringLiteral("apple"), QString(), instructions, {}, QStringLiteral("Salut")},
                             [&](const QString &text) { partials.append(text); }));
        const QList<LoopbackHttpServer::RecordedRequest> counts =
            m_engines->server.requestsTo(QStringLiteral("/tokenize"));
        if (answered) {
            QCOMPARE(failure, QStringLiteral("(no failure)"));
            QCOMPARE(partials.last(), QStringLiteral("Oui."));
            // One count for the instructions and one for the prompt, which fits at the first try.
            QCOMPARE(counts.size(), 2);
        } else {
            QCOMPARE(failure, restartSentence(budget + instructionTokens + 750));
            QCOMPARE(counts.size(), 1); // the instructions only: no prompt counted
            QVERIFY(m_engines->chatRequests().isEmpty());
        }
    }

    void oldestMessagesDropOneAtATime()
    {
        // Lines of 106 and 111 units; the whole prompt is 446, the budget 320.
        m_engines->scriptLocalModel(320 + instructionTokens + 750);
        // Context 320 + 18 + 750 = 1088. Each dropped message also takes its newline with it: 446,
        // then 446 - 107 = 339, still above 320, then 339 - 112 = 227, which fits.
        m_engines->localModelAnswers(QStringLiteral("D’accord."));
        const QList<ChatMessage> history = exchange({QString(100, QLatin1Char('a')), QString(100, QLatin1Char('b')),
                                                     QString(100, QLatin1Char('c')), QString(100, QLatin1Char('d'))});
        CompanionDialogueService service;
        const QString failure = failureOfVoid(service.generate(
            {QStringLiteral("apple"), QStringLiteral("ignored-model"), instructions, history, QStringLiteral("Q?")},
            [](const QString &) {}));
        QCOMPARE(failure, QStringLiteral("(no failure)"));
        QStringList counted;
        // The recorded counts show each attempt in order, so they reveal how many messages were
        // dropped at a time and not just the final prompt.
        for (const LoopbackHttpServer::RecordedRequest &request :
             m_engines->server.requestsTo(QStringLiteral("/tokenize")))
            counted.append(request.json().value(QStringLiteral("content")).toString());
        const QString a = QStringLiteral("user: ") + QString(100, QLatin1Char('a'));
        const QString b = QStringLiteral("assistant: ") + QString(100, QLatin1Char('b'));
        const QString c = QStringLiteral("user: ") + QString(100, QLatin1Char('c'));
        const QString d = QStringLiteral("assistant: ") + QString(100, QLatin1Char('d'));
        const QString tail = QStringLiteral("\nUser: Q?");
        // Four counts: the instructions, all four messages, three, then two. The question stays at
        // the end of each attempt.
        QCOMPARE(counted, (QStringList{instructions, QStringList{a, b, c, d}.join('\n') + tail,
                                       QStringList{b, c, d}.join('\n') + tail, QStringList{c, d}.join('\n') + tail}));
        const QJsonArray sent = m_engines->chatRequests().first().json().value(QStringLiteral("messages")).toArray();
        QCOMPARE(sent.at(0).toObject().value(QStringLiteral("content")).toString(), instructions);
        // The prompt sent is the very text counted last; any difference would make the count that
        // admitted it meaningless.
        QCOMPARE(sent.at(1).toObject().value(QStringLiteral("content")).toString(), counted.last());
        // A model name given with the local engine must not reach the server. The field may be
        // missing or hold something else, and both pass.
        QVERIFY(!m_engines->chatRequests().first().json().contains(QStringLiteral("model")) ||
                m_engines->chatRequests().first().json().value(QStringLiteral("model")).toString() !=
                    QStringLiteral("ignored-model"));
    }

    void questionAloneTooLongFails()
    {
        // The question alone takes 7 + 400 = 407 units with its "\nUser: " prefix, above the
        // budget of 301. Dropping the one history message cannot help, and the question is not cut
        // short to fit.
        m_engines->scriptLocalModel(301 + instructionTokens + 750);
        CompanionDialogueService service;
        QCOMPARE(failureOfVoid(service.generate({QStringLiteral("apple"), QString(), instructions,
                                                 exchange({QStringLiteral("x")}), QString(400, QLatin1Char('q'))},
                                                [](const QString &) {})),
                 restartSentence(301 + instructionTokens + 750));
        QVERIFY(m_engines->chatRequests().isEmpty());
    }

    // Pins the prompt's exact layout. History lines use lower-case roles, the question a capital
    // "User:", and a newline always precedes the question, so an empty history gives a prompt that
    // starts with a newline.
    void exactPromptBytes()
    {
        m_engines->scriptLocalModel(8192);
        // Replies are queued in the order of the two runs below.
        m_engines->localModelAnswers(QStringLiteral("Bonjour."));
        m_engines->localModelAnswers(QStringLiteral("Encore."));
        CompanionDialogueService service;
        QCOMPARE(failureOfVoid(
                     service.generate({QStringLiteral("apple"), QString(), instructions, {}, QStringLiteral("Salut ?")},
                                      [](const QString &) {})),
                 QStringLiteral("(no failure)"));
        QCOMPARE(failureOfVoid(service.generate({QStringLiteral("apple"), QString(), instructions,
                                                 exchange({QStringLiteral("Salut ?"), QStringLiteral("Bonjour.")}),
                                                 QStringLiteral("Et toi ?")},
                                                [](const QString &) {})),
                 QStringLiteral("(no failure)"));
        const QList<LoopbackHttpServer::RecordedRequest> chats = m_engines->chatRequests();
        QCOMPARE(chats.size(), 2);
        const QJsonObject first = chats.at(0).json();
        QCOMPARE(first.value(QStringLiteral("messages")).toArray().at(1).toObject().value("content").toString(),
                 QStringLiteral("\nUser: Salut ?"));
        QCOMPARE(first.value(QStringLiteral("temperature")).toDouble(), 0.6);
        QCOMPARE(first.value(QStringLiteral("max_tokens")).toInteger(), 650);
        QCOMPARE(chats.at(1).json().value("messages").toArray().at(1).toObject().value("content").toString(),
                 QStringLiteral("user: Salut ?\nassistant: Bonjour.\nUser: Et toi ?"));
    }

    void snapshotsAreWholeTexts()
    {
        // A context of 8192 leaves ample room, so no message is dropped and only the streaming is
        // under test.
        m_engines->scriptLocalModel(8192);
        m_engines->server.enqueue("POST", QStringLiteral("/v1/chat/completions"),
                                  LoopbackHttpServer::Reply::serverSentEvents(
                                      QList<QByteArray>{piece(QStringLiteral("Bon")), piece(QStringLiteral("jour")),
                                                        piece(QStringLiteral(" !")), ending(), "[DONE]"},
                                      1));
        CompanionDialogueService service;
        QStringList partials;
        QCOMPARE(failureOfVoid(
                     service.generate({QStringLiteral("apple"), QString(), instructions, {}, QStringLiteral("Salut")},
                                      [&](const QString &text) { partials.append(text); })),
                 QStringLiteral("(no failure)"));
        // Pieces that reach the reader together give one snapshot, so a busy
        // machine may skip a step; every snapshot is still the whole text so far.
        QVERIFY2(wholeTextsInOrder(partials, {QStringLiteral("Bon"), QStringLiteral("Bonjour"),
                                              QStringLiteral("Bonjour !")}),
                 qPrintable(partials.join(QLatin1Char('|'))));
        QCOMPARE(partials.last(), QStringLiteral("Bonjour !"));
        // One usage record for the whole answer, however many pieces it came in.
        QCOMPARE(m_usage.size(), 1);
    }

    // A connected provider gives its whole answer as a single partial, with the Markdown marks
    // left in.
    void providerAnswersInOnePiece()
    {
        m_engines->connect(QStringLiteral("gpt"));
        m_engines->server.enqueue("POST", QStringLiteral("/v1/chat/completions"),
                                  Engines::chatReply(QStringLiteral("Réponse **entière**.")));
        CompanionDialogueService service;
        QStringList partials;
        QCOMPARE(failureOfVoid(service.generate({QStringLiteral("gpt"), QStringLiteral("gpt-test"), instructions,
                                                 exchange({QStringLiteral("Avant")}), QStringLiteral("Salut")},
                                                [&](const QString &text) { partials.append(text); })),
                 QStringLiteral("(no failure)"));
        QCOMPARE(partials, QStringList{QStringLiteral("Réponse **entière**.")});
        // The recorder covers the local model only, so a provider's answer leaves no record.
        QVERIFY(m_usage.isEmpty());
        const ChatPrompt prompt = ChatPrompt::of(m_engines->chatRequests().first());
        // Only the start is compared, because the system text may hold more than the instructions.
        // Unlike the local prompt, the user part here is the bare question, without a "User:"
        // prefix or the earlier message.
        QVERIFY(prompt.system.startsWith(instructions));
        QCOMPARE(prompt.user, QStringLiteral("Salut"));
        QCOMPARE(m_engines->chatRequests().first().json().value(QStringLiteral("model")).toString(),
                 QStringLiteral("gpt-test"));
    }

    void cancelMidStream()
    {
        m_engines->scriptLocalModel(8192);
        m_engines->server.enqueue("POST", QStringLiteral("/v1/chat/completions"),
                                  LoopbackHttpServer::Reply::serverSentEvents(
                                      QList<QByteArray>{piece(QStringLiteral("Bon")), piece(QStringLiteral("jour")),
                                                        piece(QStringLiteral(" !")), ending(), "[DONE]"},
                                      400));
        CompanionDialogueService service;
        Cancellation cancellation;
        QStringList partials;
        // Cancels from inside the callback, at the first partial, while the rest of the answer is
        // still to come. Both captured objects are held by reference, so they must outlive the
        // run.
        CompanionDialogueServing::PartialHandler onPartial = [&](const QString &text) {
            partials.append(text);
            cancellation.cancel();
        };
        auto running =
            startVoid(service.generate({QStringLiteral("apple"), QString(), instructions, {}, QStringLiteral("Salut")},
                                       onPartial, cancellation.token()));
        QTRY_VERIFY_WITH_TIMEOUT(running->done, 30000);
        QVERIFY(running->error);
        // Cancellation has to end the task with its own exception type; a normal end or another
        // error would fail here.
        QVERIFY_THROWS_EXCEPTION(CancellationError, std::rethrow_exception(running->error));
        QCOMPARE(partials.size(), 1);
        // The first partial may already hold two pieces if they were read together, so Bon and
        // Bonjour are both accepted.
        QVERIFY2(wholeTextsInOrder(partials, {QStringLiteral("Bon"), QStringLiteral("Bonjour")}),
                 qPrintable(partials.first()));
        // Gives a late piece time to arrive, so the second size check proves that the callback
        // stays silent after the cancellation.
        QTest::qWait(100);
        QCOMPARE(partials.size(), 1);
        QVERIFY(m_usage.isEmpty());
    }

private:
    std::unique_ptr<ComputerSandbox> m_sandbox;
    std::unique_ptr<Engines> m_engines;
    // Output tokens of each recorded local answer; the tests look at how many entries there are,
    // not at their values.
    QList<qint64> m_usage;
};

// The class has Q_OBJECT but lives in a .cpp file, so the .moc file has to be included after it;
// without that its meta-object, through which Qt Test finds the slots, would not be defined.
QTEST_MAIN(CompanionDialogueServiceTest)
#include "CompanionDialogueServiceTest.moc"
