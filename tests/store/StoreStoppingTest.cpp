/*
 * Drives an AssistantStore through the ways its work can be stopped: one conversation, the
 * selected one, the computer runs, everything, a reset, a lost connection and a Codex sign-out.
 * Each test builds its own StoreFixture, marks it migrated, writes the library it needs and only
 * then makes the store, which loads what is on disk. Answers that run until cancelled are started,
 * one stop call is made, and the store's state is checked. Plain checks right after the call cover
 * what must hold at once, while QTRY checks turn the event loop until the cancelled coroutines
 * have unwound.
 */
#include "tests/codex/CodexTestSupport.h"
#include "tests/store/StoreFixture.h"
#include "tests/support/RunningAnswer.h"

#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/sync/DataChangedNotifier.h"

#include <QCoroSignal>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

namespace {

using RunningAnswer::startAnswer;
using RunningAnswer::untilCancelled;

// Runs prepareForReset() to its end from ordinary code and tells whether it succeeded. False means
// either that a BridgeError was thrown, with its message copied to error, or that five seconds
// passed, which leaves error untouched; a test that cares about the reason must compare the text
// too.
bool runReset(AssistantStore &store, QString *error = nullptr)
{
    bool done = false;
    bool failed = false;
    // The lambda captures nothing and takes pointers instead: parameters are copied into the
    // coroutine's frame, while captures would live in the temporary lambda, gone at the end of
    // this statement even though the coroutine may still be suspended.
    [](AssistantStore *s, bool *flag, bool *failure, QString *message) -> QCoro::Task<void> {
        try {
            co_await s->prepareForReset();
        } catch (const BridgeError &e) {
            *failure = true;
            if (message)
                *message = e.message();
        }
        *flag = true;
    }(&store, &done, &failed, error);
    // A suspended coroutine resumes only through the event loop, which this wait keeps turning. A
    // reset that finished without suspending has already set done, so the wait ends at once.
    if (!QTest::qWaitFor([&] { return done; }, 5000))
        return false;
    return !failed;
}

} // namespace

// Qt Test calls the private slots one by one, in the order declared. Their data is all local, so a
// test can be run alone or moved.
class StoreStoppingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void stopConversationEndsTheRunningTask();
    void stopWithoutSelectionDoesNothing();
    void stopComputerActionsStopsOnlyComputerRuns();
    void stopAllMarksRunningConversations();
    void prepareForResetRefusesDuringAnImport();
    void prepareForResetWaitsForEveryTask();
    void reconcileConnectionsStopsDisconnectedEngines();
    void disconnectCodexSignsOutOnce();
};

// Checks that stopping by id clears every trace of a run: the task, the attached bridge, the
// running set and the sleep inhibitor. The checks before the stop prove that the store was busy
// and the inhibitor held, so the later ones cannot pass on a store that never started.
void StoreStoppingTest::stopConversationEndsTheRunningTask()
{
    StoreFixture world;
    world.markMigrated();
    auto store = world.makeStore();
    const QUuid id = *store->selectedID();
    bool cancelled = false;
    auto task = startAnswer(*store, id, false, &cancelled);
    auto job = std::make_shared<BridgeJob>();
    store->attachBridge(id, job);
    QVERIFY(store->busy());
    QVERIFY(world.inhibitor->held());

    store->stopConversation(id);

    // The job must be cancelled before stopConversation() returns, so this check does not wait.
    // The task gets a QTRY because its coroutine needs the event loop to notice the cancellation,
    // and the state below is read only after it has finished.
    QVERIFY(job->isCancelled());
    QTRY_VERIFY(task->isFinished());
    QVERIFY(cancelled);
    QVERIFY(!store->busy());
    QVERIFY(store->runningIDs().isEmpty());
    QVERIFY(!store->generationTask(id));
    QVERIFY(!store->bridge(id));
    QVERIFY(!world.inhibitor->held());
}

// The stop() without an id follows the selection. With none it must leave the running answer
// alone; with the selection restored, the same call ends the same task, which shows that the
// missing selection made the difference.
void StoreStoppingTest::stopWithoutSelectionDoesNothing()
{
    StoreFixture world;
    world.markMigrated();
    auto store = world.makeStore();
    const QUuid id = *store->selectedID();
    bool cancelled = false;
    auto task = startAnswer(*store, id, false, &cancelled);
    store->setSelectedID(std::nullopt);
    store->stop();
    // Turns the event loop briefly, so that a cancellation delivered late would show in the next
    // check.
    QTest::qWait(10);
    QVERIFY(!task->isCancelled());

    store->setSelectedID(id);
    store->stop();
    QTRY_VERIFY(task->isFinished());
}

// Runs two answers side by side, the first started with true as a computer run, the second with
// false. Only the first may end, and the running set must then hold exactly the plain one.
void StoreStoppingTest::stopComputerActionsStopsOnlyComputerRuns()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary(
        {StoreFixture::conversation(QStringLiteral("mac")), StoreFixture::conversation(QStringLiteral("texte"))});
    auto store = world.makeStore();
    const QUuid computerRun = store->conversations().at(0).id;
    const QUuid plain = store->conversations().at(1).id;
    bool computerCancelled = false;
    bool plainCancelled = false;
    auto computerTask = startAnswer(*store, computerRun, true, &computerCancelled);
    auto plainTask = startAnswer(*store, plain, false, &plainCancelled);

    store->stopComputerActions();

    QTRY_VERIFY(computerTask->isFinished());
    QVERIFY(!plainTask->isCancelled());
    QCOMPARE(store->runningIDs(), QSet<QUuid>{plain});
    QVERIFY(store->computerRunningIDs().isEmpty());
    // Ends the remaining answer before the test returns, since it was handed the address of a
    // local flag and would otherwise wait forever.
    store->stopConversation(plain);
    QTRY_VERIFY(plainTask->isFinished());
}

// Covers three states at shutdown: a running answer with some text, a running answer still empty,
// and an idle conversation. Partial text is kept and marked as interrupted, an empty running
// answer is dropped but its conversation marked, and the idle one stays as it was.
void StoreStoppingTest::stopAllMarksRunningConversations()
{
    StoreFixture world;
    world.markMigrated();
    Conversation partial = StoreFixture::conversation(QStringLiteral("partielle"));
    partial.messages = {ChatMessage(QStringLiteral("user"), QStringLiteral("q")),
                        ChatMessage(QStringLiteral("assistant"), QStringLiteral("début de réponse"))};
    Conversation empty = StoreFixture::conversation(QStringLiteral("vide"));
    empty.messages = {ChatMessage(QStringLiteral("user"), QStringLiteral("q"))};
    Conversation idle = StoreFixture::conversation(QStringLiteral("au repos"));
    idle.messages = empty.messages;
    world.writeLibrary({partial, empty, idle});
    auto store = world.makeStore();
    // Empty answers as the pipeline leaves them (a load removes those it
    // finds): the stop removes the running one and leaves the idle one.
    for (const QUuid &id : {empty.id, idle.id}) {
        store->updateConversation(id, [](Conversation &conversation) {
            conversation.messages.append(ChatMessage(QStringLiteral("assistant"), QString()));
        });
    }
    bool a = false, b = false;
    auto first = startAnswer(*store, partial.id, false, &a);
    auto second = startAnswer(*store, empty.id, false, &b);
    auto schedule =
        StoreTask::start([](Cancellation::Token token) -> QCoro::Task<void> { co_await untilCancelled(token); });
    store->setScheduleTask(schedule);
    // Created after the setup, so it counts only the notifications posted from stopAll() on.
    QSignalSpy posted(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);

    store->stopAll();
    // The library is read back from disk below, so the pending saves must be finished first.
    store->waitForSaves();

    QVERIFY(first->isCancelled() && second->isCancelled() && schedule->isCancelled());
    const QString failure = QStringLiteral("Réponse interrompue à la fermeture de l’app.");
    const Library saved = Library::decode(world.readFile(world.libraryPath()));
    QCOMPARE(posted.count(), 1);
    // Message counts by case: the partial conversation keeps its 2; the empty one had its question
    // plus an empty answer and falls from 2 to 1; the idle one had the same 2 and keeps both, with
    // no failure set.
    QCOMPARE(saved.conversations.at(0).messages.size(), 2);
    QCOMPARE(saved.conversations.at(0).messages.at(1).text, QStringLiteral("début de réponse"));
    QCOMPARE(saved.conversations.at(0).failure, std::optional<QString>(failure));
    QCOMPARE(saved.conversations.at(1).messages.size(), 1);
    QCOMPARE(saved.conversations.at(1).failure, std::optional<QString>(failure));
    QCOMPARE(saved.conversations.at(2).messages.size(), 2);
    QVERIFY(!saved.conversations.at(2).failure);
    QTRY_VERIFY(first->isFinished() && second->isFinished() && schedule->isFinished());
}

// Imports nest: after two begins and one end, one is still open and a reset is refused. The
// refusal must leave resetting() false, so that the reset can succeed once the second import ends.
// After that success resetting() stays true.
void StoreStoppingTest::prepareForResetRefusesDuringAnImport()
{
    StoreFixture world;
    world.markMigrated();
    auto store = world.makeStore();
    store->beginImport();
    store->beginImport();
    store->endImport();
    QVERIFY(store->importing()); // one import still runs
    QString error;
    QVERIFY(!runReset(*store, &error));
    QCOMPARE(error, QStringLiteral("Terminez l’opération en cours avant de réinitialiser Tavrel."));
    QVERIFY(!store->resetting());
    store->endImport();
    QVERIFY(!store->importing());
    QVERIFY(runReset(*store));
    QVERIFY(store->resetting());
    QVERIFY(runReset(*store)); // a second call returns at once
}

// A reset must cancel and outlast the answer, the schedule task and the quota task. No library is
// written beforehand, so a library file found at the end could only come from a save by the store.
void StoreStoppingTest::prepareForResetWaitsForEveryTask()
{
    StoreFixture world;
    world.markMigrated();
    auto store = world.makeStore();
    const QUuid id = *store->selectedID();
    bool cancelled = false;
    auto answer = startAnswer(*store, id, false, &cancelled);
    auto forever = [](Cancellation::Token token) -> QCoro::Task<void> { co_await untilCancelled(token); };
    auto schedule = StoreTask::start(forever);
    auto quota = StoreTask::start(forever);
    store->setScheduleTask(schedule);
    store->setQuotaTask(quota);
    QSignalSpy resetting(store.get(), &AssistantStore::resettingChanged);

    QVERIFY(runReset(*store));

    QCOMPARE(resetting.count(), 1);
    // Plain QVERIFY on purpose: prepareForReset() has to await the tasks itself, so they must be
    // finished by the time it returns.
    QVERIFY(answer->isFinished() && schedule->isFinished() && quota->isFinished());
    QVERIFY(cancelled);
    QVERIFY(!store->scheduleTask());
    QVERIFY(!store->quotaTask());
    // The answer's clean-up saved nothing: the store is resetting.
    QVERIFY(!QFile::exists(world.libraryPath()));
}

// Ties each running answer to its conversation's engine: losing a connection stops that engine's
// answers and no others, and a conversation without an engine is never touched. The composer's
// engine moves to one still connected, but the stored conversation keeps its own.
void StoreStoppingTest::reconcileConnectionsStopsDisconnectedEngines()
{
    StoreFixture world;
    world.markMigrated();
    // Takes the fallback to "apple" out of play, the one disconnectCodexSignsOutOnce() ends on.
    // The choice is then gemini, and later nothing at all.
    world.availability.setStatus(ModelAvailability::Status::unavailable);
    world.connect(QStringLiteral("claude"));
    world.connect(QStringLiteral("gemini"));
    Conversation claude = StoreFixture::conversation(QStringLiteral("claude"));
    claude.engine = QStringLiteral("claude");
    Conversation gemini = StoreFixture::conversation(QStringLiteral("gemini"));
    gemini.engine = QStringLiteral("gemini");
    Conversation unknownEngine = StoreFixture::conversation(QStringLiteral("sans moteur"));
    world.writeLibrary({claude, gemini, unknownEngine});
    auto store = world.makeStore();
    QCOMPARE(store->engine(), QStringLiteral("claude"));
    // Gives the agent and the quota a value, so that the checks below can see the engine change
    // clear them.
    store->setSelectedAgentID(QUuid::createUuid());
    store->setQuota(QuotaSnapshot());
    bool a = false, b = false, c = false;
    auto claudeTask = startAnswer(*store, claude.id, false, &a);
    auto geminiTask = startAnswer(*store, gemini.id, false, &b);
    auto noEngineTask = startAnswer(*store, unknownEngine.id, false, &c);
    QSignalSpy changed(store.get(), &AssistantStore::changed);

    // Claude goes away.
    world.preferences().set(QStringLiteral("claudeConnected"), false);
    // The preference was changed behind the store's back; this call makes it compare its state
    // with the preferences again.
    store->reconcileConnections();

    QTRY_VERIFY(claudeTask->isFinished());
    QVERIFY(!geminiTask->isCancelled());
    QVERIFY(!noEngineTask->isCancelled());
    QCOMPARE(store->engine(), QStringLiteral("gemini"));
    QVERIFY(!store->selectedAgentID());
    QVERIFY(!store->quota());
    QVERIFY(changed.count() >= 1);
    QCOMPARE(store->conversations().at(0).engine, std::optional<QString>(QStringLiteral("claude")));

    // Nothing usable: the composer's engine stays.
    world.preferences().set(QStringLiteral("geminiConnected"), false);
    store->reconcileConnections();
    QTRY_VERIFY(geminiTask->isFinished());
    QCOMPARE(store->engine(), QStringLiteral("gemini"));
    store->stopConversation(unknownEngine.id);
    QTRY_VERIFY(noEngineTask->isFinished());
}

// Signing out has an immediate part and a slow one. Connection, preference, engine and bridge job
// must change before disconnectCodex() returns, while codexDisconnecting() stays true until the
// logout ends, and a reset is refused meanwhile.
void StoreStoppingTest::disconnectCodexSignsOutOnce()
{
    StoreFixture world;
    world.markMigrated();
    world.connect(QStringLiteral("codex"));
    Conversation codex = StoreFixture::conversation(QStringLiteral("codex"));
    codex.engine = QStringLiteral("codex");
    world.writeLibrary({codex});
    // The sign-out's "logout" waits for the gate, so the checks below see it
    // running however slowly this thread gets to them.
    FakeCodex codexProgram;
    const QString gate = world.xdg.dataFolder() + QStringLiteral("/logout-gate");
    codexProgram.play(QJsonObject{{QStringLiteral("logout"),
                                   QJsonObject{{QStringLiteral("holdUntil"), gate}}}});
    auto store = world.makeStore();
    QVERIFY(store->codexConnected());
    QCOMPARE(store->engine(), QStringLiteral("codex"));
    bool cancelled = false;
    auto answer = startAnswer(*store, codex.id, false, &cancelled);
    auto job = std::make_shared<BridgeJob>();
    store->attachBridge(codex.id, job);

    store->disconnectCodex();
    QVERIFY(store->codexDisconnecting());
    store->disconnectCodex(); // ignored while the first runs
    QVERIFY(!store->codexConnected());
    QVERIFY(job->isCancelled());
    QCOMPARE(store->engine(), QStringLiteral("apple"));
    QCOMPARE(world.preferences().boolean(QStringLiteral("codexConnected")), std::optional<bool>(false));
    QString error;
    QVERIFY(!runReset(*store, &error)); // refused while signing out
    QVERIFY(store->codexDisconnecting());

    // Creating the file opens the gate; until here the logout could not finish, so the checks
    // above cannot race with it.
    world.writeFile(gate, QByteArray());
    QTRY_VERIFY(!store->codexDisconnecting());
    QVERIFY(!QFile::exists(ZefraCodexSession::directory() + QStringLiteral("/auth.json")));
    QVERIFY(!store->errorMessage());
    QTRY_VERIFY(answer->isFinished());

    // Again, with no sign-in file left: no error either.
    store->disconnectCodex();
    // The gate file still exists, so nothing holds up this second round.
    QTRY_VERIFY(!store->codexDisconnecting());
    QVERIFY(!store->errorMessage());
}

// A QCoreApplication is enough: the coroutines need an event loop but no window. The moc file is
// included below because the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(StoreStoppingTest)
#include "StoreStoppingTest.moc"
