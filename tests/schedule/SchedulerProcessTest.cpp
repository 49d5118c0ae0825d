/*
 * Starts the built executable as a child process in its one-shot and loop scheduler modes and
 * judges it by what it leaves behind: task states, result files, notifications, exit codes and
 * processes. A test seeds tasks with storeTasks, launches the program with the variables from
 * environment(), then reads the outcome back through stored() and resultOf(). The test process
 * itself plays the peers the program talks to, such as the model server, the notification server
 * and the primary application, so its event loop has to keep running while it waits for them. The
 * loop test with notifications needs a bus of its own, which loopOnAPrivateBus provides by running
 * it again.
 */
#include "tests/support/EndsWithTheTest.h"
#include "tests/support/FakeNotificationServer.h"
#include "tests/support/HeldProcess.h"
#include "tests/support/LocalModelServer.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TempXdg.h"

#include "tests/codex/CodexTestSupport.h"

#include "Tavrel/library/AgentConfig.h"
#include "Tavrel/codex/ZefraCodexSession.h"
#include "Tavrel/host/SingleInstance.h"
#include "Tavrel/library/Library.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/schedule/ConversationLink.h"
#include "Tavrel/schedule/ScheduleRepository.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// The real executable in its two scheduler modes, under the test's own
// folders, without a display and without the user's service manager.
class SchedulerProcessTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void oneShotRunsTheDueTasks();
    void parallelOneShotsClaimEachTaskOnce();
    void loopOnAPrivateBus();
    void loopRecoversNotifiesAndOpens();
    void terminationDuringACodexRunLeavesNoProcess();
};

namespace {

// Starts from the inherited environment, so what a program needs to load still works, then points
// the home, XDG and model settings at the test's own places. A test that needs another runtime
// folder or no bus address changes the returned copy.
QProcessEnvironment environment(const TempXdg &xdg, const QString &localModel)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), xdg.dataHome());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), xdg.configHome());
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), xdg.root() + QStringLiteral("/cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), xdg.root() + QStringLiteral("/runtime"));
    environment.insert(QStringLiteral("HOME"), xdg.home());
    // The checks compare French texts such as "Validation nécessaire", so the language must not
    // depend on the machine.
    environment.insert(QStringLiteral("LANGUAGE"), QStringLiteral("fr"));
    environment.insert(QStringLiteral("TAVREL_LOCAL_MODEL_BASE_URL"), localModel);
    // With no display named and no Qt platform forced by the caller, a scheduler mode that needed
    // a screen would fail here instead of passing on a developer's desktop.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return environment;
}

// The next run lies one minute in the past, so a scheduler pass started right away finds the task
// due.
ScheduledTask dueTask(const QString &name, const QString &engine = QStringLiteral("apple"))
{
    ScheduledTask task(name, QStringLiteral("Question ") + name);
    task.engine = engine;
    task.recurrence = QStringLiteral("hourly");
    task.nextRun = RecordDate::now() - 60;
    return task;
}

// Replaces the whole stored list: tasks saved earlier under the same root are dropped, and the
// given order becomes the stored order.
void storeTasks(const QString &root, const QList<ScheduledTask> &tasks)
{
    ScheduleRepository::update(root, [&](QList<ScheduledTask> &stored) { stored = tasks; });
}

// Loads from the repository at every call, so a later call sees what the worker wrote meanwhile.
// An unknown ID gives a task made from BlankRecord, not an error.
ScheduledTask stored(const QString &root, const QUuid &id)
{
    for (const ScheduledTask &task : ScheduleRepository::load(root))
        if (task.id == id)
            return task;
    return ScheduledTask(BlankRecord());
}

// Goes from the task to its runID, then to the result file named after that run. Gives nothing
// when the task has no run or the file cannot be opened; a file that is not valid JSON reaches
// fromJson as an empty object.
std::optional<ScheduledResult> resultOf(const QString &root, const QUuid &taskID)
{
    const std::optional<QUuid> run = stored(root, taskID).runID;
    if (!run)
        return std::nullopt;
    QFile file(ScheduleRepository::resultsFolder(root) + QLatin1Char('/') + RecordJson::uuidText(*run) +
               QStringLiteral(".json"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return ScheduledResult::fromJson(QJsonDocument::fromJson(file.readAll()).object());
}

} // namespace

void SchedulerProcessTest::oneShotRunsTheDueTasks()
{
    TempXdg xdg;
    LocalModelServer model;
    model.contextSize = 8192;
    // Differs from the default data folder on purpose: the last check of this test can then tell
    // whether --schedule-root was obeyed.
    const QString root = xdg.root() + QStringLiteral("/elsewhere");
    AgentConfig translator(QStringLiteral("Traducteur"));
    translator.instructions = QStringLiteral("Réponds en anglais.");
    AgentConfig conductor(QStringLiteral("Chef"));
    // An orchestrator with no agents chosen: its task is expected to fail before any request
    // reaches the model.
    conductor.orchestrator = true;
    Library library;
    library.agents = QList<AgentConfig>{translator, conductor};
    QDir().mkpath(root);
    {
        // The inner scope closes the file, and so flushes it, before the program starts and reads
        // the library.
        QFile file(root + QStringLiteral("/library.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(library.encode());
    }
    Preferences::standard().update({{QStringLiteral("instructions"), QStringLiteral("Base")},
                                    {QStringLiteral("globalContext"), QStringLiteral("Contexte")}});
    ScheduledTask plain = dueTask(QStringLiteral("Plain"));
    ScheduledTask withAgent = dueTask(QStringLiteral("Agent"));
    withAgent.agentID = translator.id;
    ScheduledTask orchestrated = dueTask(QStringLiteral("Orchestre"));
    orchestrated.agentID = conductor.id;
    ScheduledTask agentGone = dueTask(QStringLiteral("Orphelin"));
    // An ID that is in no library. The task is expected to run without an agent, not to fail.
    agentGone.agentID = QUuid::createUuid();
    ScheduledTask acting = dueTask(QStringLiteral("Ranger"));
    acting.actions = true;
    ScheduledTask noKey = dueTask(QStringLiteral("Sans clé"), QStringLiteral("gpt"));
    storeTasks(root, {plain, withAgent, orchestrated, agentGone, acting, noKey});
    // Answers are queued in the stored order of the tasks that reach the model: Plain, Agent, then
    // Orphelin. The other three tasks stop earlier and take none, so reordering the stored tasks
    // means reordering these lines too.
    model.answer(LocalModelServer::streamed({QStringLiteral("Réponse simple")}));
    model.answer(LocalModelServer::streamed({QStringLiteral("Answer")}));
    model.answer(LocalModelServer::streamed({QStringLiteral("Sans agent")}));

    QProcess process;
    endsWithTheTest(process);
    process.setProcessEnvironment(environment(xdg, model.server.baseUrl().toString()));
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(TAVREL_EXECUTABLE),
                  {QStringLiteral("--scheduler-once"), QStringLiteral("--schedule-root"), root});
    // The loopback server answers from this thread: keep its loop running.
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 300000);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // Two of the tasks fail below and the exit code is still 0: a task's failure is recorded in
    // its state and result, not in the program's exit code.
    QCOMPARE(process.exitCode(), 0);

    const QList<std::tuple<QUuid, QString, QString>> expected{
        {plain.id, "finished", "Réponse simple"},
        {withAgent.id, "finished", "Answer"},
        {orchestrated.id, "failed", "Choisissez au moins un agent pour cet orchestrateur."},
        {agentGone.id, "finished", "Sans agent"},
        {acting.id, "approval", "Cette tâche attend votre validation pour agir sur l’ordinateur."},
        {noKey.id, "failed", "Le moteur de cette tâche n’est pas connecté ou autorisé."},
    };
    for (const auto &[id, state, text] : expected) {
        QCOMPARE(stored(root, id).lastState, std::optional<QString>(state));
        const std::optional<ScheduledResult> result = resultOf(root, id);
        // Checked before the dereference below: a task without a readable result file must fail
        // the test, not crash it.
        QVERIFY(result);
        QCOMPARE(result->text, text);
    }
    const QList<LoopbackHttpServer::RecordedRequest> chats = model.chats();
    // Six tasks but three requests: the orchestrator without agents, the task awaiting approval
    // and the one without a key must not contact the model.
    QCOMPARE(chats.size(), 3);
    // Index 1 is the task with the translator agent, second in the stored order; its first message
    // carries the instructions.
    const QString agentSystem = chats[1].json()[QStringLiteral("messages")][0][QStringLiteral("content")].toString();
    // The order is part of the check: general instructions, then global context, then the agent's
    // own instructions, one per line. Only the start is compared, so text may follow.
    QVERIFY2(agentSystem.startsWith(QStringLiteral("Base\nContexte\nRéponds en anglais.")), qPrintable(agentSystem));
    // The data folder of the one-shot mode is the one given, never the default.
    QVERIFY(!QFile::exists(xdg.dataFolder() + QStringLiteral("/schedules.json")));
}

// Four programs work through the same twelve due tasks at once. Had two of them claimed one task,
// it would have run twice under two run IDs and left an extra result file.
void SchedulerProcessTest::parallelOneShotsClaimEachTaskOnce()
{
    TempXdg xdg;
    const QString root = xdg.root() + QStringLiteral("/shared");
    QList<ScheduledTask> tasks;
    for (int i = 0; i < 12; ++i) {
        ScheduledTask task = dueTask(QStringLiteral("Tâche %1").arg(i));
        // A task that acts on the computer stops at the approval state, so a run gives a result
        // without any model server.
        task.actions = true;
        tasks.append(task);
    }
    storeTasks(root, tasks);

    // QProcess can be neither copied nor moved, so the vector holds pointers.
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int i = 0; i < 4; ++i) {
        auto process = std::make_unique<QProcess>();
        endsWithTheTest(*process);
        process->setProcessEnvironment(environment(xdg, QStringLiteral("http://127.0.0.1:9")));
        process->setProgram(QStringLiteral(TAVREL_EXECUTABLE));
        process->setArguments({QStringLiteral("--scheduler-once"), QStringLiteral("--schedule-root"), root});
        processes.push_back(std::move(process));
    }
    // Starting and waiting are separate loops: waiting right after each start would run the
    // programs one after another and test no competition.
    for (auto &process : processes)
        process->start();
    for (auto &process : processes) {
        // Blocking is fine here, as no server in this thread has to answer. No event loop runs
        // between the starts and these waits, which matters because waitForFinished returns false
        // for a process already seen to end.
        QVERIFY(process->waitForFinished(300000));
        QCOMPARE(process->exitCode(), 0);
    }

    // Twelve tasks must give exactly twelve files: more means a task claimed twice, fewer a task
    // lost.
    QCOMPARE(QDir(ScheduleRepository::resultsFolder(root)).entryList(QDir::Files).size(), tasks.size());
    for (const ScheduledTask &task : tasks) {
        QCOMPARE(stored(root, task.id).lastState, std::optional<QString>("approval"));
        QVERIFY(resultOf(root, task.id));
    }
}

// Runs the next test again on a session bus made for it, and passes that run's verdict on. Its
// output becomes the failure message, since the inner checks are not visible otherwise.
void SchedulerProcessTest::loopOnAPrivateBus()
{
    // The inner run waits minutes for the worker's own events on a loaded
    // machine: its whole run may take longer than the usual rerun's limit.
    const PrivateSessionBus::Run run =
        PrivateSessionBus::rerun(QStringLiteral("loopRecoversNotifiesAndOpens"), false, 900'000);
    if (!run.skipReason.isEmpty())
        QSKIP(qPrintable(run.skipReason));
    QVERIFY2(run.exitCode == 0, run.output.constData());
    // QtTest does not count a skipped test as a failure, so an inner run that skipped would also
    // exit with 0 and pass unnoticed.
    QVERIFY2(!run.output.contains("SKIP   :"), run.output.constData());
}

void SchedulerProcessTest::loopRecoversNotifiesAndOpens()
{
    // This is a slot like the others, so a plain run calls it too. The guard stands before the
    // notification name is claimed below.
    TAVREL_REQUIRE_PRIVATE_BUS();
    TempXdg xdg;
    // A socket path must stay short (108 bytes): the runtime folder is a
    // private folder of its own directly in /tmp.
    QTemporaryDir runtime(QStringLiteral("/tmp/tavrel-XXXXXX"));
    QVERIFY(runtime.isValid());
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Set before SingleInstance is created, and given to the worker below as well: both sides must
    // use the same runtime folder to find each other.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    // A named connection of its own, apart from the process's shared session connection, so it can
    // be closed by name at the end.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("server"));
    FakeNotificationServer server;
    // The object is registered before the service name, so a client that sees the name already
    // finds the object behind it.
    QVERIFY(
        bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server, QDBusConnection::ExportAllSlots));
    QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    // This test plays the running application.
    SingleInstance application;
    QVERIFY(application.tryBecomePrimary());
    QVERIFY(application.listen());
    QSignalSpy forwarded(&application, &SingleInstance::activationRequested);

    const QString root = xdg.dataFolder();
    const double now = RecordDate::now();
    ScheduledTask stale = dueTask(QStringLiteral("Coupée"));
    // Not due for another hour, so a changed state can come only from the recovery of cut runs,
    // not from a new run.
    stale.nextRun = now + 3600;
    stale.lastState = QStringLiteral("running");
    // 31 minutes, or 1860 seconds, ago: this must stay beyond ScheduleRepository::staleAfter for
    // the task to count as interrupted.
    stale.lastRun = now - 31 * 60;
    ScheduledTask recent = stale;
    // The copy needs its own ID, or stored() would return the stale task for both.
    recent.id = QUuid::createUuid();
    // Judged again at every pass of the worker, which can come minutes after
    // `now` on a loaded machine: it stays well short of stale the whole test.
    recent.lastRun = now - ScheduleRepository::staleAfter / 2;
    ScheduledTask acting = dueTask(QStringLiteral("Ranger"));
    acting.actions = true;
    ScheduledTask noKey = dueTask(QStringLiteral("Sans clé"), QStringLiteral("gpt"));
    storeTasks(root, {stale, recent, acting, noKey});

    QProcess worker;
    endsWithTheTest(worker);
    QProcessEnvironment workerEnvironment = environment(xdg, QStringLiteral("http://127.0.0.1:9"));
    workerEnvironment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    worker.setProcessEnvironment(workerEnvironment);
    worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    worker.start(QStringLiteral(TAVREL_EXECUTABLE), {QStringLiteral("--scheduler")});
    // Retrying runs the event loop, which lets the notification server in this thread answer the
    // worker. Two is the exact number: neither the interrupted task nor the one still running may
    // notify.
    QTRY_COMPARE_WITH_TIMEOUT(server.received.size(), 2, 300000);
    // Unlike the one-shot mode, the loop stays alive once the due tasks are handled.
    QCOMPARE(worker.state(), QProcess::Running);

    QCOMPARE(stored(root, stale.id).lastState, std::optional<QString>("interrupted"));
    QCOMPARE(stored(root, recent.id).lastState, std::optional<QString>("running"));
    // Notifications follow the stored order, so the task awaiting approval comes first and the one
    // without a key second.
    QCOMPARE(server.received[0].summary, QStringLiteral("Validation nécessaire"));
    QCOMPARE(server.received[0].body, QStringLiteral("Ranger"));
    QCOMPARE(server.received[1].summary, QStringLiteral("Demande non terminée"));
    QCOMPARE(server.received[1].body, QStringLiteral("Sans clé"));
    QCOMPARE(stored(root, noKey.id).lastState, std::optional<QString>("failed"));

    // A click on the first notification opens that run's conversation here.
    QDBusMessage click =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                   QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    // The signal carries the notification's ID, then the action key. The cast matters because
    // D-Bus arguments are typed and the ID is an unsigned 32-bit value.
    click << uint(41) << QStringLiteral("default");
    QVERIFY(bus.send(click));
    QTRY_COMPARE_WITH_TIMEOUT(forwarded.size(), 1, 120000);
    const QStringList links = forwarded.first().first().toStringList();
    // The run ID is read from the store after the run, as it does not exist when the task is
    // seeded.
    QCOMPARE(links, QStringList{ConversationLink::url(*stored(root, acting.id).runID)});
    QVERIFY(resultOf(root, acting.id));

    worker.terminate(); // SIGTERM here; once it ended, no signal at all
    QVERIFY(worker.waitForFinished(120000));
    QCOMPARE(worker.exitStatus(), QProcess::NormalExit);
    QCOMPARE(worker.exitCode(), 0);
    bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("server"));
}

// SIGTERM while a task's Codex run is under way, Codex ignoring SIGTERM
// and its helper gone into a session of its own: the worker exits 0 and
// leaves neither behind.
void SchedulerProcessTest::terminationDuringACodexRunLeavesNoProcess()
{
    TempXdg xdg;
    QTemporaryDir tools;
    ZefraCodexSession::prepare();
    QFile credentials(ZefraCodexSession::credentialFile());
    QVERIFY(credentials.open(QIODevice::WriteOnly));
    credentials.write("{}");
    credentials.close();
    // Together with the credential file, this marks the engine as connected; a task whose engine
    // is not connected would end as failed without starting a program.
    Preferences::standard().set(QStringLiteral("codexConnected"), true);
    // Where the worker looks for Codex in the user's folder.
    const QString bin = xdg.home() + QStringLiteral("/.local/bin");
    QVERIFY(QDir().mkpath(bin));
    QVERIFY(QFile::link(QStringLiteral(FAKE_CODEX_PATH), bin + QStringLiteral("/codex")));
    const QString log = tools.filePath(QStringLiteral("log.jsonl"));
    const QString scenario = tools.filePath(QStringLiteral("scenario.json"));
    QFile plan(scenario);
    QVERIFY(plan.open(QIODevice::WriteOnly));
    // The scenario makes the stop as hard as possible: the program hangs, ignores SIGTERM, and has
    // a child in a session of its own, which a signal to the program's process group does not
    // reach.
    plan.write(QJsonDocument(QJsonObject{{QStringLiteral("exec"), QJsonObject{{QStringLiteral("hang"), true},
                                                                              {QStringLiteral("spawnChild"), true},
                                                                              {QStringLiteral("childSession"), true},
                                                                              {QStringLiteral("ignoreTerm"), true}}}})
                   .toJson());
    plan.close();
    ScheduledTask task = dueTask(QStringLiteral("Codex"), QStringLiteral("codex"));
    task.model = QString();
    storeTasks(xdg.dataFolder(), {task});

    QProcess worker;
    endsWithTheTest(worker);
    QProcessEnvironment workerEnvironment = environment(xdg, QStringLiteral("http://127.0.0.1:9"));
    // Keeps the worker off the user's session bus, so it cannot show notifications on the real
    // desktop.
    workerEnvironment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // Both variables are meant for the Codex program; they reach it by inheritance through the
    // worker.
    workerEnvironment.insert(QStringLiteral("FAKE_CODEX_LOG"), log);
    workerEnvironment.insert(QStringLiteral("FAKE_CODEX_SCENARIO"), scenario);
    worker.setProcessEnvironment(workerEnvironment);
    worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    worker.start(QStringLiteral(TAVREL_EXECUTABLE), {QStringLiteral("--scheduler")});

    // Reads the log from the start at every call. A missing file, as before Codex starts, gives an
    // empty list, and a line still being written does not parse, so it is passed over until a
    // later call.
    auto events = [&](const QString &name) {
        QList<QJsonObject> found;
        QFile file(log);
        if (!file.open(QIODevice::ReadOnly))
            return found;
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (object.value(QStringLiteral("event")).toString() == name)
                found.append(object);
        }
        return found;
    };
    // A failed check, the wait below included, must not leave the programs
    // behind for the next test: those that logged by then, and still are
    // the programs of this run, are ended (the worker by its QProcess).
    const auto leftovers = qScopeGuard([&] {
        // A failed QVERIFY returns from the test at once, and the guard then runs on the way out,
        // while the worker and the log's folder still exist. After a pass there is nothing left to
        // end.
        if (!QTest::currentTestFailed())
            return;
        for (const QString &name : {QStringLiteral("child"), QStringLiteral("session")})
            for (const QJsonObject &event : events(name))
                HeldProcess::ifItNames(event.value(QStringLiteral("pid")).toInteger(), QFile::encodeName(log))
                    .signal(SIGKILL);
        worker.kill();
    });
    // The helper logs "session" from its own process: it can come before the
    // program's "child" line, so wait for both.
    QTRY_VERIFY_WITH_TIMEOUT(
        !events(QStringLiteral("session")).isEmpty() && !events(QStringLiteral("child")).isEmpty(), 300000);
    // Both hang until the worker's end, which comes below.
    const HeldProcess codex(events(QStringLiteral("child")).first().value(QStringLiteral("pid")).toInteger());
    // Both processes are held before the worker is told to stop, so the checks after its exit
    // speak of these same processes and not of whatever reuses their numbers.
    const HeldProcess helper(events(QStringLiteral("session")).first().value(QStringLiteral("pid")).toInteger());
    // Without proof that both are alive now, finding them ended later would say nothing about the
    // worker's shutdown.
    QVERIFY(codex.held() && !codex.ended());
    QVERIFY(helper.held() && !helper.ended());

    worker.terminate();
    QVERIFY(worker.waitForFinished(120000));
    QCOMPARE(worker.exitStatus(), QProcess::NormalExit);
    QCOMPARE(worker.exitCode(), 0);
    // Checked once, without retrying: the worker must have ended both before it exits, not leave
    // them to die some time later.
    QVERIFY(codex.ended());
    QVERIFY(helper.ended());
    // Cut by the quit: the run is left to the next start's recovery.
    QCOMPARE(stored(xdg.dataFolder(), task.id).lastState, std::optional<QString>("running"));
}

// Provides a QCoreApplication: an event loop for the sockets, D-Bus and child processes, with no
// display needed by the test itself.
QTEST_GUILESS_MAIN(SchedulerProcessTest)

#include "SchedulerProcessTest.moc"
