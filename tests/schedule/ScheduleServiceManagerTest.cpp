#include "tests/support/HeldProcess.h"
#include "tests/support/LocalModelServer.h"
#include "tests/support/ServingThread.h"
#include "tests/support/UserManager.h"

#include "Tavrel/host/SingleInstance.h"

#include "Tavrel/library/Library.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/schedule/ScheduleRepository.h"
#include "Tavrel/schedule/ConversationLink.h"
#include "Tavrel/schedule/ScheduleService.h"
#include "Tavrel/schedule/ScheduledResult.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <csignal>

// The background service on a real systemd user manager, started without
// any TAVREL_* variable in its environment: the calls the page makes, what
// the manager then runs, and what the application concludes from it.
class ScheduleServiceManagerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup();
    void dueTaskIsAnsweredWhileTheApplicationIsClosed();
    void programThatCannotBeExecutedIsRolledBack();
    void unitThatDoesNotRunIsSaid();
    void earlierBuildsUnitIsRewrittenAtStart();
    void windowStartedWithoutTheUsersAddressesKeepsTheWorkers_data();
    void windowStartedWithoutTheUsersAddressesKeepsTheWorkers();
};

namespace {

const QString unit = QStringLiteral("app.zefra.scheduler.service");

QString managerErrorOf(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const BridgeError &error) {
        return error.message();
    }
    return {};
}

QByteArray managerReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A stand-in for the executable that stays running, as the worker does.
QString writeManagedProgram(const QTemporaryDir &folder, const QString &body)
{
    const QString path = folder.filePath(QStringLiteral("tavrel"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(QStringLiteral("#!/bin/sh\n%1\n").arg(body).toUtf8());
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

// "NAME=value" for each variable of `environment`.
QStringList entriesOf(const QProcessEnvironment &environment)
{
    QStringList entries;
    for (const QString &name : environment.keys())
        entries.append(name + QLatin1Char('=') + environment.value(name));
    return entries;
}

// The process of this test's home whose command line is `command`, words
// ended by a NUL each; 0 while there is none.
qint64 processRunning(const QByteArray &command)
{
    const QByteArray home = "HOME=" + QFile::encodeName(QDir::homePath());
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || managerReadAll(QStringLiteral("/proc/%1/cmdline").arg(pid)) != command)
            continue;
        const QList<QByteArray> environment = managerReadAll(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0');
        if (environment.contains(home))
            return pid;
    }
    return 0;
}

} // namespace

void ScheduleServiceManagerTest::cleanup()
{
    // A function that failed half-way leaves its unit enabled: the next
    // function's manager would start it at once, and that function's own
    // unit would find it running.
    QDir(QFileInfo(ScheduleService::unitPath()).absolutePath()).removeRecursively();
    const QString root = ScheduleRepository::root();
    QFile::remove(ScheduleRepository::tasksPath(root));
    QDir(ScheduleRepository::resultsFolder(root)).removeRecursively();
    ScheduleService::setExecutablePathForTesting({});
    ScheduleService::setInstalledLocationForTesting({});
    qunsetenv("TAVREL_LOCAL_MODEL_BASE_URL");
}

// Turned on as the page does, the unit runs the real executable, which
// answers a due task from the local model whose address the application
// runs with (the manager itself has none): nothing of the application runs.
void ScheduleServiceManagerTest::dueTaskIsAnsweredWhileTheApplicationIsClosed()
{
    UserManager manager;
    TAVREL_NEED_USER_MANAGER(manager);
    LocalModelServer model;
    model.contextSize = 8192;
    model.answer(LocalModelServer::streamed({QStringLiteral("Réponse du service")}));
    const QString root = ScheduleRepository::root();
    QDir().mkpath(root);
    {
        QFile file(root + QStringLiteral("/library.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(Library().encode());
    }
    ScheduledTask task(QStringLiteral("Matin"), QStringLiteral("Question du matin"));
    task.engine = QStringLiteral("apple");
    task.recurrence = QStringLiteral("hourly");
    task.nextRun = RecordDate::now() - 60;
    ScheduleRepository::update(root, [&](QList<ScheduledTask> &stored) { stored = {task}; });
    qputenv("TAVREL_LOCAL_MODEL_BASE_URL", model.server.baseUrl().toString().toUtf8());
    QVERIFY(!manager.environment().contains(QStringLiteral("TAVREL_LOCAL_MODEL_BASE_URL")));
    ScheduleService::setExecutablePathForTesting(QStringLiteral(TAVREL_EXECUTABLE));
    // The worker probes the model (with its own short time limits) as soon
    // as it starts, while this thread waits on systemctl: the model answers
    // from a thread of its own.
    ServingThread serving(model.server);

    ScheduleService::enable();
    QVERIFY(manager.waitForProperty(unit, QStringLiteral("SubState"), QStringLiteral("running")));
    QCOMPARE(manager.property(unit, QStringLiteral("ActiveState")), QStringLiteral("active"));
    QVERIFY(ScheduleService::status().running());

    // What the run came to, said when it is not the expected end.
    std::optional<ScheduledResult> result;
    QString seen;
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            const QList<ScheduledTask> tasks = ScheduleRepository::load(root);
            if (tasks.isEmpty() || !tasks.first().runID) {
                seen = QStringLiteral("no run claimed");
                return false;
            }
            const QByteArray bytes = managerReadAll(ScheduleRepository::resultsFolder(root) + QLatin1Char('/') +
                                             RecordJson::uuidText(*tasks.first().runID) + QStringLiteral(".json"));
            seen = QStringLiteral("state %1, result %2")
                       .arg(tasks.first().lastState.value_or(QStringLiteral("none")), QString::fromUtf8(bytes));
            if (tasks.first().lastState != QLatin1String("finished"))
                return false;
            result = ScheduledResult::fromJson(QJsonDocument::fromJson(bytes).object());
            return true;
        }(),
        qPrintable(seen), 120000);
    QVERIFY(result);
    QCOMPARE(result->text, QStringLiteral("Réponse du service"));
    QVERIFY(!result->error);

    ScheduleService::disable();
    QVERIFY(!ScheduleService::installed());
    QCOMPARE(manager.property(unit, QStringLiteral("ActiveState")), QStringLiteral("inactive"));
    QVERIFY2(manager.stop(), qPrintable(manager.failure()));
}

// A program the manager cannot execute: the start fails, nothing stays
// installed, and the reason is ours, not systemd's "Created symlink" line.
void ScheduleServiceManagerTest::programThatCannotBeExecutedIsRolledBack()
{
    UserManager manager;
    TAVREL_NEED_USER_MANAGER(manager);
    const QString missing = QDir::tempPath() + QStringLiteral("/gone/tavrel");
    ScheduleService::setExecutablePathForTesting(missing);

    QCOMPARE(managerErrorOf(ScheduleService::enable), QStringLiteral("Le service en arrière-plan n’a pas démarré. Le "
                                                              "programme %1 n’a pas pu être lancé.")
                                                   .arg(missing));
    QVERIFY(!ScheduleService::installed());
    QVERIFY(manager.waitForProperty(unit, QStringLiteral("ActiveState"), QStringLiteral("inactive")));
    QCOMPARE(manager.property(unit, QStringLiteral("UnitFileState")), QString());
    QCOMPARE(ScheduleService::status().state, ScheduleService::Status::State::absent);
    QVERIFY2(manager.stop(), qPrintable(manager.failure()));
}

// The unit file alone is not a running service: a unit left disabled, or
// whose program is gone and which restarts for ever, does not run.
void ScheduleServiceManagerTest::unitThatDoesNotRunIsSaid()
{
    UserManager manager;
    TAVREL_NEED_USER_MANAGER(manager);
    QTemporaryDir folder;
    const QString program = writeManagedProgram(folder, QStringLiteral("exec /bin/sleep 313"));
    ScheduleService::setExecutablePathForTesting(program);
    ScheduleService::enable();
    QVERIFY(ScheduleService::status().running());

    // Stopped and disabled, as a failed switch or another tool leaves it.
    const UserManager::Result disabled = manager.run(
        {QStringLiteral("/usr/bin/systemctl"), QStringLiteral("--user"), QStringLiteral("disable"), QStringLiteral("--now"), unit});
    QVERIFY2(disabled.exitCode == 0, disabled.output.constData());
    QVERIFY(ScheduleService::installed());
    const ScheduleService::Status stopped = ScheduleService::status();
    QVERIFY(!stopped.running());
    QCOMPARE(stopped.reason, QStringLiteral("Le service est arrêté."));

    // The program gone: systemd restarts it every 30 s, never running.
    QVERIFY(QFile::remove(program));
    const UserManager::Result started = manager.run(
        {QStringLiteral("/usr/bin/systemctl"), QStringLiteral("--user"), QStringLiteral("start"), unit});
    QVERIFY(started.exitCode != 0);
    QVERIFY(manager.waitForProperty(unit, QStringLiteral("SubState"), QStringLiteral("auto-restart")));
    const ScheduleService::Status failing = ScheduleService::status();
    QVERIFY(!failing.running());
    QCOMPARE(failing.reason, QStringLiteral("Le programme %1 n’a pas pu être lancé.").arg(program));

    ScheduleService::disable();
    QVERIFY(!ScheduleService::installed());
    QVERIFY2(manager.stop(), qPrintable(manager.failure()));
}

// A unit an earlier build wrote for this same program is brought up to the
// current text at start, and the manager reads it again.
void ScheduleServiceManagerTest::earlierBuildsUnitIsRewrittenAtStart()
{
    UserManager manager;
    TAVREL_NEED_USER_MANAGER(manager);
    QTemporaryDir folder;
    const QString program = writeManagedProgram(folder, QStringLiteral("exec /bin/sleep 314"));
    ScheduleService::setExecutablePathForTesting(program);
    ScheduleService::setInstalledLocationForTesting(program);
    QByteArray earlier = ScheduleService::unitText(program)->toUtf8();
    earlier.replace("Type=exec", "Type=simple");
    QDir().mkpath(QFileInfo(ScheduleService::unitPath()).absolutePath());
    {
        QFile file(ScheduleService::unitPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(earlier);
    }
    const UserManager::Result reloaded =
        manager.run({QStringLiteral("/usr/bin/systemctl"), QStringLiteral("--user"), QStringLiteral("daemon-reload")});
    QCOMPARE(reloaded.exitCode, 0);
    QCOMPARE(manager.property(unit, QStringLiteral("Type")), QStringLiteral("simple"));

    ScheduleService::refreshInstalledLocation();

    QCOMPARE(managerReadAll(ScheduleService::unitPath()), ScheduleService::unitText(program)->toUtf8());
    QCOMPARE(manager.property(unit, QStringLiteral("Type")), QStringLiteral("exec"));
    ScheduleService::disable();
    QVERIFY2(manager.stop(), qPrintable(manager.failure()));
}

void ScheduleServiceManagerTest::windowStartedWithoutTheUsersAddressesKeepsTheWorkers_data()
{
    QTest::addColumn<bool>("fromTheWorker");
    QTest::newRow("opened from the worker's notification") << true;
    QTest::newRow("started from the desktop's menu") << false;
}

// The worker runs with the service addresses of its unit; the window it
// opens for a click on its notification is a service of the user's manager,
// which has none of them. The window reaches what the worker reaches, and
// its start, like one from the desktop's menu, leaves the unit's addresses
// as they are.
void ScheduleServiceManagerTest::windowStartedWithoutTheUsersAddressesKeepsTheWorkers()
{
    QFETCH(bool, fromTheWorker);
    UserManager manager;
    TAVREL_NEED_USER_MANAGER(manager);
    const QString systemctl = QStringLiteral("/usr/bin/systemctl");
    // The window shows on no screen.
    const UserManager::Result set = manager.run({systemctl, QStringLiteral("--user"), QStringLiteral("set-environment"),
                                                 QStringLiteral("QT_QPA_PLATFORM=offscreen")});
    QVERIFY2(set.exitCode == 0, set.output.constData());
    QProcessEnvironment addresses;
    addresses.insert(QStringLiteral("TAVREL_LOCAL_MODEL_BASE_URL"), QStringLiteral("http://127.0.0.1:9/local"));
    addresses.insert(QStringLiteral("TAVREL_GPT_BASE_URL"), QStringLiteral("http://127.0.0.1:9/gpt"));
    const QString executable = QStringLiteral(TAVREL_EXECUTABLE);
    const QByteArray unitText = ScheduleService::unitText(executable, addresses)->toUtf8();
    QVERIFY(unitText.contains("Environment="));
    QDir().mkpath(QFileInfo(ScheduleService::unitPath()).absolutePath());
    {
        QFile file(ScheduleService::unitPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(unitText);
    }

    const QString worker = QStringLiteral("tavrel-worker-") + QUuid::createUuid().toString(QUuid::WithoutBraces) +
                           QStringLiteral(".service");
    QByteArray command = QFile::encodeName(executable) + '\0';
    if (fromTheWorker) {
        const QUuid conversation = QUuid::createUuid();
        command += ConversationLink::url(conversation).toUtf8() + '\0';
        // In place of the worker, with its unit's addresses: it opens the
        // conversation as a click on its notification does.
        QStringList run{QStringLiteral("/usr/bin/systemd-run"), QStringLiteral("--user"), QStringLiteral("--quiet"),
                        QStringLiteral("--unit=") + worker};
        for (const QString &entry : entriesOf(addresses))
            run.append(QStringLiteral("--setenv=") + entry);
        run += QStringList{QStringLiteral(CONVERSATION_OPENER_PATH), executable,
                           conversation.toString(QUuid::WithoutBraces)};
        const UserManager::Result started = manager.run(run);
        QVERIFY2(started.exitCode == 0, started.output.constData());
    } else {
        const UserManager::Result started =
            manager.run({QStringLiteral("/usr/bin/systemd-run"), QStringLiteral("--user"), QStringLiteral("--quiet"),
                         QStringLiteral("--unit=") + worker, executable});
        QVERIFY2(started.exitCode == 0, started.output.constData());
    }
    qint64 pid = 0;
    QTRY_VERIFY_WITH_TIMEOUT((pid = processRunning(command)) > 0, 120000);
    const HeldProcess window(pid);
    QVERIFY(!window.ended());
    const QList<QByteArray> environment = managerReadAll(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0');
    for (const QString &entry : entriesOf(addresses)) {
        const bool given = environment.contains(entry.toUtf8());
        QVERIFY2(given == fromTheWorker, qPrintable(entry));
    }

    // The window serves later launches once its services, the unit's check
    // among them, have started; it ends only once that check is over.
    QVERIFY(SingleInstance::forward(SingleInstance().socketPath(), {}, 240000));
    QVERIFY(window.signal(SIGTERM));
    QTRY_VERIFY_WITH_TIMEOUT(window.ended(), 120000);
    QCOMPARE(managerReadAll(ScheduleService::unitPath()), unitText);

    if (fromTheWorker)
        manager.run({systemctl, QStringLiteral("--user"), QStringLiteral("stop"), worker});
    QVERIFY2(manager.stop(), qPrintable(manager.failure()));
}

QTEST_GUILESS_MAIN(ScheduleServiceManagerTest)
#include "ScheduleServiceManagerTest.moc"
