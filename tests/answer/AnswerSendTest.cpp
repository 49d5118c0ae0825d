/*
 * Sends questions through a store and checks the outcome in three places: the conversation in
 * memory, the library file on disk, and the requests recorded by loopback servers that play the
 * engines. A typical test writes a library, makes the store over it, selects a conversation, asks,
 * and waits for the end before reading results. The state right after the send is checked before
 * waiting, since answers, memory and saves settle later; moving a wait changes what is tested. The
 * later tests hold the worker pool or the library's decode to fix the moment a question goes out,
 * and some compare its answer with one asked when everything was ready.
 */
#include "tests/answer/AnswerFixture.h"
#include "tests/store/LoadingStore.h"
#include "tests/support/PoolHold.h"

#include "Tavrel/engines/ProductRules.h"
#include "Tavrel/library/LibraryPreload.h"
#include "Tavrel/platform/TextUnits.h"
#include "Tavrel/routing/AutomaticModelRouter.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QThreadPool>

using Reply = LoopbackHttpServer::Reply;

namespace {

// Shared by the replies registered on the server and the lookups of recorded requests, so a count
// of zero on this path means no question went out, not that the two sides spelled the path
// differently.
const QString chatPath = QStringLiteral("/v1/chat/completions");

// Builds the smallest chat body used here: the text sits at choices[0].message.content. The body
// names no model, so the model a test finds on an answer cannot have come from the reply.
Reply gptAnswer(const QString &text)
{
    return Reply::json(200,
                       QJsonObject{{"choices", QJsonArray{QJsonObject{{"message", QJsonObject{{"content", text}}}}}}});
}

// Sets the name and engine and leaves the rest as the constructor made it, including the id that
// refusals() and localOnlyIsCheckedAgainAtDispatch() use to list a worker under its orchestrator.
AgentConfig agentOn(const QString &name, const QString &engine)
{
    AgentConfig agent(name);
    agent.engine = engine;
    return agent;
}

// A hosted provider on loopback, at the address the engines read.
struct GptServer {
    // Constructed before the constructor's body runs, so its base URL can already be read there.
    LoopbackHttpServer server;
    // The environment belongs to the whole process: the address has to be in place before a
    // question is asked, and two of these alive at once would overwrite each other's.
    GptServer() { qputenv("TAVREL_GPT_BASE_URL", server.baseUrl().toString().toUtf8()); }
    // Removes the variable instead of restoring an earlier value, so the next test starts without
    // an address that nobody listens on any more.
    ~GptServer() { qunsetenv("TAVREL_GPT_BASE_URL"); }
};

// The hosted engine connected, its loopback server answering every
// question with `reply` and, with `models`, the model list Auto reads.
struct HostedWorld {
    // Members go in reverse order, the server before the world. Tests declare their store after
    // this object, so the store is destroyed before both and does not outlive the server or the
    // files it was made over.
    AnswerWorld world;
    GptServer gpt;

    // Without `reply` no chat answer is registered, which suits a test where the question must not
    // reach the server. Without `models` the list is left out too; automaticModelOutsideAuto()
    // registers its own list, which differs by row.
    explicit HostedWorld(std::optional<Reply> reply = std::nullopt, bool models = false)
    {
        world.connectHosted(AIEngine::gpt);
        if (models)
            gpt.server.respond("GET", QStringLiteral("/v1/models"),
                               Reply::json(200, QJsonObject{{"data", QJsonArray{QJsonObject{{"id", "gpt-5"}}}}}));
        if (reply)
            gpt.server.respond("POST", chatPath, *reply);
    }
};

// The store over `library` with `selected` shown, computer actions off.
std::unique_ptr<AssistantStore> openOn(AnswerWorld &world, const QList<Conversation> &library, const QUuid &selected)
{
    // The library has to be on disk before the store is made over it, and the conversation can be
    // selected only once the store holds it.
    world.writeLibrary(library);
    auto store = world.makeStore();
    store->setComputerActions(false);
    store->select(selected);
    return store;
}

// Its words budget, voyage and Lisbonne are the ones libraryWithMemories() scatters. At 39
// characters it is also shorter than the 46 at which a title is cut, so sendWithMemory() can
// compare the title with the whole question.
const QString memoryQuestion = QStringLiteral("Quel budget pour le voyage à Lisbonne ?");

// A library whose keyword memory reads more messages than the interface
// thread reads at once until the background fold has indexed them: 250
// conversations of 10 messages without the question's words, and five
// whose long messages hold some of them (the first three kept).
QList<Conversation> libraryWithMemories(const Conversation &selected)
{
    // The sentence is 44 characters with its final space, so 25 of them add 1,100 characters that
    // share no keyword with the question. The useful words stand in front of this padding.
    const QString details = QStringLiteral("Des détails sans rapport, encore et encore. ").repeated(25);
    QList<Conversation> library{selected};
    // Ordered by how many of the question's words each holds: three, two, two, one, one. Changing
    // the words here changes which titles questionSentDuringTheFold() must expect.
    const QList<QPair<QString, QString>> remembered{
        {QStringLiteral("Lisbonne en mai"), QStringLiteral("budget voyage Lisbonne")},
        {QStringLiteral("Hôtels"), QStringLiteral("voyage Lisbonne")},
        {QStringLiteral("Comptes"), QStringLiteral("budget Lisbonne")},
        {QStringLiteral("Trains"), QStringLiteral("voyage")},
        {QStringLiteral("Épargne"), QStringLiteral("budget")}};
    for (int index = 0; index < 250; ++index) {
        QList<ChatMessage> messages;
        for (int turn = 0; turn < 10; ++turn)
            messages.append(message(turn % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                    QStringLiteral("Une recette de tarte aux pommes, étape %1.").arg(turn)));
        library.append(StoreFixture::conversation(QStringLiteral("Cuisine %1").arg(index), messages));
        // True at 10, 60, 110, 160 and 210, and index / 50 then gives 0 to 4, one for each entry
        // of `remembered`. With `selected` in front the library comes to 1 + 250 + 5 = 256
        // conversations and 2,505 messages, plus those of `selected`.
        if (index % 50 == 10) {
            const auto &[title, words] = remembered.at(index / 50);
            library.append(StoreFixture::conversation(
                title, {message(QStringLiteral("user"),
                                QStringLiteral("Notes : ") + words + QStringLiteral(". ") + details)}));
        }
    }
    return library;
}

// What a question's answer was given: its engine, the memory titles and the
// question as the hosted engine received it (the memory in front).
struct SentWithMemory {
    // Read from the conversation once answered; in the run without memory, read right after the
    // send, before the answer is stopped.
    QString engine;
    // The titles recorded on the conversation itself, as opposed to composerTitles, which the
    // store reports for the conversation shown. Both are kept so that a difference between the two
    // shows up.
    QStringList titles;
    QStringList composerTitles;
    // The last message of the single chat request. It stays empty in the run without memory, which
    // stops before a request is looked for.
    QString received;
    // True when the answer had no engine yet right after the send, meaning that its memory and
    // engine were still to be settled.
    bool settledLater = false;
};

// Decides how sendWithMemory() prepares the store: duringTheLoad uses a store whose library is
// held back, duringTheFold and withoutMemory hold the worker pool, and afterTheFold waits for the
// fold to end before asking.
enum class WhenSent { afterTheFold, duringTheFold, withoutMemory, duringTheLoad };

} // namespace

// Qt Test runs the private slots as tests in the order declared, and one with a `_data` partner
// once per row. The private helpers are not slots, so Qt Test does not call them by itself.
class AnswerSendTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the tests. The result is dropped here; automaticQuestionReachesGpt() and
    // answerWithoutTextFails() read the same record to see what was posted.
    void initTestCase() { recordedNotifications(); }
    void automaticQuestionReachesGpt();
    void sendRecordsTheQuestion();
    void sendIntoMessagesStillToBeBuilt();
    void nothingToSend();
    void refusals_data();
    void refusals();
    void localOnlyIsCheckedAgainAtDispatch();
    void engineLostBeforeTheAnswerFails();
    void answerWithoutTextFails();
    void answerOfSpacesIsKept();
    void hostedRefusalsThroughThePipeline_data();
    void hostedRefusalsThroughThePipeline();
    void stopDuringAHostedAnswer();
    void automaticModelOutsideAuto_data();
    void automaticModelOutsideAuto();
    void questionSentDuringTheFold_data();
    void questionSentDuringTheFold();
    void questionSentDuringTheLoad_data();
    void questionSentDuringTheLoad();
    void goneBeforeTheMemoryIsRead_data();
    void goneBeforeTheMemoryIsRead();
    void longMessagesAreRememberedOffTheInterfaceThread();

private:
    // Hands its result back through `outcome` because the Qt Test check macros leave the function
    // with a bare return, which needs a void function. A failed check therefore ends this helper
    // but not its caller, which has to ask whether the test has failed.
    static void sendWithMemory(bool automatic, WhenSent when, SentWithMemory &outcome);
    // The question sent `when`, then with the library in and folded: false
    // when either failed.
    static bool sendThenAfterTheFold(bool automatic, WhenSent when, SentWithMemory &sent, SentWithMemory &after);
    // Both answers were given the same memory, on the same engine.
    static void compareMemories(const SentWithMemory &sent, const SentWithMemory &after);
};

void AnswerSendTest::automaticQuestionReachesGpt()
{
    HostedWorld at(gptAnswer(QStringLiteral("Bonjour !")), true);
    // Bound by reference, in the order the members are declared, so `world` and `gpt` are the
    // objects inside `at` and not copies.
    auto &[world, gpt] = at;
    // With the local model out, the connected hosted engine is what remains for Auto to choose.
    world.availability.setStatus(ModelAvailability::Status::unavailable);
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Auto"));
    conversation.automaticEngine = true;
    auto store = openOn(world, {conversation}, conversation.id);
    QVERIFY(store->automaticEngine());

    // The spaces and the newline around the word must be gone from both the request and the saved
    // message, which are compared with a bare "Bonjour" below.
    AnswerWorld::ask(*store, QStringLiteral("  Bonjour\n"));
    // Checked before the wait: the send itself marks the conversation as running and clears the
    // draft, without needing the event loop.
    QVERIFY(store->runningIDs().contains(conversation.id));
    QVERIFY(store->draft().isEmpty());
    WAIT_FOR_END(*store, conversation.id);

    // Once ended, the running list, the task and the activity must all have let go of the
    // conversation; a leftover in one of them would keep it looking busy.
    QVERIFY(store->runningIDs().isEmpty());
    QVERIFY(!store->generationTask(conversation.id));
    QVERIFY(!store->activity().contains(conversation.id));
    const QJsonObject request = gpt.server.requestsTo(chatPath).first().json();
    QCOMPARE(request.value(QStringLiteral("model")).toString(), QStringLiteral("gpt-5"));
    QCOMPARE(request.value(QStringLiteral("messages")).toArray().last()[QStringLiteral("content")].toString(),
             QStringLiteral("Bonjour"));

    // The expected text comes from the router itself, so this checks what the store passes on and
    // not the wording. The difficulty is that of the trimmed question, and the policy is
    // `balanced`, though the test sets none.
    const QString reason =
        AutomaticModelRouter::explanation(AIEngine::gpt, AutomaticModelRouter::difficulty(QStringLiteral("Bonjour")),
                                          false, AutomaticRoutingPolicy::balanced, false);
    const Conversation *answered = AnswerWorld::find(*store, conversation.id);
    const ChatMessage &answer = answered->messages.last();
    QCOMPARE(answer.text, QStringLiteral("Bonjour !"));
    QCOMPARE(answer.engine, QStringLiteral("gpt"));
    QCOMPARE(answer.model, QStringLiteral("gpt-5"));
    QCOMPARE(answer.automaticModel, true);
    QCOMPARE(answer.routingReason, reason);
    QVERIFY(!answer.reasoningEffort);
    // Auto's choice is written back: both the conversation and the engine the store shows now say
    // gpt.
    QCOMPARE(answered->engine, QStringLiteral("gpt"));
    QCOMPARE(store->engine(), QStringLiteral("gpt"));
    QVERIFY(store->elapsed());
    QVERIFY(!store->errorMessage());

    // Saves run on a worker, so the file is read after they have drained.
    store->waitForSaves();
    const QJsonObject saved = world.savedConversation(conversation.id);
    const QJsonArray messages = saved.value(QStringLiteral("messages")).toArray();
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0][QStringLiteral("text")].toString(), QStringLiteral("Bonjour"));
    QCOMPARE(messages[1][QStringLiteral("text")].toString(), QStringLiteral("Bonjour !"));
    QCOMPARE(messages[1][QStringLiteral("routingReason")].toString(), reason);
    QCOMPARE(messages[1][QStringLiteral("model")].toString(), QStringLiteral("gpt-5"));
    // The title was "Auto" before the send; the first question replaced it.
    QCOMPARE(saved.value(QStringLiteral("title")).toString(), QStringLiteral("Bonjour"));
    QVERIFY(saved.contains(QStringLiteral("duration")));
    QCOMPARE(recordedNotifications().posted.size(), 1);
    QCOMPARE(recordedNotifications().posted.first().title, QStringLiteral("Réponse prête"));
}

void AnswerSendTest::sendRecordsTheQuestion()
{
    HostedWorld at(gptAnswer(QStringLiteral("Oui.")));
    auto &[world, gpt] = at;
    Conversation conversation = conversationOn(QStringLiteral("gpt"));
    // These leftovers are here to be undone: sending has to bring the conversation out of the
    // archive and clear the old error.
    conversation.archived = true;
    conversation.failure = QStringLiteral("ancienne erreur");
    // A model fixed by hand for this engine. The answer must carry it with no automatic mark and
    // no routing reason, and the test needs no model list on the server.
    conversation.apiModels = QMap<QString, QString>{{QStringLiteral("gpt"), QStringLiteral("gpt-6-luna")}};
    world.writeLibrary({conversation});
    auto store = world.makeStore();
    store->setComputerActions(false);
    store->setHistoryMode(QStringLiteral("archive"));
    store->select(conversation.id);
    store->setSelectedAgentID(QUuid::createUuid()); // names no agent

    // 65 characters long, so the title expected below is its first 46, ending in the middle of a
    // word: "Une question assez longue pour dépasser quaran".
    const QString longQuestion = QStringLiteral("Une question assez longue pour dépasser quarante-six caractères ?");
    AnswerWorld::ask(*store, longQuestion);
    const Conversation *sent = AnswerWorld::find(*store, conversation.id);
    QCOMPARE(sent->title, longQuestion.left(46));
    QCOMPARE(sent->archived, false);
    QVERIFY(!sent->failure);
    // The selected agent's id matches no agent, so it must not be recorded on the conversation.
    QVERIFY(!sent->agentID);
    QCOMPARE(store->historyMode(), QStringLiteral("active"));
    // The question and, behind it, an empty answer that is filled in later. An answer that fails
    // or is stopped loses this second message again.
    QCOMPARE(sent->messages.size(), 2);
    QCOMPARE(sent->messages.last().text, QString());
    // Labelled once its memory is read, on a worker.
    QTRY_COMPARE(AnswerWorld::find(*store, conversation.id)->messages.last().model,
                 std::optional<QString>(QStringLiteral("gpt-6-luna")));
    // Looked up again because the wait above ran the event loop, during which the store may have
    // changed the list the earlier pointer leads into.
    sent = AnswerWorld::find(*store, conversation.id);
    QVERIFY(!sent->messages.last().automaticModel);
    QVERIFY(!sent->messages.last().routingReason);
    // Saved before any network work.
    store->waitForSaves();
    QCOMPARE(world.savedConversation(conversation.id)[QStringLiteral("messages")].toArray().size(), 2);
    WAIT_FOR_END(*store, conversation.id);

    AnswerWorld::ask(*store, QStringLiteral("Et ensuite ?"));
    WAIT_FOR_END(*store, conversation.id);
    const Conversation *second = AnswerWorld::find(*store, conversation.id);
    // Still the first question's title: a later question does not rename the conversation.
    QCOMPARE(second->title, longQuestion.left(46));
    QCOMPARE(second->messages.size(), 4);
    // The second request carries the first exchange as history.
    const QJsonArray messages = gpt.server.requestsTo(chatPath).last().json()[QStringLiteral("messages")].toArray();
    // The first item comes ahead of the exchange and is not checked. Items 1 and 2 are the first
    // question and its answer, and item 3 is the new question. The empty answer waiting in the
    // conversation is not sent.
    QCOMPARE(messages.size(), 4);
    QCOMPARE(messages[1][QStringLiteral("content")].toString(), longQuestion);
    QCOMPARE(messages[2][QStringLiteral("content")].toString(), QStringLiteral("Oui."));
}

// The launch's decode leaves a conversation's messages to be built: a
// question sent into it follows them, and they go with it as history.
void AnswerSendTest::sendIntoMessagesStillToBeBuilt()
{
    HostedWorld at(gptAnswer(QStringLiteral("Oui.")));
    auto &[world, gpt] = at;
    // Listed first, so the conversation that gets the question is not the one at the head of the
    // library.
    const Conversation shown = conversationOn(QStringLiteral("gpt"));
    Conversation earlier = conversationOn(QStringLiteral("gpt"));
    earlier.messages = {ChatMessage(QStringLiteral("user"), QStringLiteral("Première question ?")),
                        ChatMessage(QStringLiteral("assistant"), QStringLiteral("Première réponse."))};
    world.writeLibrary({shown, earlier});
    // Has to follow writeLibrary(), since it is given the file to read, and come before
    // makeStore(), so that the store finds the messages still pending.
    LibraryPreload::start(world.libraryPath());
    auto store = world.makeStore();
    store->setComputerActions(false);
    // The condition the test depends on: if the messages were built already, the rest would pass
    // without touching the case it is about.
    QVERIFY(AnswerWorld::find(*store, earlier.id)->messages.isPending());
    store->select(earlier.id);

    AnswerWorld::ask(*store, QStringLiteral("Et ensuite ?"));
    WAIT_FOR_END(*store, earlier.id);
    const Conversation *sent = AnswerWorld::find(*store, earlier.id);
    // Two messages from the file, then the question and its answer. A question that took the place
    // of the pending messages would leave two.
    QCOMPARE(sent->messages.size(), 4);
    QCOMPARE(sent->messages.at(0).text, QStringLiteral("Première question ?"));
    QCOMPARE(sent->messages.at(3).text, QStringLiteral("Oui."));
    const QJsonArray messages = gpt.server.requestsTo(chatPath).last().json()[QStringLiteral("messages")].toArray();
    QCOMPARE(messages.size(), 4);
    QCOMPARE(messages[1][QStringLiteral("content")].toString(), QStringLiteral("Première question ?"));
    QCOMPARE(messages[2][QStringLiteral("content")].toString(), QStringLiteral("Première réponse."));
    store->waitForSaves();
    // The earlier messages must be written back with the new ones; a save that skipped what was
    // pending would lose them from disk.
    QCOMPARE(world.savedConversation(earlier.id)[QStringLiteral("messages")].toArray().size(), 4);
}

void AnswerSendTest::nothingToSend()
{
    AnswerWorld world;
    Conversation conversation = conversationOn(QStringLiteral("apple"));
    world.writeLibrary({conversation});
    auto store = world.makeStore();
    store->select(conversation.id);
    // Writes caused by opening and selecting are let through first, so a difference from `before`
    // can come only from what follows.
    store->waitForSaves();
    const QByteArray before = world.readFile(world.libraryPath());
    // Whitespace alone, set and sent directly. The send must count it as nothing: no message, no
    // running answer and not one byte changed in the file.
    store->setDraft(QStringLiteral("  \n\t "));
    store->send();
    QVERIFY(store->runningIDs().isEmpty());
    QCOMPARE(AnswerWorld::find(*store, conversation.id)->messages.size(), 0);
    store->waitForSaves();
    QCOMPARE(world.readFile(world.libraryPath()), before);
    QCOMPARE(world.availability.refreshCount() > 0, true);
}

void AnswerSendTest::refusals_data()
{
    // One row per combination of policy, mode and engines. An empty `refusal` means that the
    // question must be accepted.
    QTest::addColumn<QString>("policy");
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<QString>("orchestratorEngine");
    QTest::addColumn<QStringList>("workerEngines");
    QTest::addColumn<bool>("localAvailable");
    QTest::addColumn<QString>("refusal");

    const QString outside = QStringLiteral(
        "Cet orchestrateur utilise un service externe. Modifiez ses agents ou choisissez explicitement un autre mode.");
    const QString noEngine = QStringLiteral("Auto ne trouve pas de moteur adapté. Vérifiez le modèle local, les "
                                            "connexions et votre préférence de confidentialité.");
    QTest::newRow("local only, everything local")
        << "localOnly" << true << "apple" << QStringList{"apple", "apple"} << true << QString();
    // One hosted worker is enough to refuse, even beside a local one and under a local
    // orchestrator.
    QTest::newRow("local only, a worker outside")
        << "localOnly" << true << "apple" << QStringList{"apple", "gpt"} << true << outside;
    QTest::newRow("local only, the orchestrator outside")
        << "localOnly" << true << "gpt" << QStringList{"apple"} << true << outside;
    // Same kind of agents as the refused row above, but a policy that allows outside services.
    QTest::newRow("balanced, a worker outside")
        << "balanced" << true << "apple" << QStringList{"gpt"} << true << QString();
    // The policy is still localOnly, but it binds Auto alone: with the engine chosen by hand the
    // hosted worker is accepted.
    QTest::newRow("outside Auto, a worker outside")
        << "localOnly" << false << "apple" << QStringList{"gpt"} << true << QString();
    // No agent is outside here, so the refusal is a different one: Auto has no engine left to run
    // the question.
    QTest::newRow("local only without the local model")
        << "localOnly" << true << "apple" << QStringList{"apple"} << false << noEngine;
}

void AnswerSendTest::refusals()
{
    QFETCH(QString, policy);
    QFETCH(bool, automatic);
    QFETCH(QString, orchestratorEngine);
    QFETCH(QStringList, workerEngines);
    QFETCH(bool, localAvailable);
    QFETCH(QString, refusal);
    AnswerWorld world;
    // Connected in every row, so that a refusal comes from the policy or the local model and not
    // from a missing connection.
    world.connectHosted(AIEngine::gpt);
    if (!localAvailable)
        world.availability.setStatus(ModelAvailability::Status::unavailable);
    world.preferences().set(QStringLiteral("automaticRoutingPolicy"), policy);
    AgentConfig orchestrator = agentOn(QStringLiteral("Chef"), orchestratorEngine);
    orchestrator.orchestrator = true;
    QList<AgentConfig> agents;
    for (const QString &engine : workerEngines) {
        agents.append(agentOn(QStringLiteral("Aide ") + engine, engine));
        orchestrator.workers.append(agents.last().id);
    }
    orchestrator.workers.append(QUuid::createUuid()); // a deleted worker is ignored
    // Done after the loop because the list holds copies: an orchestrator inserted earlier would
    // lack the worker ids added to it since.
    agents.prepend(orchestrator);
    Conversation conversation = conversationOn(QStringLiteral("apple"));
    conversation.automaticEngine = automatic;
    world.writeLibrary({conversation});
    auto store = world.makeStore();
    store->setAgents(agents);
    store->setComputerActions(false);
    store->select(conversation.id);
    store->setSelectedAgentID(orchestrator.id);
    store->setEngine(QStringLiteral("apple"));
    store->waitForSaves();
    const QByteArray before = world.readFile(world.libraryPath());

    AnswerWorld::ask(*store, QStringLiteral("Prépare le voyage"));
    // Accepted rows need no answer. The question is stopped straight away, and the return skips
    // the checks meant for refused ones.
    if (refusal.isEmpty()) {
        QVERIFY(store->runningIDs().contains(conversation.id));
        QVERIFY(store->draft().isEmpty());
        store->stop();
        WAIT_FOR_END(*store, conversation.id);
        QCOMPARE(store->infoMessage(), QStringLiteral("Réponse interrompue."));
        return;
    }
    QCOMPARE(store->errorMessage(), refusal);
    // The question stays in the draft, so that the user can change the agents and send it again
    // without retyping.
    QCOMPARE(store->draft(), QStringLiteral("Prépare le voyage"));
    QVERIFY(store->runningIDs().isEmpty());
    QCOMPARE(AnswerWorld::find(*store, conversation.id)->messages.size(), 0);
    store->waitForSaves();
    // Byte for byte the same file: a refused question leaves no trace in the library.
    QCOMPARE(world.readFile(world.libraryPath()), before);
}

void AnswerSendTest::localOnlyIsCheckedAgainAtDispatch()
{
    AnswerWorld world;
    world.connectHosted(AIEngine::gpt);
    // Both engines have a server here, so the checks at the end can show that neither was asked.
    GptServer gpt;
    LocalModelServer local;
    world.preferences().set(QStringLiteral("automaticRoutingPolicy"), QStringLiteral("localOnly"));
    AgentConfig worker = agentOn(QStringLiteral("Aide"), QStringLiteral("apple"));
    AgentConfig orchestrator = agentOn(QStringLiteral("Chef"), QStringLiteral("apple"));
    orchestrator.orchestrator = true;
    orchestrator.workers = {worker.id};
    Conversation conversation = conversationOn(QStringLiteral("apple"));
    conversation.automaticEngine = true;
    world.writeLibrary({conversation});
    auto store = world.makeStore();
    store->setAgents({orchestrator, worker});
    store->setComputerActions(false);
    store->select(conversation.id);
    store->setSelectedAgentID(orchestrator.id);

    AnswerWorld::ask(*store, QStringLiteral("Prépare le voyage"));
    // Accepted, since both agents are local at this point; the refusal has to come from the second
    // check.
    QVERIFY(store->runningIDs().contains(conversation.id));
    // The worker moves to a hosted engine before the answer task runs.
    worker.engine = QStringLiteral("gpt");
    // No event loop has run since the send, so the answer task meets the changed worker when it
    // starts.
    store->setAgents({orchestrator, worker});
    WAIT_FOR_END(*store, conversation.id);

    const Conversation *answered = AnswerWorld::find(*store, conversation.id);
    // The same text as in refusals(), but recorded as the conversation's failure, because the
    // question had already been accepted. It stays as the one message and the empty answer is
    // removed.
    QCOMPARE(answered->failure, QStringLiteral("Cet orchestrateur utilise un service externe. Modifiez ses agents ou "
                                               "choisissez explicitement un autre mode."));
    QCOMPARE(answered->messages.size(), 1);
    QCOMPARE(gpt.server.requestCount(), 0);
    QVERIFY(local.chats().isEmpty());
}

void AnswerSendTest::engineLostBeforeTheAnswerFails()
{
    HostedWorld at;
    auto &[world, gpt] = at;
    Conversation conversation = conversationOn(QStringLiteral("gpt"));
    auto store = openOn(world, {conversation}, conversation.id);

    AnswerWorld::ask(*store, QStringLiteral("Bonjour"));
    // The connection goes after the question was accepted and before the answer starts, so the
    // failure must come from the answer task and not from the send.
    store->setGptConnected(false);
    WAIT_FOR_END(*store, conversation.id);

    const Conversation *answered = AnswerWorld::find(*store, conversation.id);
    QCOMPARE(answered->failure, QStringLiteral("Connectez GPT dans Connexions."));
    // This conversation is the one shown, so its failure also appears as the store's error;
    // answerWithoutTextFails() covers the case where another is shown.
    QCOMPARE(store->errorMessage(), answered->failure);
    QCOMPARE(answered->messages.size(), 1);
    QVERIFY(!store->infoMessage());
    QCOMPARE(gpt.server.requestCount(), 0);
}

void AnswerSendTest::answerWithoutTextFails()
{
    // A reply with status 200 whose content is empty: the request succeeds, yet the answer must
    // count as failed.
    HostedWorld at(gptAnswer(QString()));
    auto &[world, gpt] = at;
    Conversation conversation = conversationOn(QStringLiteral("gpt"));
    Conversation other = conversationOn(QStringLiteral("gpt"));
    auto store = openOn(world, {conversation, other}, conversation.id);

    AnswerWorld::ask(*store, QStringLiteral("Bonjour"));
    store->select(other.id); // the failure stays with its conversation
    WAIT_FOR_END(*store, conversation.id);

    const Conversation *answered = AnswerWorld::find(*store, conversation.id);
    QCOMPARE(answered->failure, QStringLiteral("Aucune réponse textuelle de GPT."));
    QCOMPARE(answered->messages.size(), 1);
    // `other` is on screen, so the failure must not appear there. The user learns of it through
    // the notification checked below.
    QVERIFY(!store->errorMessage());
    QCOMPARE(recordedNotifications().posted.size(), 1);
    QCOMPARE(recordedNotifications().posted.first().title, QStringLiteral("Demande non terminée"));
    store->waitForSaves();
    QCOMPARE(world.savedConversation(conversation.id)[QStringLiteral("failure")].toString(), answered->failure);
}

void AnswerSendTest::answerOfSpacesIsKept()
{
    // Compare answerWithoutTextFails(): blanks are still text. The answer is kept exactly as
    // received, whereas a question is trimmed before it is sent.
    HostedWorld at(gptAnswer(QStringLiteral("  \n ")));
    auto &[world, gpt] = at;
    Conversation conversation = conversationOn(QStringLiteral("gpt"));
    auto store = openOn(world, {conversation}, conversation.id);

    AnswerWorld::ask(*store, QStringLiteral("Bonjour"));
    WAIT_FOR_END(*store, conversation.id);

    const Conversation *answered = AnswerWorld::find(*store, conversation.id);
    QCOMPARE(answered->failure, std::optional<QString>());
    QCOMPARE(answered->messages.size(), 2);
    QCOMPARE(answered->messages.last().text, QStringLiteral("  \n "));
}

void AnswerSendTest::hostedRefusalsThroughThePipeline_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("failure");
    QTest::newRow("401") << 401 << QStringLiteral("La clé API ou ses droits ne sont pas valides.");
    QTest::newRow("429") << 429 << QStringLiteral("La limite ou le crédit API est atteint.");
    // 401 and 429 have sentences of their own; this one carries the status number inside a general
    // sentence.
    QTest::newRow("500") << 500 << QStringLiteral("GPT n’a pas terminé la demande (500).");
}

// A refused hosted answer: the conversation says why, the empty answer goes,
// and nothing else of the library changes.
void AnswerSendTest::hostedRefusalsThroughThePipeline()
{
    QFETCH(int, status);
    QFETCH(QString, failure);
    AnswerWorld world;
    world.connectHosted(AIEngine::gpt);
    GptServer gpt;
    // The body's own message, "no", appears in none of the expected texts, so the failure shown is
    // derived from the status.
    gpt.server.respond("POST", chatPath, Reply::json(status, QJsonObject{{"error", QJsonObject{{"message", "no"}}}}));
    Conversation conversation = conversationOn(QStringLiteral("gpt"));
    // Earlier messages, so the test can tell removing the empty answer from removing more than
    // that.
    conversation.messages = {ChatMessage(QStringLiteral("user"), QStringLiteral("Avant")),
                             ChatMessage(QStringLiteral("assistant"), QStringLiteral("Réponse d’avant"))};
    const Conversation other = conversationOn(QStringLiteral("gpt"));
    world.writeLibrary({conversation, other});
    auto store = world.makeStore();
    store->setComputerActions(false);
    store->select(conversation.id);

    AnswerWorld::ask(*store, QStringLiteral("Bonjour"));
    WAIT_FOR_END(*store, conversation.id);

    // One request in all: a refused question is not sent a second time, not even after a 429 or a
    // 500.
    QCOMPARE(gpt.server.requestCount(), 1);
    const Conversation *answered = AnswerWorld::find(*store, conversation.id);
    QCOMPARE(answered->failure, std::optional<QString>(failure));
    // The two earlier messages and the new question, which stays although its answer failed.
    QCOMPARE(answered->messages.size(), 3);
    QCOMPARE(answered->messages.at(0), conversation.messages.at(0));
    QCOMPARE(answered->messages.at(1), conversation.messages.at(1));
    QCOMPARE(answered->messages.at(2).text, QStringLiteral("Bonjour"));
    QCOMPARE(AnswerWorld::find(*store, other.id)->messages, other.messages);
    // The write is on a worker, which a loaded machine may leave waiting for long.
    QTRY_COMPARE_WITH_TIMEOUT(world.savedConversation(conversation.id)[QStringLiteral("failure")].toString(), failure,
                              60000);
    store->waitForSaves();
    QCOMPARE(world.savedConversation(conversation.id)[QStringLiteral("messages")].toArray().size(), 3);
}

void AnswerSendTest::stopDuringAHostedAnswer()
{
    HostedWorld at(Reply::stalled());
    auto &[world, gpt] = at;
    Conversation conversation = conversationOn(QStringLiteral("gpt"));
    auto store = openOn(world, {conversation}, conversation.id);

    AnswerWorld::ask(*store, QStringLiteral("Bonjour"));
    // Waits until the request has arrived, so that the stop falls in the middle of the answer and
    // not before it was asked.
    QTRY_COMPARE_WITH_TIMEOUT(gpt.server.requestCount(), 1, 60000);
    store->stopConversation(conversation.id);
    WAIT_FOR_END(*store, conversation.id);

    const Conversation *stopped = AnswerWorld::find(*store, conversation.id);
    QCOMPARE(stopped->messages.size(), 1);
    QCOMPARE(stopped->messages.first().text, QStringLiteral("Bonjour"));
    // A stop is not a failure: the conversation records none, and the store gives a notice instead
    // of an error.
    QCOMPARE(stopped->failure, std::optional<QString>());
    QCOMPARE(store->infoMessage(), std::optional<QString>(QStringLiteral("Réponse interrompue.")));
    QVERIFY(!store->errorMessage());
}

// A chosen engine whose model is picked per request weighs the question as
// Auto does.
void AnswerSendTest::automaticModelOutsideAuto_data()
{
    QTest::addColumn<QStringList>("models");
    QTest::addColumn<QString>("question");
    QTest::addColumn<QString>("expected");
    QTest::newRow("one model") << QStringList{"gpt-5"} << QStringLiteral("Bonjour") << QStringLiteral("gpt-5");
    // This row and the next list the same two models and differ only in the question. The complex
    // one gets the second model listed, so taking the first of the list would not pass both.
    QTest::newRow("simple question") << QStringList{"gpt-5-mini", "gpt-5"} << QStringLiteral("Bonjour")
                                     << QStringLiteral("gpt-5-mini");
    QTest::newRow("complex question") << QStringList{"gpt-5-mini", "gpt-5"}
                                      << QStringLiteral("Décris l’architecture de ce système")
                                      << QStringLiteral("gpt-5");
}

void AnswerSendTest::automaticModelOutsideAuto()
{
    QFETCH(QStringList, models);
    QFETCH(QString, question);
    QFETCH(QString, expected);
    HostedWorld at(gptAnswer(QStringLiteral("Oui.")));
    auto &[world, gpt] = at;
    QJsonArray listed;
    // std::as_const keeps the range-for from detaching the Qt list, which a non-const one could do
    // by being iterated.
    for (const QString &model : std::as_const(models))
        listed.append(QJsonObject{{"id", model}});
    gpt.server.respond("GET", QStringLiteral("/v1/models"), Reply::json(200, QJsonObject{{"data", listed}}));
    Conversation conversation = conversationOn(QStringLiteral("gpt"));
    // The engine is fixed to gpt and only its model is left to be picked, which is the difference
    // from Auto.
    conversation.automaticModels = QMap<QString, bool>{{QStringLiteral("gpt"), true}};
    auto store = openOn(world, {conversation}, conversation.id);
    QVERIFY(store->automaticModel(QStringLiteral("gpt")));

    AnswerWorld::ask(*store, question);
    WAIT_FOR_END(*store, conversation.id);

    const ChatMessage &answer = AnswerWorld::find(*store, conversation.id)->messages.last();
    QCOMPARE(answer.text, QStringLiteral("Oui."));
    QCOMPARE(answer.model, expected);
    // The same sentence in all three rows, even where the list had one model, unlike Auto's
    // explanation, which is built from the question's difficulty.
    QCOMPARE(answer.routingReason, QStringLiteral("Modèle choisi dans le service que vous avez sélectionné."));
}

// Sends the question in a library of 2,500 messages and more: after the
// background fold, while it runs (the memory is read on a worker), with
// the memory off, or from the new conversation shown while the library
// loads (the memory is read once it is in). Auto prefers the local model
// for what fits it; the instructions leave room for the question but not
// for the memory.
void AnswerSendTest::sendWithMemory(bool automatic, WhenSent when, SentWithMemory &outcome)
{
    HostedWorld at(gptAnswer(QStringLiteral("Environ 800 euros.")), true);
    auto &[world, gpt] = at;
    world.preferences().set(QStringLiteral("automaticRoutingPolicy"), QStringLiteral("localFirst"));
    Conversation selected = conversationOn(automatic ? QStringLiteral("apple") : QStringLiteral("gpt"));
    selected.automaticEngine = automatic;
    world.writeLibrary(libraryWithMemories(selected));
    // Declared before the store, so it is destroyed after it. It is handed on only when the store
    // has to start with its library still loading.
    HeldLibraryDecode held;
    const bool loading = when == WhenSent::duringTheLoad;
    auto store = loading ? makeLoadingStore(world, held) : world.makeStore();
    store->setComputerActions(false);
    if (loading) {
        QVERIFY(store->loading());
        // While the library loads the store shows a new conversation of its own. Its id replaces
        // that of the one written to disk, so the lookups below find the conversation that was
        // really asked.
        selected.id = *store->selectedID();
        if (!automatic)
            store->chooseEngine(QStringLiteral("gpt"));
    } else {
        store->select(selected.id);
    }
    // Measured before the global context is set, so it counts the instructions without the filler
    // added next. The lengths are in graphemes, the unit used here against the router's limit.
    const qsizetype used =
        TextUnits::graphemeCount(ProductRules::applying(store->effectiveInstructions(), memoryQuestion)) +
        TextUnits::graphemeCount(memoryQuestion);
    // Fills the instructions until 1,000 graphemes remain. If `used` were 3,000, the filler would
    // be the limit minus 4,000, and instructions, filler and question together the limit minus
    // 1,000.
    store->setGlobalContext(QString(AutomaticModelRouter::localContextLimit - 1000 - used, QLatin1Char('x')));
    if (when == WhenSent::withoutMemory)
        store->setUseMemory(false);
    // Asked during the fold: the fold must not have ended first. A small
    // library folds in less time than the send takes to look, so the fold
    // is held whenever it is expected to run.
    std::optional<PoolHold> pool;
    if (when == WhenSent::duringTheFold || when == WhenSent::withoutMemory)
        pool.emplace();
    // Started after the pool is held, so the fold is pending but cannot finish before the question
    // is sent.
    if (!loading)
        store->foldInBackground();
    if (when == WhenSent::afterTheFold)
        QTRY_VERIFY_WITH_TIMEOUT(!store->isFolding(), 60000);
    else if (!loading)
        QVERIFY(store->isFolding());

    AnswerWorld::ask(*store, memoryQuestion);
    // Released once the question is in; earlier, the fold could have ended before the send looked
    // at it.
    pool.reset();
    // The question shows at once, whenever its memory is read.
    const Conversation *sent = AnswerWorld::find(*store, selected.id);
    QCOMPARE(sent->messages.size(), 2);
    QCOMPARE(sent->messages.first().text, memoryQuestion);
    QCOMPARE(sent->title, memoryQuestion);
    QVERIFY(sent->messages.last().text.isEmpty());
    QVERIFY(store->draft().isEmpty());
    QVERIFY(store->runningIDs().contains(selected.id));
    outcome.settledLater = !sent->messages.last().engine;
    // With no memory to wait for, the engine can be read off the conversation right after the
    // send.
    if (when == WhenSent::withoutMemory) {
        // Sent to the local model: stopped before it is asked.
        outcome.engine = sent->engine.value_or(QString());
        store->stopConversation(selected.id);
        WAIT_FOR_END(*store, selected.id);
        QTRY_VERIFY_WITH_TIMEOUT(!store->isFolding(), 60000);
        return;
    }
    // The composer must not name memories before they have been read.
    if (outcome.settledLater)
        QVERIFY(store->memorySources().isEmpty());
    if (loading) {
        // The answer waits for the library, whose memory it gets.
        QVERIFY(outcome.settledLater);
        QVERIFY(store->loading());
        QCOMPARE(gpt.server.requestsTo(chatPath).size(), 0);
        // From here on the library can come in. The checks just above show that the question was
        // still waiting and that nothing had been sent.
        held.open();
        QTRY_VERIFY_WITH_TIMEOUT(!store->loading(), 60000);
    }
    WAIT_FOR_END(*store, selected.id);
    QTRY_VERIFY_WITH_TIMEOUT(!store->isFolding(), 60000);
    const Conversation *answered = AnswerWorld::find(*store, selected.id);
    QCOMPARE(answered->messages.size(), 2);
    QCOMPARE(answered->messages.last().text, QStringLiteral("Environ 800 euros."));
    QCOMPARE(answered->messages.last().engine, answered->engine);
    QVERIFY(!store->errorMessage());
    outcome.engine = answered->engine.value_or(QString());
    outcome.titles = answered->memoryTitles.value_or(QStringList());
    outcome.composerTitles = store->memorySources();
    const QList<LoopbackHttpServer::RecordedRequest> requests = gpt.server.requestsTo(chatPath);
    // Exactly one: the question goes out once, with its memory, and not a first time without it.
    QCOMPARE(requests.size(), 1);
    outcome.received =
        requests.first().json()[QStringLiteral("messages")].toArray().last()[QStringLiteral("content")].toString();
    store->waitForSaves();
    QCOMPARE(world.savedConversation(selected.id)[QStringLiteral("memoryTitles")].toArray().size(),
             outcome.titles.size());
}

bool AnswerSendTest::sendThenAfterTheFold(bool automatic, WhenSent when, SentWithMemory &sent,
                                          SentWithMemory &after)
{
    sendWithMemory(automatic, when, sent);
    // A failed check returned from the helper alone and left `sent` partly filled, so a second run
    // and a comparison would only add misleading failures.
    if (QTest::currentTestFailed())
        return false;
    // Runs in a world, store and server of its own, so nothing of the first run can reach this
    // one. It gives the reference that the early question is compared with.
    sendWithMemory(automatic, WhenSent::afterTheFold, after);
    return !QTest::currentTestFailed();
}

// Comparing `received` covers the order and the extracts of the memory as well as the question.
// settledLater is left out, since it tells when the memory was read and not what was in it.
void AnswerSendTest::compareMemories(const SentWithMemory &sent, const SentWithMemory &after)
{
    QCOMPARE(sent.titles, after.titles);
    QCOMPARE(sent.composerTitles, after.composerTitles);
    QCOMPARE(sent.received, after.received);
    QCOMPARE(sent.engine, after.engine);
}

void AnswerSendTest::questionSentDuringTheFold_data()
{
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<QString>("engine");
    // Both rows end on gpt for different reasons: here the local model is preferred and the memory
    // makes the question too long for it, while in the next row the engine is fixed.
    QTest::newRow("Auto: the memory takes it off the local model") << true << "gpt";
    QTest::newRow("the hosted engine chosen by hand") << false << "gpt";
}

void AnswerSendTest::questionSentDuringTheFold()
{
    QFETCH(bool, automatic);
    QFETCH(QString, engine);
    SentWithMemory during, after;
    if (!sendThenAfterTheFold(automatic, WhenSent::duringTheFold, during, after))
        return;

    // Read on a worker while the fold ran, and after it too.
    QVERIFY(during.settledLater);
    QVERIFY(after.settledLater);
    // The three conversations holding at least two of the question's words. Trains and Épargne
    // hold one each and are left out. The order is part of the check and is not the library's
    // order.
    const QStringList titles{QStringLiteral("Comptes"), QStringLiteral("Hôtels"), QStringLiteral("Lisbonne en mai")};
    QCOMPARE(after.titles, titles);
    QCOMPARE(after.composerTitles, titles);
    QVERIFY(after.received.contains(QStringLiteral("Conversation : Lisbonne en mai\nExtrait : Notes : budget voyage")));
    QCOMPARE(after.engine, engine);
    compareMemories(during, after);
    if (automatic) {
        // Without its memory the same question stays on this computer.
        SentWithMemory without;
        // The counterpart that gives the gpt result its meaning: with the same instructions and
        // question, only the absence of memory keeps it on the local model.
        sendWithMemory(automatic, WhenSent::withoutMemory, without);
        QCOMPARE(without.engine, QStringLiteral("apple"));
    }
}

void AnswerSendTest::questionSentDuringTheLoad_data()
{
    QTest::addColumn<bool>("automatic");
    QTest::newRow("Auto: the memory takes it off the local model") << true;
    QTest::newRow("the hosted engine chosen by hand") << false;
}

// The memory of the whole library, not of the part in memory while it loads.
void AnswerSendTest::questionSentDuringTheLoad()
{
    QFETCH(bool, automatic);
    SentWithMemory during, after;
    if (!sendThenAfterTheFold(automatic, WhenSent::duringTheLoad, during, after))
        return;
    // compareMemories() shows only that the two runs agree, so the engine is also checked against
    // a fixed value. Under Auto, gpt means that the memory was counted in the choice.
    QCOMPARE(during.engine, QStringLiteral("gpt"));
    compareMemories(during, after);
}

void AnswerSendTest::goneBeforeTheMemoryIsRead_data()
{
    QTest::addColumn<QString>("gone");
    QTest::addColumn<bool>("loading");
    QTest::newRow("answer stopped") << "stopped" << false;
    QTest::newRow("conversation deleted") << "deleted" << false;
    QTest::newRow("store destroyed") << "store" << false;
    // Gone while the memory waits for the library: ended at once.
    QTest::newRow("answer stopped during the load") << "stopped" << true;
    QTest::newRow("store destroyed during the load") << "store" << true;
    QTest::newRow("conversation deleted during the load") << "deleted" << true;
}

void AnswerSendTest::goneBeforeTheMemoryIsRead()
{
    QFETCH(QString, gone);
    QFETCH(bool, loading);
    HostedWorld at(gptAnswer(QStringLiteral("Trop tard.")));
    auto &[world, gpt] = at;
    Conversation selected = conversationOn(QStringLiteral("gpt"));
    // Kept beyond writeLibrary() because its size is needed to check that a single conversation
    // was removed.
    const QList<Conversation> library = libraryWithMemories(selected);
    world.writeLibrary(library);
    HeldLibraryDecode held;
    auto store = loading ? makeLoadingStore(world, held) : world.makeStore();
    store->setComputerActions(false);
    if (loading) {
        QVERIFY(store->loading());
        selected.id = *store->selectedID();
    } else {
        store->select(selected.id);
    }
    // The memory waits for the fold: the fold must not have ended first.
    PoolHold pool;
    if (!loading)
        store->foldInBackground();

    AnswerWorld::ask(*store, memoryQuestion);
    // The answer has no engine yet, so its memory is still unread and whatever goes now goes
    // before that.
    QVERIFY(!AnswerWorld::find(*store, selected.id)->messages.last().engine);
    // A shared pointer, so the task can still be watched after its conversation or the whole store
    // is gone.
    const std::shared_ptr<StoreTask> answer = store->generationTask(selected.id);
    QVERIFY(answer);
    // Released before the answer is ended, so workers may already be busy with it. The result must
    // be the same however far they got.
    pool.release();
    if (gone == QLatin1String("stopped")) {
        store->stop();
        WAIT_FOR_END(*store, selected.id);
        // Ended without the library, still held.
        QCOMPARE(store->loading(), loading);
        const Conversation *stopped = AnswerWorld::find(*store, selected.id);
        QCOMPARE(stopped->messages.size(), 1);
        QCOMPARE(stopped->messages.first().text, memoryQuestion);
        QVERIFY(!stopped->failure);
        QCOMPARE(store->infoMessage(), std::optional<QString>(QStringLiteral("Réponse interrompue.")));
        // Opened before the wait for saves, because in the loading row the library is still held
        // back until this call.
        held.open();
        store->waitForSaves();
        QCOMPARE(world.savedConversation(selected.id)[QStringLiteral("messages")].toArray().size(), 1);
    } else if (gone == QLatin1String("deleted")) {
        store->trashConversation(selected.id);
        // While loading, emptied once the library is in; the answer ends at once.
        QCOMPARE(store->emptyTrash({selected.id}), loading ? 0 : 1);
        QTRY_VERIFY_WITH_TIMEOUT(answer->isFinished(), 15000);
        QCOMPARE(store->loading(), loading);
        if (loading) {
            held.open();
            QTRY_VERIFY_WITH_TIMEOUT(!store->loading(), 60000);
        }
        // Emptied once the library is in and its pending saves are written.
        QTRY_VERIFY_WITH_TIMEOUT(!AnswerWorld::find(*store, selected.id), 60000);
        QVERIFY(store->runningIDs().isEmpty());
        // 256 conversations less one. During the load the deleted conversation is the store's own
        // new one and not part of `library`, so this count would not apply.
        if (!loading)
            QCOMPARE(store->conversations().size(), library.size() - 1);
        held.open();
        store->waitForSaves();
        QVERIFY(world.savedConversation(selected.id).isEmpty());
    } else {
        // Destroys the store with an answer under way. The task must still come to an end, which
        // the pointer held here lets the test see.
        store.reset();
        QTRY_VERIFY_WITH_TIMEOUT(answer->isFinished(), 15000);
    }
    // `store` is null in the rows that destroyed it, and then there is no fold to wait for.
    QTRY_VERIFY_WITH_TIMEOUT(!store || !store->isFolding(), 60000);
    // The workers end, and what they leave to the event loop runs.
    BackgroundPool::shared().waitForDone();
    QCoreApplication::processEvents();
    // Checked last, after the workers and the queued events have run, so that a late request would
    // have had its chance to appear.
    QCOMPARE(gpt.server.requestsTo(chatPath).size(), 0);
}

// A small library whose one earlier answer is long: the memory reads it on a
// worker, not in the send, and the answer gets the same memory once read.
void AnswerSendTest::longMessagesAreRememberedOffTheInterfaceThread()
{
    AnswerWorld world;
    LocalModelServer model;
    model.answer(LocalModelServer::streamed({QStringLiteral("Environ 800 euros.")}));
    Conversation selected = conversationOn(QStringLiteral("apple"));
    selected.automaticEngine = true;
    // 50,000 repetitions of 44 characters make about 2.2 million, in a library of two
    // conversations. The length of the message, and not their number, is what sends the reading to
    // a worker. The matching words come first, where the extract is expected to begin.
    const QString longAnswer = QStringLiteral("Notes : budget voyage Lisbonne. ") +
                               QStringLiteral("Des détails sans rapport, encore et encore. ").repeated(50'000);
    const Conversation earlier = StoreFixture::conversation(
        QStringLiteral("Lisbonne en mai"), {message(QStringLiteral("user"), QStringLiteral("Et le budget ?")),
                                            message(QStringLiteral("assistant"), longAnswer)});
    world.writeLibrary({selected, earlier});
    auto store = world.makeStore();
    store->setComputerActions(false);
    store->select(selected.id);
    // The test relies on memory being on without having set it.
    QVERIFY(store->useMemory());

    std::optional<PoolHold> pool;
    // With the pool held no worker can read the memory. If the send read it itself, the engine and
    // the sources would already be set in the checks that follow.
    pool.emplace();
    AnswerWorld::ask(*store, memoryQuestion);
    // The question shows at once; its memory and engine come from the worker.
    const Conversation *sent = AnswerWorld::find(*store, selected.id);
    QCOMPARE(sent->messages.size(), 2);
    QCOMPARE(sent->messages.first().text, memoryQuestion);
    QVERIFY(!sent->messages.last().engine);
    QVERIFY(store->memorySources().isEmpty());
    QVERIFY(store->runningIDs().contains(selected.id));
    pool.reset();

    WAIT_FOR_END(*store, selected.id);
    const Conversation *answered = AnswerWorld::find(*store, selected.id);
    QCOMPARE(answered->messages.last().text, QStringLiteral("Environ 800 euros."));
    QCOMPARE(answered->messages.last().engine, std::optional<QString>(QStringLiteral("apple")));
    // The same title in both places: recorded on the conversation, and shown by the composer for
    // the selected one.
    QCOMPARE(answered->memoryTitles, std::optional<QStringList>(QStringList{QStringLiteral("Lisbonne en mai")}));
    QCOMPARE(store->memorySources(), QStringList{QStringLiteral("Lisbonne en mai")});
    // The extract opens with the start of the long answer, so its text did reach the local model,
    // inside the last message sent.
    QVERIFY(model.lastMessages().last().second.contains(
        QStringLiteral("Conversation : Lisbonne en mai\nExtrait : Notes : budget voyage Lisbonne.")));
}

// The class is declared in this source file and uses Q_OBJECT, so the generated meta-object code
// is included right after; without it the slots could not be found and the program would not link.
QTEST_MAIN(AnswerSendTest)
#include "AnswerSendTest.moc"
