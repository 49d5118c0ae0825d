// One local model server shared by every handle on it: one generation at a
// time, its router and key settings, what is kept about it between
// requests, and its own error messages.
#include "Tavrel/agents/LocalModelDecision.h"
#include "Tavrel/companion/CompanionSuggestion.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/LlamaServerModel.h"
#include "Tavrel/platform/LlamaServerState.h"
#include "tests/ondevice/OnDeviceOutcome.h"
#include "tests/support/LocalModelServer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using Reply = LoopbackHttpServer::Reply;
using Kind = OnDeviceModelError::Kind;
using namespace std::chrono_literals;

namespace {

// The waits given 15000 ms below outlast these five-second limits, so a generation that runs into
// a limit can still report its own outcome before the test gives up on it.
LlamaServerLimits sharingLimits()
{
    LlamaServerLimits result;
    result.requestTimeout = 5000ms;
    result.generationTimeout = 5000ms;
    return result;
}

// Each call builds a separate LlamaServerModel. Two handles made here have just the base URL in
// common, so whatever the tests see carried from one to the other, a turn, a model name or a
// count, is not held by the handle object itself.
std::shared_ptr<LlamaServerModel> handleOn(const LocalModelServer &server)
{
    return std::make_shared<LlamaServerModel>(server.server.baseUrl(), OnDeviceModel::Guardrails::standard,
                                              sharingLimits());
}

// One generation started without waiting for it: its outcome and what it was
// told about waiting.
struct Running {
    // Empty until the generation has ended in an answer, an error or a stop. Being set therefore
    // says that it ended, not that it succeeded: success is the value inside it.
    std::optional<OnDeviceOutcome<OnDeviceResponse>> outcome;
    // The calls in the order they came: an empty list means the generation was never told to wait,
    // and {true, false} that it waited and then went.
    QList<bool> waiting;
    Cancellation stop;
};

// The waiting callback and the coroutine each hold the returned Running through a shared pointer,
// so it stays alive for them even when a failed check makes the test function return early.
std::shared_ptr<Running> startGeneration(std::shared_ptr<OnDeviceModel> model, const QString &prompt)
{
    auto running = std::make_shared<Running>();
    OnDeviceRequest request;
    request.prompt = prompt;
    request.options.onWaiting = [running](bool waiting) { running->waiting.append(waiting); };
    // The lambda captures nothing and takes everything as parameters by value. Parameters are
    // copied into the coroutine's frame, while captures would live in this temporary closure,
    // which is gone at the end of the statement although the coroutine may still be suspended.
    [](std::shared_ptr<OnDeviceModel> model, OnDeviceRequest request,
       std::shared_ptr<Running> running) -> QCoro::Task<void> {
        OnDeviceOutcome<OnDeviceResponse> outcome;
        try {
            // The empty second argument stands where thinkingModels passes its snapshot callback:
            // these tests look at the final outcome alone.
            outcome.value = co_await model->generate(std::move(request), {}, running->stop.token());
        } catch (const OnDeviceModelError &error) {
            // An error fills kind and message and leaves value empty, so a test can check value
            // first and print message when it is missing.
            outcome.kind = error.kind();
            outcome.message = error.message();
        } catch (const CancellationError &) {
            outcome.cancelled = true;
        }
        // Published last, so a test that polls for the outcome finds its fields already filled. An
        // exception of another type would skip this line, and the test's wait would time out.
        running->outcome = outcome;
    }(model, std::move(request), running);
    return running;
}

// Takes the last message, so instructions placed ahead of the prompt would not matter. The request
// must hold at least one message, since the last element of an empty array may not be read.
QString promptSent(const LoopbackHttpServer::RecordedRequest &request)
{
    return request.json().value(QStringLiteral("messages")).toArray().last()[QStringLiteral("content")].toString();
}

} // namespace

class LlamaServerSharingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the tests. The expected error messages are written out in French, so the
    // comparisons depend on this setting.
    void initTestCase() { AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")}); }
    void oneGenerationAtATime_data();
    void oneGenerationAtATime();
    void stopWhileWaitingSendsNothing();
    void anotherProcessHoldsTheServer_data();
    void anotherProcessHoldsTheServer();
    void overflowFromAnotherClientIsNotTooLong();
    void routerServers_data();
    void routerServers();
    void keyedServerSaysWhy();
    void contextAndInstructionsKeptPerServer();
    void serverMessagesAreShown_data();
    void serverMessagesAreShown();
    void streamSplitAnywhere();
    // Qt Test pairs a data function with its test by name, the test's name plus _data, so the two
    // need not stand next to each other in this list.
    void schemasKeepTheirOrder_data();
    void thinkingModels_data();
    void thinkingModels();
    void schemasKeepTheirOrder();
};

void LlamaServerSharingTest::oneGenerationAtATime_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("two answers at once") << 2;
    QTest::newRow("three answers at once") << 3;
}

void LlamaServerSharingTest::oneGenerationAtATime()
{
    QFETCH(int, count);
    LocalModelServer server;
    QList<std::shared_ptr<Running>> running;
    // The first answer streams until every other one waits.
    server.answer(LocalModelServer::begun(QStringLiteral("Réponse ")));
    // Replies are queued in the order the chats should arrive, each with its own number. With a
    // count of 3 the queue holds the open reply, then those for 1 and 2, so a generation that went
    // out of turn would come back with the wrong number.
    for (int index = 1; index < count; ++index)
        server.answer(LocalModelServer::streamed(
            {QStringLiteral("Réponse "), QString::number(index), QStringLiteral(" finie")}, 15));
    // A handle of its own for each generation, started in index order without a pause. The prompts
    // compared at the end rely on that order.
    for (int index = 0; index < count; ++index)
        running.append(startGeneration(handleOn(server), QStringLiteral("Question %1").arg(index)));
    QTRY_VERIFY(std::all_of(running.begin() + 1, running.end(), [](const auto &one) { return !one->waiting.isEmpty(); }));
    // Checked while the others are known to be waiting: they were told so before anything of
    // theirs reached the server.
    QTRY_COMPARE(server.chats().size(), 1);
    // Ends the reply left open, which lets the next generation go. The pieces join what was
    // already streamed: "Réponse " + "0" + " finie".
    QVERIFY(server.finishStream(0, {QStringLiteral("0"), QStringLiteral(" finie")}));

    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(running.begin(), running.end(), [](const auto &one) { return one->outcome; }),
                             15000);

    // Each got its own answer, none overflowed the shared cache, and every
    // one but the first was told it waited, then that it went.
    QCOMPARE(server.overflows, 0);
    QCOMPARE(server.chats().size(), count);
    for (int index = 0; index < count; ++index) {
        QVERIFY2(running.at(index)->outcome->value, qPrintable(running.at(index)->outcome->message));
        QCOMPARE(running.at(index)->outcome->value->content, QStringLiteral("Réponse %1 finie").arg(index));
        // The server saw the prompts in the order they were started, so turns are given first
        // come, first served.
        QCOMPARE(promptSent(server.chats().at(index)), QStringLiteral("Question %1").arg(index));
        QCOMPARE(running.at(index)->waiting, index == 0 ? QList<bool>() : (QList<bool>{true, false}));
    }
}

void LlamaServerSharingTest::stopWhileWaitingSendsNothing()
{
    LocalModelServer server;
    server.answer(LocalModelServer::begun(QStringLiteral("Un")));
    // Meant for the third generation. Had the stopped one been sent, it would have taken this
    // reply and the third would not get "Après".
    server.answer(LocalModelServer::streamed({QStringLiteral("Après")}));
    const auto first = startGeneration(handleOn(server), QStringLiteral("Première"));
    const auto second = startGeneration(handleOn(server), QStringLiteral("Deuxième"));
    QTRY_COMPARE(second->waiting, QList<bool>{true});

    // Stopped while the first answer is still open, so the cancelled outcome has to come out of
    // the wait itself and not from the turn coming round.
    second->stop.cancel();
    QTRY_VERIFY(second->outcome);
    QVERIFY(second->outcome->cancelled);
    QTRY_COMPARE(server.chats().size(), 1);
    QVERIFY(server.finishStream(0, {QStringLiteral(" deux"), QStringLiteral(" trois")}));
    QTRY_VERIFY_WITH_TIMEOUT(first->outcome, 15000);
    QCOMPARE(first->outcome->value->content, QStringLiteral("Un deux trois"));

    // The stopped one never went: the next generation is the second request.
    const auto third = startGeneration(handleOn(server), QStringLiteral("Troisième"));
    QTRY_VERIFY_WITH_TIMEOUT(third->outcome, 15000);
    QCOMPARE(third->outcome->value->content, QStringLiteral("Après"));
    // An empty list shows that the stopped generation left no place taken in the queue: the next
    // one goes at once.
    QCOMPARE(third->waiting, QList<bool>());
    QCOMPARE(server.chats().size(), 2);
    QCOMPARE(promptSent(server.chats().at(1)), QStringLiteral("Troisième"));
}

void LlamaServerSharingTest::anotherProcessHoldsTheServer_data()
{
    QTest::addColumn<QString>("end"); // how the other process's generation ends
    QTest::newRow("it finishes") << QStringLiteral("finishes");
    QTest::newRow("it is killed") << QStringLiteral("killed");
    QTest::newRow("ours is stopped while it waits") << QStringLiteral("stopped");
}

void LlamaServerSharingTest::anotherProcessHoldsTheServer()
{
    // The scheduler worker (another process) generates on the same server:
    // it holds the server's lock file until its answer ends.
    QFETCH(QString, end);
    LocalModelServer server;
    server.answer(LocalModelServer::streamed({QStringLiteral("À"), QStringLiteral(" nous")}));
    QProcess other;
    // The word "held" is printed once flock has the lock, and cat then keeps it until its input
    // closes. With --close the command does not inherit the lock's descriptor, so flock alone
    // holds the lock and killing that process frees it even if its child lives on.
    other.start(QStringLiteral("flock"), {QStringLiteral("--close"), LlamaServerState::lockPath(server.server.baseUrl()),
                                          QStringLiteral("sh"), QStringLiteral("-c"),
                                          QStringLiteral("echo held; exec cat")});
    QVERIFY(other.waitForStarted(5000));
    // The wait also ends when the process exits early. The next check then fails with what flock
    // or sh wrote to its error output, instead of a bare timeout.
    QTRY_VERIFY2_WITH_TIMEOUT(other.state() != QProcess::Running || other.canReadLine(), other.readAllStandardError(), 10000);
    QVERIFY2(other.readLine().startsWith("held"), other.readAllStandardError());

    const auto ours = startGeneration(handleOn(server), QStringLiteral("Notre question"));
    QTRY_COMPARE(ours->waiting, QList<bool>{true});
    // The lock is taken before the request is sent: while the other process has it, the server has
    // seen no chat from us.
    QVERIFY(server.chats().isEmpty());

    // The other process keeps the lock until our outcome is in, so the stop must work without the
    // lock ever coming free. The chats are looked at again after the release, in case the stopped
    // request went out late.
    if (end == QLatin1String("stopped")) {
        ours->stop.cancel();
        QTRY_VERIFY(ours->outcome);
        QVERIFY(ours->outcome->cancelled);
        other.closeWriteChannel();
        QVERIFY(other.waitForFinished(5000));
        QVERIFY(server.chats().isEmpty());
        return;
    }
    // A killed process cannot tidy up after itself, but the system drops its lock when its
    // descriptors close. Closing the input instead lets cat, and then flock, end normally.
    if (end == QLatin1String("killed"))
        other.kill();
    else
        other.closeWriteChannel();
    QVERIFY(other.waitForFinished(5000));
    QTRY_VERIFY_WITH_TIMEOUT(ours->outcome, 15000);
    QVERIFY2(ours->outcome->value, qPrintable(ours->outcome->message));
    QCOMPARE(ours->outcome->value->content, QStringLiteral("À nous"));
    QCOMPARE(ours->waiting, (QList<bool>{true, false}));
    QCOMPARE(server.overflows, 0);

    // Our turn is over: the lock is free for the other process again.
    QProcess next;
    // With --nonblock flock fails at once when the lock is taken rather than waiting for it, so an
    // exit code of 0 means it was free.
    next.start(QStringLiteral("flock"), {QStringLiteral("--nonblock"), LlamaServerState::lockPath(server.server.baseUrl()),
                                         QStringLiteral("true")});
    QVERIFY(next.waitForFinished(5000));
    QCOMPARE(next.exitCode(), 0);
}

void LlamaServerSharingTest::overflowFromAnotherClientIsNotTooLong()
{
    // Another program on the same server: its answer is still streaming when
    // ours starts, and the server fails both.
    LocalModelServer server;
    // One piece and no finish event, so this answer is still under way when ours arrives.
    Reply endless = Reply::serverSentEvents(QList<QByteArray>{LocalModelServer::piece(QStringLiteral("Autre"))}, 5);
    endless.stallAfterChunks = true;
    server.answer(endless);
    server.answer(LocalModelServer::streamed({QStringLiteral("Jamais")}));
    // A plain HTTP request instead of a handle: it takes neither a turn nor the lock file, so our
    // generation has no way to know that the server is busy.
    QNetworkAccessManager network;
    QNetworkRequest request(server.server.url(LocalModelServer::chatPath));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply *other = network.post(request, QByteArrayLiteral(R"({"messages":[],"stream":true})"));
    // The other request must be in before ours starts. Otherwise ours could take the unfinished
    // reply meant for it.
    QVERIFY(server.server.waitForRequests(1));

    const auto ours = startGeneration(handleOn(server), QStringLiteral("Bonjour"));
    QTRY_VERIFY_WITH_TIMEOUT(ours->outcome, 15000);

    QCOMPARE(server.overflows, 1);
    // The prompt is a single word, so the overflow must not be blamed on its length: the kind is a
    // plain failure and the message invites another try.
    QCOMPARE(ours->outcome->kind, std::optional<Kind>(Kind::failed));
    QCOMPARE(ours->outcome->message, QStringLiteral("Le serveur de modèle local traitait une autre demande en même "
                                                    "temps et a manqué de mémoire. Réessayez."));
    QTRY_VERIFY(other->isFinished());
    // This client has no handle in between and reads the server's own wording, where ours got a
    // message in the user's language.
    QVERIFY(other->readAll().contains("Context size has been exceeded."));
    delete other;
}

void LlamaServerSharingTest::routerServers_data()
{
    QTest::addColumn<QStringList>("models");
    QTest::addColumn<bool>("propsFirst"); // the context read before any count
    QTest::newRow("one model, context first") << QStringList{QStringLiteral("petit.gguf")} << true;
    QTest::newRow("one model, count first") << QStringList{QStringLiteral("petit.gguf")} << false;
    // This row needs propsFirst to be true: its branch compares the message and kind of the
    // context read, which would both be empty if that read were skipped.
    QTest::newRow("several models")
        << QStringList{QStringLiteral("petit.gguf"), QStringLiteral("grand.gguf")} << true;
}

void LlamaServerSharingTest::routerServers()
{
    QFETCH(QStringList, models);
    QFETCH(bool, propsFirst);
    LocalModelServer server;
    server.routerModels = models;
    server.contextSize = 2048;
    server.answer(LocalModelServer::streamed({QStringLiteral("Oui")}));
    const auto model = handleOn(server);

    // When the context is not asked for first, the token count is the request that meets the
    // router before its model is known. The placeholder outcome is then left unchecked.
    const auto context = propsFirst ? outcomeOf(model->contextSize()) : OnDeviceOutcome<qint64>();
    const auto count = outcomeOf(model->tokenCount(QStringLiteral("un deux trois")));
    const auto answer = startGeneration(model, QStringLiteral("Bonjour"));
    QTRY_VERIFY_WITH_TIMEOUT(answer->outcome, 15000);

    if (models.size() > 1) {
        // No model is chosen for the user: the reason is said.
        for (const QString &message : {context.message, count.message, answer->outcome->message})
            QCOMPARE(message, LlamaServerModel::severalModelsText());
        QCOMPARE(context.kind, std::optional<Kind>(Kind::unavailable));
        // A chat may or may not have been sent, and the loop accepts none at all. What it rules
        // out is one that names a model.
        for (const LoopbackHttpServer::RecordedRequest &chat : server.chats())
            QVERIFY(!chat.json().contains(QStringLiteral("model")));
        return;
    }
    if (propsFirst)
        QCOMPARE(context.value, std::optional<qint64>(2048));
    QCOMPARE(count.value, std::optional<qint64>(3));
    QVERIFY2(answer->outcome->value, qPrintable(answer->outcome->message));
    QCOMPARE(answer->outcome->value->content, QStringLiteral("Oui"));
    QCOMPARE(server.chats().size(), 1);
    QCOMPARE(server.chats().first().json().value(QStringLiteral("model")).toString(), models.first());
    // Just the last count is examined, which leaves room for an earlier attempt sent before the
    // model's name was known.
    const QList<LoopbackHttpServer::RecordedRequest> counts = server.server.requestsTo(QStringLiteral("/tokenize"));
    QCOMPARE(counts.last().json().value(QStringLiteral("model")).toString(), models.first());
    // The model is learnt once for the server, whichever request met it.
    QCOMPARE(server.server.requestsTo(QStringLiteral("/v1/models")).size(), 1);
    // A new handle counts correctly, two words for two tokens, and the list of models is still
    // requested just once, so the name outlives the handle that learnt it.
    QCOMPARE(outcomeOf(handleOn(server)->tokenCount(QStringLiteral("encore un"))).value, std::optional<qint64>(2));
    QCOMPARE(server.server.requestsTo(QStringLiteral("/v1/models")).size(), 1);
}

void LlamaServerSharingTest::keyedServerSaysWhy()
{
    LocalModelServer server;
    server.apiKey = "secret";
    // Would appear as a value if a generation got through without the key, and the checks on kind
    // below would then fail.
    server.answer(LocalModelServer::streamed({QStringLiteral("Jamais")}));
    const auto model = handleOn(server);

    const auto context = outcomeOf(model->contextSize());
    const auto count = outcomeOf(model->tokenCount(QStringLiteral("un deux")));
    const auto answer = startGeneration(model, QStringLiteral("Bonjour"));
    QTRY_VERIFY_WITH_TIMEOUT(answer->outcome, 15000);

    // Reading the context, counting and generating must all end in the same kind and the same
    // explanation, whichever of them meets the refusal first.
    for (const auto &outcome : {context.kind, count.kind, answer->outcome->kind})
        QCOMPARE(outcome, std::optional<Kind>(Kind::unavailable));
    for (const QString &message : {context.message, count.message, answer->outcome->message})
        QCOMPARE(message, LlamaServerModel::keyRequiredText());
}

void LlamaServerSharingTest::contextAndInstructionsKeptPerServer()
{
    // Every agent step makes a new handle: what it asked before is kept.
    LocalModelServer server;
    const QString instructions = QStringLiteral("Tu agis sur l’ordinateur avec prudence");
    for (int step = 0; step < 3; ++step) {
        const auto model = handleOn(server);
        QCOMPARE(outcomeOf(model->contextSize()).value, std::optional<qint64>(4096));
        // The test server counts words: these instructions have six, and the handle adds its fixed
        // framing allowance on top.
        QCOMPARE(outcomeOf(model->tokenCount(OnDeviceInstructions{instructions})).value,
                 std::optional<qint64>(6 + LlamaServerModel::instructionFramingTokens));
        QCOMPARE(outcomeOf(model->tokenCount(QStringLiteral("étape %1").arg(step))).value, std::optional<qint64>(2));
    }
    QCOMPARE(server.server.requestsTo(QStringLiteral("/props")).size(), 1);
    QCOMPARE(server.counted.count(instructions), 1);
    // One count for the instructions and one for each of "étape 0", "étape 1" and "étape 2", which
    // differ and so are each asked for.
    QCOMPARE(server.counted.size(), 4);

    // Other instructions are counted for themselves.
    QCOMPARE(outcomeOf(handleOn(server)->tokenCount(OnDeviceInstructions{QStringLiteral("Réponds court")})).value,
             std::optional<qint64>(2 + LlamaServerModel::instructionFramingTokens));
    QCOMPARE(server.counted.size(), 5);
}

void LlamaServerSharingTest::serverMessagesAreShown_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QString>("message");
    QTest::newRow("its own message") << LocalModelServer::error(400, QStringLiteral("Failed to parse grammar"),
                                                                QStringLiteral("invalid_request_error"))
                                     << QStringLiteral("Le modèle local a renvoyé une erreur (400) : Failed to parse "
                                                       "grammar");
    // Here "error" is a string rather than an object with a message inside; both shapes must yield
    // the text.
    QTest::newRow("a plain error text") << Reply::json(400, QJsonObject{{"error", "bad \"messages\" field"}})
                                        << QStringLiteral("Le modèle local a renvoyé une erreur (400) : bad "
                                                          "\"messages\" field");
    // A run of control characters becomes one space: the tab and \x01 between "second" and "third"
    // leave a single gap, as the line break does.
    QTest::newRow("lines and controls made one line")
        << LocalModelServer::error(500, QStringLiteral("first\nsecond\t\x01third"), QStringLiteral("server_error"))
        << QStringLiteral("Le modèle local a renvoyé une erreur (500) : first second third");
    // The cap counts the ellipsis: 300 letters become 199 plus "…", 200 characters in all.
    QTest::newRow("a long message capped")
        << LocalModelServer::error(500, QString(300, QLatin1Char('a')), QStringLiteral("server_error"))
        << QStringLiteral("Le modèle local a renvoyé une erreur (500) : ") + QString(199, QLatin1Char('a')) +
               QStringLiteral("…");
    // With nothing to quote, the sentence ends after the status code, without the colon.
    QTest::newRow("no message") << Reply::empty(500) << QStringLiteral("Le modèle local a renvoyé une erreur (500).");
}

void LlamaServerSharingTest::serverMessagesAreShown()
{
    QFETCH(Reply, reply);
    QFETCH(QString, message);
    LocalModelServer server;
    server.answer(reply);
    const auto answer = startGeneration(handleOn(server), QStringLiteral("Bonjour"));
    QTRY_VERIFY_WITH_TIMEOUT(answer->outcome, 15000);
    QCOMPARE(answer->outcome->kind, std::optional<Kind>(Kind::failed));
    QCOMPARE(answer->outcome->message, message);
}

void LlamaServerSharingTest::streamSplitAnywhere()
{
    // Every line end, field and event boundary falls inside some piece.
    QByteArray events;
    // Three text events that must join into "Bonjour à vous". The comment line added after them
    // carries no data and must leave the answer unchanged.
    for (const QString &text : {QStringLiteral("Bon"), QStringLiteral("jour"), QStringLiteral(" à vous")})
        events += Reply::sseEvent(LocalModelServer::piece(text));
    events += ": a comment\r\n\r\n";
    events += Reply::sseEvent(LocalModelServer::finish()) + Reply::sseEvent("[DONE]");
    // A cut on each side of every line end and field separator: each of them
    // is split from its neighbours, in a few dozen pieces rather than one per byte.
    QList<bool> structural(events.size(), false);
    // Just the first colon of a line separates a field from its value. The colons inside the JSON
    // come later on the same line and are passed over until a line end resets the flag.
    bool fieldSeen = false;
    for (qsizetype at = 0; at < events.size(); ++at) {
        const char c = events.at(at);
        if (c == '\r' || c == '\n') {
            structural[at] = true;
            fieldSeen = false;
        } else if (c == ':' && !fieldSeen) {
            structural[at] = true;
            fieldSeen = true;
        }
    }
    QList<QByteArray> pieces;
    qsizetype start = 0;
    // Cuts before and after each marked byte, so "data: x\r\n" becomes "data", ":", " x", "\r" and
    // "\n". A reader that expects a whole line, or a \r together with its \n, in one piece would
    // fail here.
    for (qsizetype at = 1; at < events.size(); ++at)
        if (structural.at(at - 1) || structural.at(at)) {
            pieces.append(events.mid(start, at - start));
            start = at;
        }
    // The rest after the last cut. It is never empty, because a cut is made before a byte that
    // exists, and with it the pieces add up to the original stream.
    pieces.append(events.mid(start));
    LocalModelServer server;
    server.answer(Reply::dripped(pieces, 1, "text/event-stream"));

    const auto answer = startGeneration(handleOn(server), QStringLiteral("Bonjour"));
    QTRY_VERIFY_WITH_TIMEOUT(answer->outcome, 15000);
    QVERIFY2(answer->outcome->value, qPrintable(answer->outcome->message));
    QCOMPARE(answer->outcome->value->content, QStringLiteral("Bonjour à vous"));
}

void LlamaServerSharingTest::schemasKeepTheirOrder_data()
{
    QTest::addColumn<QJsonObject>("schema");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("order"); // the properties, as they must reach the server
    // QJsonObject keeps its keys sorted by name, so the object alone would put "greeting" before
    // "intent". The schema text is passed beside it to carry the intended order.
    QTest::newRow("companion suggestion")
        << CompanionSuggestion::schema() << CompanionSuggestion::schemaText()
        << QStringList{QStringLiteral("intent"), QStringLiteral("greeting")};
    QTest::newRow("computer action decision")
        << LocalModelDecision::generationSchema() << LocalModelDecision::generationSchemaText()
        << QStringList{"action", "reply", "query", "bundleID", "name",  "path",   "text",
                       "command", "url", "element", "key",    "lines", "offset", "length"};
}

void LlamaServerSharingTest::schemasKeepTheirOrder()
{
    QFETCH(QJsonObject, schema);
    QFETCH(QByteArray, text);
    QFETCH(QStringList, order);
    LocalModelServer server;
    server.answer(LocalModelServer::streamed({QStringLiteral("{}")}));
    OnDeviceSession session(handleOn(server));

    (void)outcomeOf(session.respond(QStringLiteral("Choisis"), schema, OnDeviceGenerationOptions{}, {}, true, text));

    // The same value, written in the given order, in both places.
    QCOMPARE(QJsonDocument::fromJson(text).object(), schema);
    qsizetype at = 0;
    for (const QString &name : order) {
        // Each search starts from the previous match, so a property written too early is not found
        // and gives -1, which fails the check. The pattern expects compact JSON, with no space
        // around the colon.
        const qsizetype found = text.indexOf("\"" + name.toUtf8() + "\":{", at);
        QVERIFY2(found > at, qPrintable(name));
        at = found;
    }
    QCOMPARE(server.chats().size(), 1);
    // The raw bytes are compared, since reading the body into a QJsonObject would lose the very
    // order under test.
    const QByteArray body = server.chats().first().body;
    QVERIFY(body.contains(R"("response_format":{"type":"json_schema","json_schema":{"schema":)" + text + "}}"));
    QCOMPARE(promptSent(server.chats().first()),
             QStringLiteral("Choisis\n\nRespond with one JSON value that follows this JSON schema:\n") +
                 QString::fromUtf8(text));
}

void LlamaServerSharingTest::thinkingModels_data()
{
    QTest::addColumn<QStringList>("answer"); // empty: the token limit came while it thought
    QTest::addColumn<QString>("failure");
    QTest::newRow("thinks, then answers") << QStringList{QStringLiteral("Bon"), QStringLiteral("jour")} << QString();
    QTest::newRow("the whole reserve spent thinking")
        << QStringList()
        << QStringLiteral("Le modèle local a employé toute la place de sa réponse à réfléchir. Redémarrez le serveur "
                          "de modèle local avec --reasoning-budget 0 pour qu’il réponde sans réfléchir.");
}

void LlamaServerSharingTest::thinkingModels()
{
    QFETCH(QStringList, answer);
    QFETCH(QString, failure);
    LocalModelServer server;
    server.answer(LocalModelServer::thought({QStringLiteral("Voyons"), QStringLiteral(" : il salue.")}, answer));
    OnDeviceRequest request;
    request.prompt = QStringLiteral("Salut");
    request.options.maximumResponseTokens = 900;
    QList<bool> waiting;
    // Capturing locals by reference works here because outcomeOf gives its result once the
    // generation has ended, while they are still in scope.
    request.options.onWaiting = [&waiting](bool each) { waiting.append(each); };
    QStringList shown;
    const auto model = handleOn(server);

    const auto outcome = outcomeOf(model->generate(
        request, [&shown](const OnDeviceSnapshot &snapshot) { shown.append(snapshot.content); }, {}));

    // Asked not to think; when it thinks anyway, the reasoning is never
    // shown as the answer and the waiting line stands while it lasts.
    const QJsonObject sent = server.chats().last().json();
    QCOMPARE(sent.value(QStringLiteral("chat_template_kwargs")).toObject(),
             (QJsonObject{{QStringLiteral("enable_thinking"), false}}));
    // The snapshots are joined so that one search covers everything that was shown while the
    // answer streamed.
    QVERIFY(!shown.join(QString()).contains(QStringLiteral("Voyons")));
    // No other generation holds this server, so the wait reported here is the thinking. The
    // closing false comes in both rows: the waiting line is taken down even when no answer
    // follows.
    QCOMPARE(waiting, (QList<bool>{true, false}));
    if (failure.isEmpty()) {
        QVERIFY2(outcome.value, qPrintable(outcome.message));
        QCOMPARE(outcome.value->content, QStringLiteral("Bonjour"));
    } else {
        QCOMPARE(outcome.kind, std::optional<Kind>(Kind::failed));
        QCOMPARE(outcome.message, failure);
    }
}

// Builds the program around a QCoreApplication, which gives the network, process and coroutine
// work an event loop without needing a display.
QTEST_GUILESS_MAIN(LlamaServerSharingTest)
#include "LlamaServerSharingTest.moc"
