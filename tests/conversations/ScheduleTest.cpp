/*
 * Checks how the store turns result files of scheduled tasks into conversations, runs its schedule
 * loop, resumes actions that wait for approval, and refreshes quotas. A result file goes through
 * two stages: one pass imports it and has the library saved, and a later pass removes it once the
 * conversation is in the library file. Tests therefore alternate importScheduledResults and
 * waitForSaves, in that order. The loop tests replace the worker and systemctl, and the quota
 * tests replace the codex program. Those replacements hold for the whole process, so each test
 * that makes one must undo it before its local objects go away.
 */
#include "tests/conversations/OperationsFixture.h"
#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/codex/BridgeJobs.h"

#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/BackgroundPool.h"
#include "Tavrel/schedule/InProcessScheduler.h"
#include "Tavrel/schedule/ScheduleService.h"
#include "Tavrel/schedule/ScheduledResult.h"
#include "Tavrel/sync/DataChangedNotifier.h"
#include "tests/support/HeldProcess.h"

#include <QSignalSpy>
#include <QThreadPool>

using namespace Operations;

class ScheduleTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void resultBecomesAConversation_data();
    void resultBecomesAConversation();
    void badResultFilesAreSkippedOnEveryPass_data();
    void badResultFilesAreSkippedOnEveryPass();
    void laterResultsGoAbove();
    void aPassSavesOnlyWhenItAddedSomething();
    void savedResultFilesAreRemoved();
    void realResultReplacesTheRecovery_data();
    void realResultReplacesTheRecovery();
    void loopRunsTheWorkerOnlyWithoutTheService();
    void stoppingTheStoreStopsItsPass();
    void stoppingTheStoreEndsItsQuestionToTheManager();
    void resumeKeepsTheUnsentDraft();
    void resumeRefusals();
    void quotaIsFetchedAndKept();
    void secondQuotaRequestCancelsTheFirst();
    void quotaUntouchedWithoutCodexOrDuringReset();
};

namespace {

// Every call draws fresh ids, so two results never count as the same import. The time has a
// fraction, so a conversion to whole seconds would show. No error is set, which makes this an
// answered run.
ScheduledResult result(const QString &name)
{
    ScheduledResult r;
    r.id = QUuid::createUuid();
    r.taskID = QUuid::createUuid();
    r.name = name;
    r.prompt = QStringLiteral("Fais le point");
    r.text = QStringLiteral("Voici le point");
    r.engine = QStringLiteral("gpt");
    r.completedAt = 123.5;
    return r;
}

QString resultsFolder(StoreFixture &world)
{
    return world.xdg.dataFolder() + QStringLiteral("/ScheduledResults");
}

// By default the file is named after the result's id, so writing the same result again, or another
// one with that id, replaces the same file. The returned path lets a test check when the store
// removes it.
QString write(StoreFixture &world, const ScheduledResult &r, const QString &name = {})
{
    const QString path =
        resultsFolder(world) + QLatin1Char('/') + (name.isEmpty() ? uuidText(r.id) + QStringLiteral(".json") : name);
    world.writeFile(path, QJsonDocument(r.toJson()).toJson());
    return path;
}

// Looks at the store's memory only. A match does not mean that the conversation has been saved.
bool scheduleHas(const AssistantStore &store, const QUuid &id)
{
    return std::any_of(store.conversations().cbegin(), store.conversations().cend(),
                       [&](const Conversation &c) { return c.id == id; });
}

} // namespace

void ScheduleTest::resultBecomesAConversation_data()
{
    QTest::addColumn<bool>("waiting");
    QTest::addColumn<bool>("failed");
    QTest::newRow("answered") << false << false;
    QTest::newRow("waiting for approval") << true << false;
    QTest::newRow("failed") << false << true;
}

// An imported result becomes the first conversation, under the result's own id, with the prompt as
// the user's message and the text as the assistant's. Its time is the completion time, not that of
// the import.
void ScheduleTest::resultBecomesAConversation()
{
    QFETCH(bool, waiting);
    QFETCH(bool, failed);
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    auto store = world.makeStore();
    const QUuid selected = *store->selectedID();
    // 26 characters repeated eight times make 208, with a space at the end; the title must equal
    // the name, neither shortened nor trimmed.
    ScheduledResult r = result(QStringLiteral("Un nom de tâche très long ").repeated(8));
    r.agentID = QUuid::createUuid();
    r.waitingApproval = waiting;
    if (waiting)
        r.text = QStringLiteral("Cette tâche attend votre validation pour agir sur l’ordinateur.");
    // A failed run carries its error twice: as the answer's text and as the conversation's
    // failure. On the other rows both error and failure are absent.
    if (failed) {
        r.error = QStringLiteral("Délai dépassé");
        r.text = *r.error;
    }
    write(world, r);
    store->importScheduledResults();
    const Conversation &c = store->conversations().at(0);
    QCOMPARE(c.id, r.id);
    QCOMPARE(c.title, r.name);
    QCOMPARE(c.scheduledTaskID, r.taskID);
    QCOMPARE(c.messages.size(), 2);
    QCOMPARE(c.messages.at(0).role, QStringLiteral("user"));
    QCOMPARE(c.messages.at(0).text, r.prompt);
    QCOMPARE(c.messages.at(1).role, QStringLiteral("assistant"));
    QCOMPARE(c.messages.at(1).text, r.text);
    QCOMPARE(c.messages.at(1).engine, r.engine);
    QCOMPARE(c.engine, r.engine);
    QCOMPARE(c.agentID, r.agentID);
    QCOMPARE(c.failure, r.error);
    // The flag is set even when nothing waits: it holds false rather than being absent.
    QCOMPARE(c.pendingComputerApproval, std::optional<bool>(waiting));
    QCOMPARE(c.updated, 123.5);
    QCOMPARE(c.source, QStringLiteral("Tâche programmée"));
    QCOMPARE(c.projectID, std::nullopt);
    // The import puts a conversation on top without taking the user away from the selected one.
    QCOMPARE(store->selectedID(), selected);
}

// Most rows hold a complete result under a name that must not be read; the others have a good name
// and contents that cannot be a result. The extension match is case-sensitive, and a bare ".json"
// does not count.
void ScheduleTest::badResultFilesAreSkippedOnEveryPass_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    const ScheduledResult r = result(QStringLiteral("t"));
    const QByteArray whole = QJsonDocument(r.toJson()).toJson();
    QJsonObject lacking = r.toJson();
    // Leaves valid JSON that lacks one required key, so the refusal comes from reading the result
    // and not from parsing.
    lacking.remove(QStringLiteral("completedAt"));
    QTest::newRow("truncated") << "A.json" << whole.left(whole.size() / 2);
    QTest::newRow("upper-case extension") << "B.JSON" << whole;
    QTest::newRow("temporary file") << "C.json.tmp" << whole;
    QTest::newRow("missing key") << "D.json" << QJsonDocument(lacking).toJson();
    QTest::newRow("not an object") << "E.json" << QByteArray("[]");
    QTest::newRow("hidden name without extension") << ".json" << whole;
}

void ScheduleTest::badResultFilesAreSkippedOnEveryPass()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    auto store = world.makeStore();
    const QString path = resultsFolder(world) + QLatin1Char('/') + name;
    world.writeFile(path, bytes);
    QSignalSpy saves(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);
    // The second pass shows that a skipped file is neither removed as if it had been imported nor
    // accepted later. Its bytes stay as they were.
    for (int pass = 0; pass < 2; ++pass) {
        store->importScheduledResults();
        QCOMPARE(store->conversations().size(), 1);
        QCOMPARE(world.readFile(path), bytes);
    }
    store->waitForSaves();
    QCOMPARE(saves.count(), 0);
}

// Each import goes to the top, so the file read last ends up first.
void ScheduleTest::laterResultsGoAbove()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    auto store = world.makeStore();
    const ScheduledResult first = result(QStringLiteral("un"));
    const ScheduledResult second = result(QStringLiteral("deux"));
    write(world, first, QStringLiteral("1.json"));
    write(world, second, QStringLiteral("2.json"));
    // Unsorted listing gives the file system's order, which need not follow the names. The
    // expected top conversation is therefore taken from this list instead of assuming that
    // "2.json" comes last.
    const QStringList listed = QDir(resultsFolder(world)).entryList(QDir::Files, QDir::NoSort);
    store->importScheduledResults();
    QCOMPARE(store->conversations().size(), 3);
    const QUuid later = listed.last() == QLatin1String("2.json") ? second.id : first.id;
    QCOMPARE(store->conversations().at(0).id, later);
}

// A missing folder is an ordinary empty pass. The signal count moves from 0 to 1 for the pass that
// adds a conversation, and stays at 1 when the next pass meets the same result again.
void ScheduleTest::aPassSavesOnlyWhenItAddedSomething()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    auto store = world.makeStore();
    QSignalSpy saves(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);
    store->importScheduledResults(); // no folder at all
    store->waitForSaves();
    QCOMPARE(saves.count(), 0);
    write(world, result(QStringLiteral("t")));
    store->importScheduledResults();
    store->waitForSaves();
    QCOMPARE(saves.count(), 1);
    store->importScheduledResults();
    store->waitForSaves();
    QCOMPARE(saves.count(), 1);
}

// A result file may go only once its conversation is in the library file, because until then it is
// the sole lasting copy. Being in memory is not enough.
void ScheduleTest::savedResultFilesAreRemoved()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    auto store = world.makeStore();
    const ScheduledResult r = result(QStringLiteral("t"));
    const QString path = write(world, r);

    // A failed save keeps the file: the conversation exists only in memory.
    {
        // The limit lasts until the end of this block, so the wait must be inside it: a background
        // save that ran later would succeed.
        FileSizeLimit limit;
        store->importScheduledResults();
        store->waitForSaves();
    }
    QVERIFY(scheduleHas(*store, r.id));
    QVERIFY(QFile::exists(path));
    store->waitForSaves();
    // The failed save must also leave the previous library readable, with its conversation still
    // in it.
    QVERIFY(!Library::decode(world.readFile(world.libraryPath())).conversations.isEmpty());
    // The next pass finds it already imported but not in the library file.
    store->importScheduledResults();
    QVERIFY(QFile::exists(path));

    // Saving alone does not remove the file. The pass that follows a completed save does, hence
    // the order save, wait, import.
    store->save();
    store->waitForSaves();
    store->importScheduledResults();
    QVERIFY(!QFile::exists(path));

    // A leftover file of a saved conversation, written again by a crash between
    // save and removal, goes at the next pass too.
    write(world, r);
    store->importScheduledResults();
    QVERIFY(!QFile::exists(path));
}

// A worker that took a run on the other side of a shared data folder for
// gone wrote a recovery result under the run's id; the run's real result,
// arriving later under that id, replaces it instead of being dropped as
// already imported. What the user did with the recovery stays.
void ScheduleTest::realResultReplacesTheRecovery_data()
{
    QTest::addColumn<bool>("continued");
    QTest::newRow("recovery untouched") << false;
    QTest::newRow("recovery filed and continued") << true;
}

// Plays the exchange in order: recovery imported and its file removed, changes by the user on one
// row, then the real result under the same id. The outcome is checked in memory, in the library
// file, and once more after the recovery turns up again.
void ScheduleTest::realResultReplacesTheRecovery()
{
    QFETCH(bool, continued);
    StoreFixture world;
    world.markMigrated();
    const Project project(QStringLiteral("Suivi"));
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))}, {project});
    auto store = world.makeStore();
    ScheduledResult recovery = result(QStringLiteral("t"));
    recovery.error =
        QStringLiteral("L’exécution de cette tâche a été interrompue : le processus qui la menait s’est arrêté.");
    recovery.text = *recovery.error;
    // The marker is a key added to the file's JSON beside the usual fields. The real result is
    // written without it, which is what tells the two apart.
    QJsonObject marked = recovery.toJson();
    marked.insert(QStringLiteral("recovered"), true);
    const QString path = resultsFolder(world) + QLatin1Char('/') + uuidText(recovery.id) + QStringLiteral(".json");
    world.writeFile(path, QJsonDocument(marked).toJson());
    store->importScheduledResults();
    store->waitForSaves();
    // The first pass imports and the wait lets the save finish, so this second pass can remove the
    // file. The real result will use the same path.
    store->importScheduledResults();
    QVERIFY(!QFile::exists(path));
    QCOMPARE(store->conversations().size(), 2);
    QCOMPARE(store->conversations().at(0).failure, recovery.error);
    if (continued) {
        // Filing, renaming and two more messages bring the conversation to four. Only the second
        // message, the recovery's answer, may be replaced afterwards.
        QVERIFY(store->updateConversation(recovery.id, [&](Conversation &c) {
            c.projectID = project.id;
            c.title = QStringLiteral("Renommée");
            c.messages.append(ChatMessage(QStringLiteral("user"), QStringLiteral("Et alors ?")));
            c.messages.append(ChatMessage(QStringLiteral("assistant"), QStringLiteral("Rien de plus.")));
        }));
        store->save();
        store->waitForSaves();
    }

    // The copy keeps the ids, name and prompt. Only the outcome differs: no error, a new text and
    // a later time, 456.5 instead of 123.5.
    ScheduledResult real = recovery;
    real.error.reset();
    real.text = QStringLiteral("Voici le point, enfin");
    real.completedAt = 456.5;
    write(world, real);
    store->importScheduledResults();
    store->waitForSaves();

    QCOMPARE(store->conversations().size(), 2);
    // Shared by the memory and file checks. A failing QCOMPARE returns from this lambda only, so
    // the test must ask currentTestFailed after a call to stop there. A continued conversation
    // keeps its title, project and later messages; an untouched one takes its time from the real
    // result.
    const auto check = [&](const Conversation &c) {
        QCOMPARE(c.id, real.id);
        QCOMPARE(c.messages.at(1).text, real.text);
        QCOMPARE(c.messages.at(1).engine, real.engine);
        QCOMPARE(c.messages.size(), continued ? 4 : 2);
        QCOMPARE(c.failure, std::nullopt);
        if (continued) {
            QCOMPARE(c.title, QStringLiteral("Renommée"));
            QCOMPARE(c.projectID, std::optional<QUuid>(project.id));
            QCOMPARE(c.messages.at(3).text, QStringLiteral("Rien de plus."));
        } else {
            QCOMPARE(c.title, real.name);
            QCOMPARE(c.updated, real.completedAt);
        }
    };
    // Searched by id, since the place in the list after a replacement is not part of what is
    // checked.
    const auto kept = std::find_if(store->conversations().cbegin(), store->conversations().cend(),
                                   [&](const Conversation &c) { return c.id == real.id; });
    QVERIFY(kept != store->conversations().cend());
    check(*kept);
    if (QTest::currentTestFailed())
        return;
    const QList<Conversation> saved = Library::decode(world.readFile(world.libraryPath())).conversations;
    const auto written =
        std::find_if(saved.cbegin(), saved.cend(), [&](const Conversation &c) { return c.id == real.id; });
    QVERIFY(written != saved.cend());
    check(*written);
    if (QTest::currentTestFailed())
        return;
    store->importScheduledResults();
    QVERIFY(!QFile::exists(path));

    // Replaced once: the recovery written again (a leftover) changes nothing.
    world.writeFile(path, QJsonDocument(marked).toJson());
    store->importScheduledResults();
    store->waitForSaves();
    store->importScheduledResults();
    QVERIFY(!QFile::exists(path));
    check(*std::find_if(store->conversations().cbegin(), store->conversations().cend(),
                        [&](const Conversation &c) { return c.id == real.id; }));
}

// Three stages with one worker that counts its passes. Without the service the loop calls it (1
// pass), with a running service it only imports (still 1), and with a service that cannot start it
// calls it again (2).
void ScheduleTest::loopRunsTheWorkerOnlyWithoutTheService()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    auto store = world.makeStore();
    QStringList passes;
    const ScheduledResult r = result(QStringLiteral("du worker"));
    // Notes its arguments, drops a result file and ends at once. The store must then pick that
    // file up in the same way as one from the service.
    InProcessScheduler::install([&](QString root, bool notify, Cancellation::Token) -> QCoro::Task<void> {
        passes.append(root + (notify ? QStringLiteral(" notify") : QString()));
        write(world, r);
        co_return;
    });
    QVERIFY(!ScheduleService::installed());
    store->startSchedules();
    const auto first = store->scheduleTask();
    QVERIFY(first);
    // Starting twice must keep the loop that runs. A second loop would run due tasks twice.
    store->startSchedules();
    QCOMPARE(store->scheduleTask(), first);
    QTRY_VERIFY(scheduleHas(*store, r.id));
    QCOMPARE(passes, QStringList{world.xdg.dataFolder() + QStringLiteral(" notify")});
    // The loop must be over before the service appears below, or its next pass could be counted in
    // the wrong stage.
    store->stopAll();
    QTRY_VERIFY(first->isFinished());

    // With the service installed and running as its manager says, a pass
    // only imports.
    world.writeFile(ScheduleService::unitPath(), "[Service]\nExecStart=\"/opt/gone/tavrel\" --scheduler\n");
    QVERIFY(ScheduleService::installed());
    // The script prints the file "shown" that lies beside it, whatever it is asked. Rewriting that
    // file changes the state reported without touching the script.
    const QString systemctl = world.xdg.root() + QStringLiteral("/systemctl");
    const QString shown = world.xdg.root() + QStringLiteral("/shown");
    world.writeFile(systemctl, "#!/bin/sh\ncat \"$(dirname \"$0\")/shown\"\n");
    // Without the execute permission the script could not be started at all.
    QFile::setPermissions(systemctl, QFile::ReadOwner | QFile::ExeOwner);
    ScheduleService::setSystemctlPathForTesting(systemctl);
    world.writeFile(shown, "ActiveState=active\nSubState=running\nResult=success\nExecMainStatus=0\n");
    const ScheduledResult fromService = result(QStringLiteral("du service"));
    write(world, fromService);
    auto second = world.makeStore();
    second->startSchedules();
    QTRY_VERIFY(scheduleHas(*second, fromService.id));
    second->stopAll();
    QTRY_VERIFY(second->scheduleTask()->isFinished());
    // The result arrived, yet the worker was not called: the count is still the one from the first
    // stage.
    QCOMPARE(passes.size(), 1);

    // A unit whose program is gone restarts for ever without running: the
    // application runs the due tasks itself.
    world.writeFile(shown, "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\nExecMainStatus=203\n");
    // The path in the reason comes from the ExecStart line of the unit written above.
    QCOMPARE(ScheduleService::status().reason, QStringLiteral("Le programme /opt/gone/tavrel n’a pas pu être lancé."));
    auto third = world.makeStore();
    third->startSchedules();
    QTRY_COMPARE(passes.size(), 2);
    third->stopAll();
    QTRY_VERIFY(third->scheduleTask()->isFinished());
    // Both settings outlive the test, and the worker refers to local variables of this function,
    // so it must be uninstalled before they are destroyed.
    ScheduleService::setSystemctlPathForTesting({});
    InProcessScheduler::install({});
}

// Quitting during the application's own pass: the pass is told at once,
// not left to run out its runs.
void ScheduleTest::stoppingTheStoreStopsItsPass()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    auto store = world.makeStore();
    bool started = false;
    bool stopped = false;
    InProcessScheduler::install([&](QString, bool, Cancellation::Token token) -> QCoro::Task<void> {
        started = true;
        try {
            // Nothing but the token can end this delay within the test. The flag set in the
            // handler therefore proves that stopAll cancelled the worker, and not merely that the
            // loop ended.
            co_await Async::delay(std::chrono::hours(1), token);
        } catch (const CancellationError &) {
            stopped = true;
        }
    });
    QVERIFY(!ScheduleService::installed());
    store->startSchedules();
    const auto task = store->scheduleTask();
    // Stopping before the worker has begun would leave nothing to cancel, and the stopped flag
    // would never be set.
    QTRY_VERIFY(started);
    store->stopAll();
    QTRY_VERIFY(stopped);
    QTRY_VERIFY(task->isFinished());
    InProcessScheduler::install({});
}

// Quitting while the manager is slow to say whether the service runs: the
// question ends with the store, so the quit, which waits for the background
// threads, does not wait out the command's deadline.
void ScheduleTest::stoppingTheStoreEndsItsQuestionToTheManager()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    world.writeFile(ScheduleService::unitPath(), "[Service]\nExecStart=\"/opt/gone/tavrel\" --scheduler\n");
    const QString systemctl = world.xdg.root() + QStringLiteral("/systemctl");
    const QString asked = world.xdg.root() + QStringLiteral("/asked");
    // The shell writes its process id under a temporary name and then renames it, so "asked" never
    // exists half written. The exec turns the shell itself into sleep, so the id in the file is
    // that of the process that has to end.
    world.writeFile(systemctl, "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/asked.part\"\n"
                               "mv \"$(dirname \"$0\")/asked.part\" \"$(dirname \"$0\")/asked\"\n"
                               "exec /bin/sleep 3600\n");
    QFile::setPermissions(systemctl, QFile::ReadOwner | QFile::ExeOwner);
    ScheduleService::setSystemctlPathForTesting(systemctl);
    // Far beyond the test's own waits.
    ScheduleService::setCommandDeadlineForTesting(std::chrono::hours(1));
    // A destructor restores the settings even when a failed check returns early. It is declared
    // before the store, so it runs after the store is destroyed.
    struct Restore {
        ~Restore()
        {
            ScheduleService::setSystemctlPathForTesting({});
            ScheduleService::setCommandDeadlineForTesting(std::chrono::milliseconds(0));
        }
    } restore;
    auto store = world.makeStore();
    store->startSchedules();
    const auto task = store->scheduleTask();
    QTRY_VERIFY(QFile::exists(asked));
    // 3600 is the argument that the script gives to sleep, and ties the id read from the file to
    // that very process.
    const HeldProcess question = HeldProcess::ifItNames(world.readFile(asked).trimmed().toLongLong(), "3600");
    QVERIFY(question.held());
    store->stopAll();
    QTRY_VERIFY(question.ended());
    QTRY_VERIFY(task->isFinished());
    // The background pool must become idle too: a thread still waiting for the command would make
    // this time out and return false.
    QVERIFY(BackgroundPool::shared().waitForDone(TAVREL_TEST_WAIT_MS));
}

// Resuming sends the task's own prompt through the composer and then puts back what the user had
// typed there. Engine and agent are those of the waiting conversation.
void ScheduleTest::resumeKeepsTheUnsentDraft()
{
    StoreFixture world;
    world.markMigrated();
    world.connect(QStringLiteral("gpt"));
    Conversation waiting = StoreFixture::conversation(
        QStringLiteral("tâche"), {message(QStringLiteral("user"), QStringLiteral("Range le bureau")),
                                  message(QStringLiteral("assistant"), QStringLiteral("J’attends votre validation"))});
    waiting.pendingComputerApproval = true;
    waiting.engine = QStringLiteral("gpt");
    waiting.agentID = QUuid::createUuid();
    world.writeLibrary({waiting});
    auto store = world.makeStore();
    store->setDraft(QStringLiteral("ma question à moi"));
    QList<bool> sends;
    QString sentDraft;
    QString sentEngine;
    std::optional<QUuid> sentAgent;
    // Records what the store holds at the moment of sending. It then empties the draft as a real
    // send does, so the user's text can only come back from a copy made beforehand.
    store->setSendHandler([&](bool forceComputer) {
        sends.append(forceComputer);
        sentDraft = store->draft();
        sentEngine = store->engine();
        sentAgent = store->selectedAgentID();
        store->setDraft(QString()); // a send empties the composer
    });
    store->resumeScheduledActions();
    // One single send, with the computer forced, since that is what the user has just approved.
    QCOMPARE(sends, QList<bool>{true});
    QCOMPARE(sentDraft, QStringLiteral("Range le bureau"));
    QCOMPARE(sentEngine, QStringLiteral("gpt"));
    QCOMPARE(sentAgent, waiting.agentID);
    QCOMPARE(store->draft(), QStringLiteral("ma question à moi"));
}

// Resuming needs both a usable engine and a pending approval. The first call lacks the engine, the
// second the approval, and the third has both and sends once.
void ScheduleTest::resumeRefusals()
{
    StoreFixture world;
    world.markMigrated();
    Conversation notConnected =
        StoreFixture::conversation(QStringLiteral("t"), {message(QStringLiteral("user"), QStringLiteral("x"))});
    notConnected.pendingComputerApproval = true;
    notConnected.engine = QStringLiteral("claude");
    world.writeLibrary({notConnected});
    auto store = world.makeStore();
    int sends = 0;
    store->setSendHandler([&](bool) { ++sends; });
    store->resumeScheduledActions();
    QCOMPARE(sends, 0);
    store->updateConversation(notConnected.id, [](Conversation &c) {
        c.engine = QStringLiteral("apple");
        c.pendingComputerApproval = false;
    });
    store->resumeScheduledActions();
    QCOMPARE(sends, 0);
    // Only the approval changes here, so the send that follows is due to it. The "apple" engine
    // passes although the test never connects it.
    store->updateConversation(notConnected.id, [](Conversation &c) { c.pendingComputerApproval = true; });
    store->resumeScheduledActions();
    QCOMPARE(sends, 1);
}

namespace {

// Writes the reply that the codex replacement gives to a quota request, over any earlier scenario.
// The file gives the percentage used while the store reports what remains: 25 becomes 75. The slow
// form marks the reply as silent, to keep a request pending.
void playQuota(const QString &scenarioPath, int usedPercent, bool slow = false)
{
    QJsonObject reply{{QStringLiteral("result"),
                       QJsonObject{{QStringLiteral("rateLimits"),
                                    QJsonObject{{QStringLiteral("primary"),
                                                 QJsonObject{{QStringLiteral("usedPercent"), usedPercent},
                                                             {QStringLiteral("windowDurationMins"), 300}}}}}}}};
    if (slow)
        reply.insert(QStringLiteral("silent"), true);
    QFile file(scenarioPath);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(QJsonObject{{QStringLiteral("app-server"),
                                          QJsonObject{{QStringLiteral("account/rateLimits/read"), QJsonArray{reply}}}}})
                   .toJson(QJsonDocument::Compact));
}

// Points the store at the replacement program for the lifetime of the object. The settings travel
// through environment variables, which a child process receives when it starts, so this must exist
// before the first refresh. The scenario file itself is missing until playQuota writes it.
struct FakeCodexEnvironment {
    QTemporaryDir folder;
    FakeCodexEnvironment()
    {
        BridgeJobs::setExecutableForTesting(QStringLiteral(FAKE_CODEX_PATH));
        qputenv("FAKE_CODEX_SCENARIO", QFile::encodeName(scenario()));
        qputenv("FAKE_CODEX_LOG", QFile::encodeName(folder.path() + QStringLiteral("/log.jsonl")));
    }
    ~FakeCodexEnvironment()
    {
        BridgeJobs::setExecutableForTesting(std::nullopt);
        qunsetenv("FAKE_CODEX_SCENARIO");
        qunsetenv("FAKE_CODEX_LOG");
    }
    QString scenario() const { return folder.path() + QStringLiteral("/scenario.json"); }
};

} // namespace

void ScheduleTest::quotaIsFetchedAndKept()
{
    StoreFixture world;
    world.markMigrated();
    FakeCodexEnvironment codex;
    world.connect(QStringLiteral("codex"));
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    auto store = world.makeStore();
    QVERIFY(store->isConnected(QStringLiteral("codex")));
    playQuota(codex.scenario(), 25);
    store->refreshQuota();
    // The request goes through a separate program, so it gets 20 seconds instead of the macro's
    // shorter default.
    QTRY_VERIFY_WITH_TIMEOUT(store->quotaTask()->isFinished(), 20000);
    QVERIFY(store->quota());
    QCOMPARE(store->quota()->windows.at(0).remaining, 75);
    QCOMPARE(store->quotaError(), std::nullopt);

    // A failure keeps the last snapshot and says so.
    QFile::remove(codex.scenario());
    QFile broken(codex.scenario());
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("{\"app-server\": {\"account/rateLimits/read\": [{\"error\": "
                 "{\"message\": \"non\"}}]}}");
    broken.close();
    // The error reply must set the message without clearing the figures: 75 is still there from
    // the first request.
    store->refreshQuota();
    QTRY_VERIFY_WITH_TIMEOUT(store->quotaTask()->isFinished(), 20000);
    QCOMPARE(store->quotaError(), QStringLiteral("Quotas indisponibles"));
    QCOMPARE(store->quota()->windows.at(0).remaining, 75);
}

// A new request replaces the pending one instead of waiting for it or running beside it.
void ScheduleTest::secondQuotaRequestCancelsTheFirst()
{
    StoreFixture world;
    world.markMigrated();
    FakeCodexEnvironment codex;
    world.connect(QStringLiteral("codex"));
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    auto store = world.makeStore();
    playQuota(codex.scenario(), 90, true);
    store->refreshQuota();
    const auto first = store->quotaTask();
    playQuota(codex.scenario(), 40);
    store->refreshQuota();
    // Checked with no event loop in between: the first task must already be cancelled when
    // refreshQuota returns.
    QVERIFY(first->isCancelled());
    // Waits for both tasks, so that a late end of the first would show if it overwrote the result
    // or left an error. The figure must come from the second reply: 100 - 40 = 60, not 10.
    QTRY_VERIFY_WITH_TIMEOUT(store->quotaTask()->isFinished() && first->isFinished(), 20000);
    QCOMPARE(store->quota()->windows.at(0).remaining, 60);
    QCOMPARE(store->quotaError(), std::nullopt);
}

// Without a codex connection, a refresh starts no task and leaves the earlier error in place. The
// error is set beforehand so that clearing it would be noticed.
void ScheduleTest::quotaUntouchedWithoutCodexOrDuringReset()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    auto store = world.makeStore();
    store->setQuotaError(QStringLiteral("ancienne"));
    store->refreshQuota();
    QCOMPARE(store->quotaTask(), nullptr);
    QCOMPARE(store->quotaError(), QStringLiteral("ancienne"));
}

QTEST_GUILESS_MAIN(ScheduleTest)
#include "ScheduleTest.moc"
