/*
 * Runs passes of the scheduler worker against a temporary data folder and checks what they leave
 * behind: the stored task states, the result files, the chats sent and the notifications posted.
 * init() installs in-process replacements for the keychain, the notifications and the local model,
 * and cleanup() withdraws them before they are destroyed. A typical test stores tasks, runs a pass
 * to its end, then reads the records back from disk. The run ID ties these together: the claim
 * writes it to the task, the result file is named after it and the notification carries it. The
 * later tests cover worker processes that are gone and a task file locked by someone else.
 */
#include "tests/support/LocalModelServer.h"
#include "tests/support/TempXdg.h"

#include "Tavrel/answer/ScheduledRunReport.h"
#include "Tavrel/library/AgentConfig.h"
#include "Tavrel/host/CoreStartup.h"
#include "Tavrel/library/Library.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/FileLock.h"
#include "Tavrel/platform/LocalModelAvailability.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/ProcessIdentity.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/services/TavrelWakeLock.h"

#include <QSignalSpy>
#include "Tavrel/platform/RecordingNotifications.h"
#include "Tavrel/schedule/InProcessScheduler.h"
#include "Tavrel/schedule/ScheduleRepository.h"
#include "Tavrel/schedule/SchedulerWorker.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTest>

// One pass of the worker in this process, as the application runs it, on a
// real task file and library, with the loopback server as the local model.
class SchedulerPassTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void runsEachDueTaskOnItsPath();
    void notifications_data();
    void notifications();
    void taskDeletedDuringItsRunKeepsItsResult();
    void applicationsPassRecoversAStaleRun();
    void runOfAGoneWorkerIsRecoveredAtOnce_data();
    void runOfAGoneWorkerIsRecoveredAtOnce();
    void recoveryLeavesTheRunsOwnResult();
    void claimRecordsTheClaimingProcess();
    void orchestratorRunsItsWorkers();
    void passWithNothingDueTouchesNothing_data();
    void passWithNothingDueTouchesNothing();
    void runEndWaitsForABusyTaskFile();
    void resumedRunEndWaitsForABusyTaskFile();
    void smallLocalServerSaysItsSize();

private:
    QString root() const { return m_xdg->dataFolder(); }
    std::optional<ScheduledResult> resultOf(const ScheduledTask &claimed) const;
    ScheduledTask stored(const QUuid &id) const;
    void store(const QList<ScheduledTask> &tasks);
    void runPass(bool notify = true);

    // The shared registries receive plain pointers to m_availability and m_notifications, so these
    // members own objects that other code refers to. cleanup() has to clear the registries before
    // it resets the members.
    std::unique_ptr<TempXdg> m_xdg;
    std::unique_ptr<LocalModelServer> m_model;
    std::unique_ptr<LocalModelAvailability> m_availability;
    std::unique_ptr<RecordingNotifications> m_notifications;
};

namespace {

// Built once and returned by reference, so the agent's ID is the same in the library that init()
// writes and in the tasks that refer to it.
const AgentConfig &translator()
{
    static const AgentConfig agent = [] {
        AgentConfig value(QStringLiteral("Traducteur"));
        value.instructions = QStringLiteral("Réponds en anglais.");
        return value;
    }();
    return agent;
}

// An orchestrator deliberately left without workers, for the run that must fail because there is
// no one to hand work to. The test of a full orchestration builds its own pair of agents.
const AgentConfig &conductor()
{
    static const AgentConfig agent = [] {
        AgentConfig value(QStringLiteral("Chef"));
        value.orchestrator = true;
        return value;
    }();
    return agent;
}

// Makes a task that fell due a minute ago. Being daily, it moves to a future date when claimed, so
// one pass runs it once. Tests that want it skipped change nextRun, enabled or lastState
// afterwards.
ScheduledTask due(const QString &name, const QString &engine = QStringLiteral("apple"))
{
    ScheduledTask task(name, QStringLiteral("Question ") + name);
    task.engine = engine;
    task.model = engine == QLatin1String("apple") ? QStringLiteral("apple") : QStringLiteral("chat-latest");
    task.recurrence = QStringLiteral("daily");
    task.nextRun = RecordDate::now() - 60;
    return task;
}

// Runs a pass and says when it ended, so that the test acts while it runs.
QCoro::Task<void> passInto(QString root, bool *ended)
{
    co_await SchedulerWorker::once(std::move(root), false);
    *ended = true;
}

} // namespace

void SchedulerPassTest::init()
{
    // The temporary folder comes first because root() is taken from it, and the model server
    // precedes the availability object, which needs the server's address.
    m_xdg = std::make_unique<TempXdg>();
    m_model = std::make_unique<LocalModelServer>();
    // Large enough for the ordinary tests' instructions, question and answer. The test of a small
    // server lowers it before its pass.
    m_model->contextSize = 8192;
    m_availability = std::make_unique<LocalModelAvailability>(m_model->server.baseUrl());
    ModelAvailability::setSystemForTesting(m_availability.get());
    // Starts without any key, which is what makes a task on a hosted engine fail unless the test
    // saves one.
    Keychain::setShared(std::make_shared<MemoryKeychain>());
    m_notifications = std::make_unique<RecordingNotifications>();
    DesktopNotifications::setShared(m_notifications.get());
    // These two texts reappear, in this order and on separate lines, at the start of the system
    // messages that the tests compare with "Base\nContexte\n".
    Preferences::standard().update({{QStringLiteral("instructions"), QStringLiteral("Base")},
                                    {QStringLiteral("globalContext"), QStringLiteral("Contexte")}});
    Library library;
    library.agents = QList<AgentConfig>{translator(), conductor()};
    QDir().mkpath(root());
    QFile file(root() + QStringLiteral("/library.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file is flushed and closed when it goes out of scope at the end of init(), before the
    // test body starts a pass that reads it.
    file.write(library.encode());
}

// Undoes init() in reverse: the shared pointers are cleared while their objects still exist, and
// the temporary folder goes last, after everything that might use it.
void SchedulerPassTest::cleanup()
{
    DesktopNotifications::setShared(nullptr);
    m_notifications.reset();
    Keychain::setShared(nullptr);
    ModelAvailability::setSystemForTesting(nullptr);
    m_availability.reset();
    m_model.reset();
    m_xdg.reset();
}

// Replaces the whole list through the repository's own update, so the file holds exactly the given
// tasks in the given order. Tests with several runs rely on that order for the queued answers and
// the notifications.
void SchedulerPassTest::store(const QList<ScheduledTask> &tasks)
{
    ScheduleRepository::update(root(), [&](QList<ScheduledTask> &stored) { stored = tasks; });
}

void SchedulerPassTest::runPass(bool notify)
{
    // Blocks until the pass is over, so whatever follows sees its final records. Tests that must
    // act during a pass use passInto() or a signal from the model server instead.
    Async::waitFor(SchedulerWorker::once(root(), notify));
}

// Looks up the run ID in the stored task, not in the argument, so a test may pass the copy it made
// before the claim. It gives nothing when no result file exists for that run, and it cannot serve
// once the task has been removed from the file.
std::optional<ScheduledResult> SchedulerPassTest::resultOf(const ScheduledTask &task) const
{
    const ScheduledTask now = stored(task.id);
    const QUuid run = now.runID.value_or(QUuid());
    QFile file(ScheduleRepository::resultsFolder(root()) + QLatin1Char('/') + RecordJson::uuidText(run) +
               QStringLiteral(".json"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return ScheduledResult::fromJson(QJsonDocument::fromJson(file.readAll()).object());
}

ScheduledTask SchedulerPassTest::stored(const QUuid &id) const
{
    for (const ScheduledTask &task : ScheduleRepository::load(root()))
        if (task.id == id)
            return task;
    // An unknown ID gives a blank record instead of an error; a test that expects a task to be
    // gone should look at the loaded list itself.
    return ScheduledTask(BlankRecord());
}

// A local model server started with "-c 2048": Tavrel's instructions, as
// such a server counts them (1,131 tokens), and the answer's room leave no
// room for a task's question. The run says the size to restart the server
// with, as the window does.
void SchedulerPassTest::smallLocalServerSaysItsSize()
{
    m_model->contextSize = 2048;
    // Makes the server report a fixed size for the system message: 1123 for its text plus 8 for
    // the framing gives the 1131 tokens named above, whatever the server's usual way of counting.
    m_model->counter = [](const QString &text) -> std::optional<qint64> {
        if (text.startsWith(QStringLiteral("Base\nContexte\n")))
            return 1131 - 8; // the system message's framing is added
        return std::nullopt;
    };
    const ScheduledTask plain = due(QStringLiteral("Plain"));
    store({plain});

    runPass();

    const QString restart = QStringLiteral("Le contexte du serveur de modèle local (2048 jetons) est trop petit pour "
                                           "les instructions de Tavrel. Redémarrez-le avec -c 4096.");
    const std::optional<ScheduledResult> result = resultOf(plain);
    QVERIFY(result);
    QCOMPARE(result->error, std::optional<QString>(restart));
    QCOMPARE(stored(plain.id).lastState, std::optional<QString>(QStringLiteral("failed")));
    // The run has to be refused from the token count alone, before a chat is sent; a request here
    // would mean that the question went to a server with no room for it.
    QVERIFY(m_model->chats().isEmpty());
}

// Puts one task on each path through a pass and checks the traces side by side: stored state,
// result, chat and notification. A failure in one task must not keep the tasks after it from
// running.
void SchedulerPassTest::runsEachDueTaskOnItsPath()
{
    ScheduledTask plain = due(QStringLiteral("Plain"));
    ScheduledTask withAgent = due(QStringLiteral("Agent"));
    withAgent.agentID = translator().id;
    ScheduledTask orchestrated = due(QStringLiteral("Orchestre"));
    orchestrated.agentID = conductor().id;
    ScheduledTask agentGone = due(QStringLiteral("Orphelin"));
    // A fresh ID that matches no agent in the library. The task still runs, with the base
    // instructions alone, and its result keeps the ID that the task carried.
    agentGone.agentID = QUuid::createUuid();
    ScheduledTask acting = due(QStringLiteral("Ranger"), QStringLiteral("gpt"));
    acting.actions = true;
    ScheduledTask noKey = due(QStringLiteral("Sans clé"), QStringLiteral("gpt"));
    ScheduledTask later = due(QStringLiteral("Plus tard"));
    later.nextRun = RecordDate::now() + 3600;
    store({plain, withAgent, orchestrated, agentGone, acting, noKey, later});
    // Three answers for six due tasks, used in file order by Plain, Agent and Orphelin. The other
    // three end before a chat, so if one of them did send a request it would take an answer meant
    // for a later task. The first answer comes in two pieces to show that they are joined.
    m_model->answer(LocalModelServer::streamed({QStringLiteral("Réponse "), QStringLiteral("simple")}));
    m_model->answer(LocalModelServer::streamed({QStringLiteral("Answer")}));
    m_model->answer(LocalModelServer::streamed({QStringLiteral("Sans agent")}));

    runPass();

    struct Expected {
        const ScheduledTask *task;
        QString state, text;
        bool failed;
    };
    // In the same order as the stored tasks, because the notifications are matched with these
    // entries by index further down.
    const QList<Expected> expected{
        {&plain, "finished", "Réponse simple", false},
        {&withAgent, "finished", "Answer", false},
        {&orchestrated, "failed", "Choisissez au moins un agent pour cet orchestrateur.", true},
        {&agentGone, "finished", "Sans agent", false},
        {&acting, "approval", "Cette tâche attend votre validation pour agir sur l’ordinateur.", false},
        {&noKey, "failed", "Le moteur de cette tâche n’est pas connecté ou autorisé.", true},
    };
    for (const Expected &entry : expected) {
        const ScheduledTask after = stored(entry.task->id);
        QCOMPARE(after.lastState, std::optional<QString>(entry.state));
        const std::optional<ScheduledResult> result = resultOf(*entry.task);
        QVERIFY2(result, qPrintable(entry.task->name));
        QCOMPARE(result->text, entry.text);
        // A failed run carries its message twice, as the error and as the text, while a run that
        // waits for approval has a text but no error.
        QCOMPARE(result->error, entry.failed ? std::optional<QString>(entry.text) : std::nullopt);
        QCOMPARE(result->taskID, entry.task->id);
        QCOMPARE(result->waitingApproval, entry.task->actions);
        QCOMPARE(result->agentID, entry.task->agentID);
        // The date moves on when the task is claimed, so failed and waiting runs are rescheduled
        // just like finished ones.
        QVERIFY(after.nextRun > RecordDate::now());
    }
    // A task that is not due must not be claimed at all, so it has no state after the pass.
    QVERIFY(!stored(later.id).lastState);

    // Three chats, in file order: the agent's text only where the agent exists.
    const QList<LoopbackHttpServer::RecordedRequest> chats = m_model->chats();
    QCOMPARE(chats.size(), 3);
    // Reads the first message of a chat, which holds the system text.
    const auto system = [&](int index) {
        return chats[index].json()[QStringLiteral("messages")][0][QStringLiteral("content")].toString();
    };
    QVERIFY2(system(0).startsWith(QStringLiteral("Base\nContexte\n")), qPrintable(system(0)));
    QVERIFY2(system(1).startsWith(QStringLiteral("Base\nContexte\nRéponds en anglais.")), qPrintable(system(1)));
    QVERIFY(!system(2).contains(QStringLiteral("Réponds en anglais.")));
    QVERIFY2(system(2).startsWith(QStringLiteral("Base\nContexte\n")), qPrintable(system(2)));

    // One notification per run, named by the run.
    QCOMPARE(m_notifications->posted.size(), 6);
    for (int i = 0; i < 6; ++i) {
        const DesktopNotifications::Notification &shown = m_notifications->posted[i];
        const ScheduledTask after = stored(expected[i].task->id);
        QCOMPARE(shown.identifier, RecordJson::uuidText(*after.runID));
        QCOMPARE(shown.userInfo.value(QStringLiteral("conversationID")).toString(), shown.identifier);
        QCOMPARE(shown.body, expected[i].task->name);
        // The body names the task and leaves out the answer, even when no privacy lock is set.
        QVERIFY(!shown.body.contains(QStringLiteral("Réponse")));
    }
    // One sample of each kind of ending, by position in the expected list: 0 finished, 2 failed
    // and 4 waiting for approval.
    QCOMPARE(m_notifications->posted[0].title, QStringLiteral("Réponse prête"));
    QCOMPARE(m_notifications->posted[2].title, QStringLiteral("Demande non terminée"));
    QCOMPARE(m_notifications->posted[4].title, QStringLiteral("Validation nécessaire"));
}

// Three settings meet here. A missing preference counts as on, a pass started without notify stays
// silent even with the preference on, and the privacy lock replaces the body instead of
// suppressing the notification.
void SchedulerPassTest::notifications_data()
{
    QTest::addColumn<QJsonValue>("enabled");
    QTest::addColumn<bool>("privacyLock");
    QTest::addColumn<bool>("notify");
    QTest::addColumn<QString>("body");

    QTest::newRow("preference absent") << QJsonValue() << false << true << "Ranger";
    QTest::newRow("preference on") << QJsonValue(true) << false << true << "Ranger";
    QTest::newRow("preference off") << QJsonValue(false) << false << true << QString();
    QTest::newRow("one-shot pass") << QJsonValue(true) << false << false << QString();
    QTest::newRow("privacy lock") << QJsonValue() << true << true << "Ouvrez Tavrel pour consulter la réponse.";
}

void SchedulerPassTest::notifications()
{
    QFETCH(QJsonValue, enabled);
    QFETCH(bool, privacyLock);
    QFETCH(bool, notify);
    QFETCH(QString, body);
    // Sets the preference only for rows with a real boolean, so the first row tests a key that is
    // truly absent and not one stored as null.
    if (enabled.isBool())
        Preferences::standard().set(QStringLiteral("notifications"), enabled);
    Preferences::standard().set(QStringLiteral("privacyLockEnabled"), privacyLock);
    // A task with actions stops at the approval step, so it produces a notification without
    // needing an answer from the model server.
    ScheduledTask acting = due(QStringLiteral("Ranger"));
    acting.actions = true;
    store({acting});

    runPass(notify);

    // Checked in every row: silence must come from the notification settings and not from a run
    // that never took place.
    QCOMPARE(stored(acting.id).lastState, std::optional<QString>("approval"));
    QCOMPARE(m_notifications->posted.size(), body.isEmpty() ? 0 : 1);
    if (!body.isEmpty()) {
        QCOMPARE(m_notifications->posted.first().body, body);
        QCOMPARE(m_notifications->posted.first().title, QStringLiteral("Validation nécessaire"));
    }
}

void SchedulerPassTest::taskDeletedDuringItsRunKeepsItsResult()
{
    ScheduledTask slow = due(QStringLiteral("Lent"));
    ScheduledTask other = due(QStringLiteral("Autre"));
    other.nextRun = RecordDate::now() + 3600;
    store({slow, other});
    LoopbackHttpServer::Reply reply = LocalModelServer::streamed({QStringLiteral("Enfin")});
    // Keeps the answer back for a second and a half, so the removal below happens while the run is
    // still waiting for it.
    reply.delayMs = 1500;
    m_model->answer(reply);
    // Removed while its answer is still on the way.
    connect(&m_model->server, &LoopbackHttpServer::requestReceived, this,
            [this, id = slow.id](const LoopbackHttpServer::RecordedRequest &request) {
                // Limited to the chat request because by then the task has been claimed and its
                // run is under way. Removing it on an earlier request could take the task away
                // before it has a run to test.
                if (request.path == LocalModelServer::chatPath)
                    ScheduleRepository::update(root(), [id](QList<ScheduledTask> &tasks) {
                        tasks.removeIf([id](const ScheduledTask &task) { return task.id == id; });
                    });
            });

    runPass();

    const QList<ScheduledTask> left = ScheduleRepository::load(root());
    QCOMPARE(left.size(), 1);
    // The end of the run must neither bring the deleted task back nor write its state to the one
    // that remains.
    QVERIFY(!left.first().lastState);
    const QStringList results = QDir(ScheduleRepository::resultsFolder(root())).entryList(QDir::Files);
    QCOMPARE(results.size(), 1);
    QCOMPARE(m_notifications->posted.size(), 1);
    // The run ID vanished from the task file along with the task, so the result is matched through
    // the notification's identifier instead of resultOf().
    QCOMPARE(results.first(), m_notifications->posted.first().identifier + QStringLiteral(".json"));
}

// Neither task records a worker process, so age alone decides: 31 minutes counts as stale and one
// minute does not. The stale task is also due, so the same pass claims it again and it ends
// waiting for approval; the recent one is left as it was.
void SchedulerPassTest::applicationsPassRecoversAStaleRun()
{
    CoreStartup::install();
    ScheduledTask cut = due(QStringLiteral("Coupée"));
    cut.actions = true;
    cut.lastState = QStringLiteral("running");
    cut.lastRun = RecordDate::now() - 31 * 60;
    ScheduledTask recent = due(QStringLiteral("En cours"));
    recent.lastState = QStringLiteral("running");
    recent.lastRun = RecordDate::now() - 60;
    store({cut, recent});

    Async::waitFor(InProcessScheduler::once(root(), false));

    QCOMPARE(stored(cut.id).lastState, std::optional<QString>("approval"));
    QCOMPARE(stored(recent.id).lastState, std::optional<QString>("running"));
    QCOMPARE(stored(recent.id).lastRun, recent.lastRun);
    InProcessScheduler::install({});
}

// A run left "running" by a process that no longer exists is recovered at
// the next pass, with a failed result and its notification; a run whose
// process still runs, or claimed by an earlier build (no process recorded),
// waits for the stale delay as before.
void SchedulerPassTest::runOfAGoneWorkerIsRecoveredAtOnce_data()
{
    QTest::addColumn<QString>("worker");
    QTest::addColumn<bool>("recovered");
    QTest::newRow("process gone") << "gone" << true;
    // The process ID is that of this test, but the start time is off by one. Both must match for
    // the worker to count as alive, since the system hands out old process IDs again.
    QTest::newRow("process id now another process's") << "reused" << true;
    QTest::newRow("process still running") << "alive" << false;
    QTest::newRow("claimed by an earlier build") << "unknown" << false;
}

void SchedulerPassTest::runOfAGoneWorkerIsRecoveredAtOnce()
{
    QFETCH(QString, worker);
    QFETCH(bool, recovered);
    const std::optional<ProcessIdentity> self = ProcessIdentity::self();
    QVERIFY(self);
    ScheduledTask cut = due(QStringLiteral("Coupée"));
    // The state a one-time task has after its claim. Being switched off, it cannot be run again by
    // this pass, so the recovered state stays visible for the checks.
    cut.recurrence = QStringLiteral("once");
    cut.enabled = false;
    cut.lastState = QStringLiteral("running");
    // Only a minute old and so far from stale; a recovery in this test can only be due to the
    // missing process.
    cut.lastRun = RecordDate::now() - 60;
    cut.runID = QUuid::createUuid();
    if (worker == QLatin1String("gone")) {
        // Above the kernel's largest process id: no process has it.
        QFile limit(QStringLiteral("/proc/sys/kernel/pid_max"));
        QVERIFY(limit.open(QIODevice::ReadOnly));
        cut.workerProcess = limit.readAll().trimmed().toDouble() + 1;
        cut.workerStarted = 1;
    } else if (worker == QLatin1String("reused")) {
        cut.workerProcess = double(self->pid);
        cut.workerStarted = double(self->started) + 1;
    } else if (worker == QLatin1String("alive")) {
        cut.workerProcess = double(self->pid);
        cut.workerStarted = double(self->started);
    }
    store({cut});

    runPass();

    const ScheduledTask after = stored(cut.id);
    QCOMPARE(after.lastState, std::optional<QString>(recovered ? "interrupted" : "running"));
    // Recovery keeps the run ID, so the failed result and the notification belong to the run that
    // was cut off and not to a new one.
    QCOMPARE(after.runID, cut.runID);
    const std::optional<ScheduledResult> result = resultOf(cut);
    QCOMPARE(result.has_value(), recovered);
    QCOMPARE(m_notifications->posted.size(), recovered ? 1 : 0);
    if (recovered) {
        const QString said =
            QStringLiteral("L’exécution de cette tâche a été interrompue : le processus qui la menait s’est arrêté.");
        QCOMPARE(result->error, std::optional<QString>(said));
        QCOMPARE(result->text, said);
        QCOMPARE(result->taskID, cut.id);
        QVERIFY(result->recovered);
        QCOMPARE(m_notifications->posted.first().title, QStringLiteral("Demande non terminée"));
        QCOMPARE(m_notifications->posted.first().identifier, RecordJson::uuidText(*cut.runID));
        // Recovered once: the next pass finds nothing more to report.
        runPass();
        QCOMPARE(m_notifications->posted.size(), 1);
    }
}

// A worker that wrote its run's result and ended before it recorded the
// run's end: the recovery keeps that result, and says nothing more.
void SchedulerPassTest::recoveryLeavesTheRunsOwnResult()
{
    QFile limit(QStringLiteral("/proc/sys/kernel/pid_max"));
    QVERIFY(limit.open(QIODevice::ReadOnly));
    ScheduledTask cut = due(QStringLiteral("Coupée"));
    // Claiming gives the task a run ID and moves its date to tomorrow, so the pass has nothing to
    // run again and only the recovery is left. The process fields are filled in afterwards with an
    // ID that no process can have.
    cut.claim(RecordDate::now() - 60);
    cut.workerProcess = limit.readAll().trimmed().toDouble() + 1;
    cut.workerStarted = 1;
    store({cut});
    ScheduledResult answered;
    // The result is filed under the run ID, and this is where the recovery must find it before it
    // writes one of its own.
    answered.id = *cut.runID;
    answered.taskID = cut.id;
    answered.name = cut.name;
    answered.prompt = cut.prompt;
    answered.text = QStringLiteral("La réponse venue avant la fin");
    answered.engine = cut.engine;
    answered.completedAt = RecordDate::now() - 30;
    ScheduleRepository::saveResult(answered, root());

    runPass();

    // The state still changes, or later passes would go on treating the run as unfinished; just
    // the result and the notification are left alone.
    QCOMPARE(stored(cut.id).lastState, std::optional<QString>("interrupted"));
    QCOMPARE(resultOf(cut), std::optional<ScheduledResult>(answered));
    QVERIFY(m_notifications->posted.isEmpty());
}

void SchedulerPassTest::claimRecordsTheClaimingProcess()
{
    ScheduledTask acting = due(QStringLiteral("Ranger"));
    acting.actions = true;
    store({acting});
    runPass(false);
    const ScheduledTask after = stored(acting.id);
    const std::optional<ProcessIdentity> self = ProcessIdentity::self();
    QVERIFY(self);
    // The process ID and start time stay on the task after its run has ended. Together they are
    // the pair that the recovery compares with the processes now running.
    QCOMPARE(after.workerProcess, std::optional<double>(double(self->pid)));
    QCOMPARE(after.workerStarted, std::optional<double>(double(self->started)));
    // Written as two plain numbers, which earlier builds skip as unknown keys.
    const QJsonObject written = after.toJson();
    QVERIFY(written.value(QStringLiteral("workerProcess")).isDouble());
    QVERIFY(written.value(QStringLiteral("workerStarted")).isDouble());
}

// An orchestrator task is planned, worked and synthesised on hosted
// engines: every step starts from the base instructions and the context, and
// the workers answer on their engine's default model, not the task's.
void SchedulerPassTest::orchestratorRunsItsWorkers()
{
    LoopbackHttpServer hosted;
    // Sends the hosted engine's requests to the loopback server. With the saved key and the
    // connected preference below, the engine becomes usable, unlike in the test where a task
    // without a key fails.
    qputenv("TAVREL_GPT_BASE_URL", hosted.baseUrl().toString().toUtf8());
    ProviderVault::save(QStringLiteral("key-gpt"), *AIEngine::fromRawValue(QStringLiteral("gpt")));
    Preferences::standard().set(QStringLiteral("gptConnected"), true);

    AgentConfig worker(QStringLiteral("Chercheur"));
    worker.engine = QStringLiteral("gpt");
    worker.instructions = QStringLiteral("Cherche.");
    AgentConfig chief(QStringLiteral("Chef d’orchestre"));
    chief.engine = QStringLiteral("gpt");
    chief.orchestrator = true;
    chief.instructions = QStringLiteral("Coordonne.");
    chief.workers = {worker.id};
    Library library;
    library.agents = QList<AgentConfig>{chief, worker};
    QFile file(root() + QStringLiteral("/library.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(library.encode());
    // Closed by hand because the variable lives until the end of the function, and the pass must
    // find the complete library on disk.
    file.close();

    // The planner's answer assigns one piece of work, naming the worker by its ID in the same text
    // form as the records use. That ID is also listed in the chief's workers.
    const QString plan =
        QStringLiteral(R"({"assignments":[{"agentID":"%1","task":"Trouve"}]})").arg(RecordJson::uuidText(worker.id));
    auto reply = [](const QString &text) {
        return LoopbackHttpServer::Reply::json(
            200, QJsonObject{{QStringLiteral("choices"),
                              QJsonArray{QJsonObject{
                                  {QStringLiteral("message"), QJsonObject{{QStringLiteral("content"), text}}}}}}});
    };
    auto systemOf = [](const LoopbackHttpServer::RecordedRequest &request) {
        return request.json()[QStringLiteral("messages")][0][QStringLiteral("content")].toString();
    };
    // Tells the steps apart by their system message, since they share one address: the planner's
    // begins with the splitting instruction, the synthesis contains its own, and whatever remains
    // is taken as a worker.
    hosted.on("POST", QStringLiteral("/v1/chat/completions"), [&](const LoopbackHttpServer::RecordedRequest &request) {
        const QString system = systemOf(request);
        if (system.startsWith(QStringLiteral("Split the user's task")))
            return reply(plan);
        if (system.contains(QStringLiteral("Synthesize the supplied worker reports")))
            return reply(QStringLiteral("Synthèse"));
        return reply(QStringLiteral("Trouvé"));
    });

    ScheduledTask task = due(QStringLiteral("Orchestre"), QStringLiteral("gpt"));
    // A model name that occurs nowhere else, so its presence in a request would show that the
    // task's choice had leaked into the orchestration.
    task.model = QStringLiteral("modele-de-la-tache");
    task.agentID = chief.id;
    store({task});

    runPass(false);

    QCOMPARE(stored(task.id).lastState, std::optional<QString>("finished"));
    const std::optional<ScheduledResult> result = resultOf(task);
    QVERIFY(result);
    QCOMPARE(result->text, QStringLiteral("Synthèse"));
    QVERIFY(!result->error);
    const QList<LoopbackHttpServer::RecordedRequest> chats = hosted.requestsTo(QStringLiteral("/v1/chat/completions"));
    // One request to plan, one for the single assignment and one to synthesise, in that order; the
    // checks below use the positions.
    QCOMPARE(chats.size(), 3);
    const QString workerSystem = systemOf(chats[1]);
    QVERIFY2(workerSystem.startsWith(QStringLiteral("Base\nContexte\nCherche.\nDo not execute actions.")),
             qPrintable(workerSystem));
    // The worker is sent the planner's wording as its question, not the prompt of the task.
    QCOMPARE(chats[1].json()[QStringLiteral("messages")][1][QStringLiteral("content")].toString(),
             QStringLiteral("Trouve"));
    const QString synthesisSystem = systemOf(chats[2]);
    QVERIFY2(synthesisSystem.startsWith(QStringLiteral("Base\nContexte\nCoordonne.\nSynthesize")),
             qPrintable(synthesisSystem));
    const QString defaultModel = AIEngine::fromRawValue(QStringLiteral("gpt"))->defaultModel();
    for (const LoopbackHttpServer::RecordedRequest &chat : chats)
        QCOMPARE(chat.json()[QStringLiteral("model")].toString(), defaultModel);
    // Environment variables belong to the whole process and are not covered by cleanup(), and the
    // server behind this address ends with the function.
    qunsetenv("TAVREL_GPT_BASE_URL");
}

// A pass that finds nothing due keeps the computer free to sleep and says
// nothing; one run takes the wake lock for its length and posts once.
void SchedulerPassTest::passWithNothingDueTouchesNothing_data()
{
    QTest::addColumn<bool>("somethingDue");
    QTest::addColumn<int>("lockChanges");
    QTest::addColumn<int>("notifications");
    QTest::newRow("nothing due") << false << 0 << 0;
    // Two changes mean that the lock was taken once and released once; an extra pair would show
    // that it was let go and taken again during the run.
    QTest::newRow("one run due") << true << 2 << 1;
}

void SchedulerPassTest::passWithNothingDueTouchesNothing()
{
    QFETCH(bool, somethingDue);
    QFETCH(int, lockChanges);
    QFETCH(int, notifications);
    // Three tasks that must be skipped for different reasons: one is not due yet, one is switched
    // off, and one is already running and too recent to be recovered.
    ScheduledTask later = due(QStringLiteral("Plus tard"));
    later.nextRun = RecordDate::now() + 3600;
    ScheduledTask paused = due(QStringLiteral("En pause"));
    paused.enabled = false;
    ScheduledTask running = due(QStringLiteral("En cours"));
    running.lastState = QStringLiteral("running");
    running.lastRun = RecordDate::now() - 60;
    QList<ScheduledTask> tasks{later, paused, running};
    if (somethingDue) {
        ScheduledTask acting = due(QStringLiteral("Ranger"));
        acting.actions = true;
        tasks.append(acting);
    }
    store(tasks);
    QSignalSpy lock(&TavrelWakeLock::shared(), &TavrelWakeLock::activeChanged);

    runPass(true);

    QCOMPARE(lock.size(), lockChanges);
    // An even number of changes would also fit a lock that was active from the start, so the final
    // state is checked separately.
    QVERIFY(!TavrelWakeLock::shared().active());
    QCOMPARE(m_notifications->posted.size(), notifications);
}

// Another process holds the task file's lock past the lock's deadline just
// as a run ends: the worker keeps trying and records the end once it can.
void SchedulerPassTest::runEndWaitsForABusyTaskFile()
{
    const ScheduledTask task = due(QStringLiteral("Patiente"));
    store({task});
    // Sends the beginning of the answer and leaves the stream open, which holds the run at a known
    // point until finishStream() completes it.
    m_model->answer(LocalModelServer::begun(QStringLiteral("Bon")));
    bool ended = false;
    passInto(root(), &ended);
    // Once the chat has arrived the claim is already on disk. Taking the lock any earlier could
    // block the claim instead of the end of the run.
    QTRY_COMPARE_WITH_TIMEOUT(m_model->chats().size(), 1, 60000);
    QCOMPARE(stored(task.id).lastState, std::optional<QString>("running"));
    {
        const FileLock busy(ScheduleRepository::lockPath(root()));
        QVERIFY(busy.held());
        QVERIFY(m_model->finishStream(0, {QStringLiteral("jour")}));
        // The result is written just before the end is recorded.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(ScheduleRepository::resultsFolder(root())).entryList(QDir::Files).size(), 1,
                                  60000);
        // Waits for three times the lock's deadline, so at least one attempt to record the end has
        // to run out while the file is held. The pass must outlast that and not give up.
        QVERIFY2(!QTest::qWaitFor([&] { return ended; }, int(3 * FileLock::defaultDeadline.count())),
                 "the pass ended while the task file was held: its run's end was dropped");
        // Reading the tasks works while the lock is held, so the test can confirm that the end has
        // not been written yet.
        QCOMPARE(stored(task.id).lastState, std::optional<QString>("running"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(ended, 60000);
    QCOMPARE(stored(task.id).lastState, std::optional<QString>("finished"));
    QCOMPARE(resultOf(task)->text, QStringLiteral("Bonjour"));
}

// An answer in the window that resumed a scheduled run reports its end
// while another process holds the task file past the lock's deadline: the
// end is recorded once the file is free.
void SchedulerPassTest::resumedRunEndWaitsForABusyTaskFile()
{
    CoreStartup::install();
    const ScheduledTask task = due(QStringLiteral("Reprise"));
    store({task});
    // Claims the task directly, without a worker, so it is marked as running while nothing in this
    // process is working on it. The report below is then the only source of its end.
    const QList<ScheduledTask> claimed = ScheduleRepository::claimDue(root(), RecordDate::now());
    QCOMPARE(claimed.size(), 1);
    const QUuid run = *claimed.first().runID;
    {
        const FileLock busy(ScheduleRepository::lockPath(root()));
        QVERIFY(busy.held());
        // Passes the run ID along with the task ID, which tells this run from another run of the
        // same task.
        ScheduledRunReport::report(task.id, run, QStringLiteral("finished"));
        // qWait() keeps the event loop turning, so retries that depend on it can go on while the
        // file stays locked.
        QTest::qWait(int(3 * FileLock::defaultDeadline.count()));
        QCOMPARE(stored(task.id).lastState, std::optional<QString>("running"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(stored(task.id).lastState, std::optional<QString>("finished"), 60000);
}

// Creates a QCoreApplication, which supplies the event loop for the waits and the loopback server
// without needing a display.
QTEST_GUILESS_MAIN(SchedulerPassTest)

#include "SchedulerPassTest.moc"

