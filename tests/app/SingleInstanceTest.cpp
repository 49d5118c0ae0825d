#include "Tavrel/host/SingleInstance.h"
#include "tests/support/TempXdg.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>

namespace {

// forward() blocks until the primary answers, and the primary answers from
// this thread's event loop: the launch runs on a worker meanwhile.
bool forwardFromAnotherLaunch(const QString &socketPath, const QStringList &arguments, int timeoutMs = 10000)
{
    QFutureWatcher<bool> watcher;
    QSignalSpy finished(&watcher, &QFutureWatcherBase::finished);
    watcher.setFuture(QtConcurrent::run([=] { return SingleInstance::forward(socketPath, arguments, timeoutMs); }));
    if (!watcher.isFinished() && !finished.wait(timeoutMs + 5000))
        return false;
    return watcher.result();
}

} // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void onePrimaryPerLock();
    void forwardsOnlyLinks();
    void forwardsTheLaunchActivationToken_data();
    void forwardsTheLaunchActivationToken();
    void ignoresOversizedMessage();
    void lockOfDeadProcessIsTaken();
    void lockIsPrivateAndGoesLast_data();
    void lockIsPrivateAndGoesLast();
    void quittingPrimaryAnswersNoLaunch();
    void launchDuringTheQuitStartsOnceTheLockIsFree();
    void launchReachesAPrimaryThatStartsListening();
    void launchGivesUpPastItsPatience();
};

void SingleInstanceTest::onePrimaryPerLock()
{
    TempXdg xdg;
    SingleInstance first;
    QVERIFY(first.lockPath().startsWith(xdg.dataFolder()));
    QVERIFY(first.tryBecomePrimary());
    SingleInstance second;
    QVERIFY(!second.tryBecomePrimary());
    QVERIFY(!second.listen());
}

void SingleInstanceTest::forwardsOnlyLinks()
{
    TempXdg xdg;
    SingleInstance primary;
    QVERIFY(primary.tryBecomePrimary());
    QVERIFY(primary.listen());
    QSignalSpy spy(&primary, &SingleInstance::activationRequested);

    // A forwarded "--scheduler" is not a link: the primary never sees it.
    QVERIFY(forwardFromAnotherLaunch(primary.socketPath(), {"/usr/bin/tavrel", "--scheduler", "tavrel://widget/new",
                                                            "zefra://widget/open"}));
    // Answered once taken: the signal came while the launch waited.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toStringList(), (QStringList{"tavrel://widget/new", "zefra://widget/open"}));

    // A hand-written message with a switch inside is filtered on arrival too.
    QLocalSocket raw;
    raw.connectToServer(primary.socketPath());
    QVERIFY(raw.waitForConnected(2000));
    raw.write("--scheduler\ntavrel://widget/home\n");
    raw.flush();
    raw.disconnectFromServer();
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.at(1).at(0).toStringList(), QStringList{"tavrel://widget/home"});

    // A plain second launch only asks for the window.
    QVERIFY(forwardFromAnotherLaunch(primary.socketPath(), {"/usr/bin/tavrel"}));
    QCOMPARE(spy.count(), 3);
    QCOMPARE(spy.at(2).at(0).toStringList(), QStringList());
}

void SingleInstanceTest::forwardsTheLaunchActivationToken_data()
{
    QTest::addColumn<QByteArray>("activationToken");
    QTest::addColumn<QByteArray>("startupId");
    QTest::addColumn<QString>("received");
    // What a Wayland compositor hands the programs it launches.
    QTest::newRow("Wayland token") << QByteArray("8a1c2e70-3f4b_TIME0") << QByteArray() << "8a1c2e70-3f4b_TIME0";
    // What an X11 launcher hands them: the time of the click at the end.
    QTest::newRow("X11 startup id") << QByteArray() << QByteArray("gnome-shell-1234-host-tavrel-7_TIME5678")
                                    << "gnome-shell-1234-host-tavrel-7_TIME5678";
    // GLib sets both to one value; the Wayland one wins if they differ.
    QTest::newRow("both") << QByteArray("wayland-token") << QByteArray("x11-id") << "wayland-token";
    QTest::newRow("none") << QByteArray() << QByteArray() << "";
    // Outside text: never more than one printable word of reasonable size.
    QTest::newRow("a line feed inside") << QByteArray("abc\ntavrel://widget/new") << QByteArray() << "";
    QTest::newRow("a space inside") << QByteArray("abc def") << QByteArray() << "";
    QTest::newRow("too long") << QByteArray(600, 'a') << QByteArray() << "";
}

void SingleInstanceTest::forwardsTheLaunchActivationToken()
{
    QFETCH(QByteArray, activationToken);
    QFETCH(QByteArray, startupId);
    QFETCH(QString, received);
    TempXdg xdg;
    SingleInstance primary;
    QVERIFY(primary.tryBecomePrimary());
    QVERIFY(primary.listen());
    QSignalSpy spy(&primary, &SingleInstance::activationRequested);
    const auto setOrClear = [](const char *name, const QByteArray &value) {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    setOrClear("XDG_ACTIVATION_TOKEN", activationToken);
    setOrClear("DESKTOP_STARTUP_ID", startupId);
    const bool forwarded = forwardFromAnotherLaunch(primary.socketPath(), {"/usr/bin/tavrel", "tavrel://widget/open"});
    qunsetenv("XDG_ACTIVATION_TOKEN");
    qunsetenv("DESKTOP_STARTUP_ID");
    QVERIFY(forwarded);
    QCOMPARE(spy.count(), 1);
    // The links are never mistaken for the token, nor the token for a link.
    QCOMPARE(spy.at(0).at(0).toStringList(), QStringList{"tavrel://widget/open"});
    QCOMPARE(spy.at(0).at(1).toString(), received);
}

void SingleInstanceTest::ignoresOversizedMessage()
{
    TempXdg xdg;
    SingleInstance primary;
    QVERIFY(primary.tryBecomePrimary());
    QVERIFY(primary.listen());
    QSignalSpy spy(&primary, &SingleInstance::activationRequested);
    QLocalSocket raw;
    raw.connectToServer(primary.socketPath());
    QVERIFY(raw.waitForConnected(2000));
    raw.write(QByteArray("tavrel://widget/new\n") + QByteArray(SingleInstance::messageCap, 'x'));
    raw.flush();
    QTRY_VERIFY_WITH_TIMEOUT(raw.state() == QLocalSocket::UnconnectedState || !spy.isEmpty(), 5000);
    raw.disconnectFromServer();
    QTest::qWait(50);
    QVERIFY(spy.isEmpty());
}

void SingleInstanceTest::lockOfDeadProcessIsTaken()
{
    TempXdg xdg;
    SingleInstance probe;
    QDir().mkpath(QFileInfo(probe.lockPath()).absolutePath());
    // A lock file written by a process that no longer runs.
    QFile stale(probe.lockPath());
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("999999\ntavrel\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    stale.close();
    QVERIFY(probe.tryBecomePrimary());
}

void SingleInstanceTest::lockIsPrivateAndGoesLast_data()
{
    QTest::addColumn<bool>("erased");
    QTest::newRow("ordinary quit") << false;
    QTest::newRow("quit after erasing everything") << true;
}

void SingleInstanceTest::lockIsPrivateAndGoesLast()
{
    QFETCH(bool, erased);
    TempXdg xdg;
    const QString config = xdg.configHome() + QStringLiteral("/Zefra");
    QTest::failOnWarning(QRegularExpression(QStringLiteral("lock file")));
    QString lockPath;
    {
        SingleInstance primary;
        QVERIFY(primary.tryBecomePrimary());
        lockPath = primary.lockPath();
        struct stat status {};
        QCOMPARE(::stat(QFile::encodeName(lockPath).constData(), &status), 0);
        QCOMPARE(status.st_mode & 0777, 0600u);
        // Held until the very end: no second instance meanwhile.
        SingleInstance second;
        QVERIFY(!second.tryBecomePrimary());
        QDir().mkpath(config);
        if (erased) {
            QVERIFY(QDir(xdg.dataFolder()).removeRecursively());
        } else {
            QFile kept(xdg.dataFolder() + QStringLiteral("/library.json"));
            QVERIFY(kept.open(QIODevice::WriteOnly));
            QFile preferences(config + QStringLiteral("/preferences.json"));
            QVERIFY(preferences.open(QIODevice::WriteOnly));
        }
    }
    QVERIFY(!QFileInfo::exists(lockPath));
    // Emptied folders go; folders with files stay.
    QCOMPARE(QFileInfo::exists(xdg.dataFolder()), !erased);
    QCOMPARE(QFileInfo::exists(config), !erased);
    SingleInstance next;
    QVERIFY(next.tryBecomePrimary());
}

void SingleInstanceTest::quittingPrimaryAnswersNoLaunch()
{
    TempXdg xdg;
    SingleInstance primary;
    QVERIFY(primary.tryBecomePrimary());
    QVERIFY(primary.listen());
    QSignalSpy spy(&primary, &SingleInstance::activationRequested);
    // A launch already connected, its message not whole yet.
    QLocalSocket raw;
    raw.connectToServer(primary.socketPath());
    QVERIFY(raw.waitForConnected(2000));
    raw.write("tavrel://widget/new\n");
    raw.flush();
    QTRY_VERIFY_WITH_TIMEOUT(raw.bytesToWrite() == 0, 5000);

    primary.stopListening();

    // It is closed without an answer, and later launches find nobody.
    QTRY_COMPARE_WITH_TIMEOUT(raw.state(), QLocalSocket::UnconnectedState, 5000);
    QCOMPARE(raw.readAll(), QByteArray());
    QVERIFY(!forwardFromAnotherLaunch(primary.socketPath(), {"/usr/bin/tavrel", "tavrel://widget/new"}, 300));
    QVERIFY(spy.isEmpty());
}

void SingleInstanceTest::launchDuringTheQuitStartsOnceTheLockIsFree()
{
    TempXdg xdg;
    auto quitting = std::make_unique<SingleInstance>();
    QVERIFY(quitting->tryBecomePrimary());
    QVERIFY(quitting->listen());
    quitting->stopListening();
    SingleInstance launch;
    QFutureWatcher<SingleInstance::Start> watcher;
    QSignalSpy finished(&watcher, &QFutureWatcherBase::finished);
    watcher.setFuture(QtConcurrent::run([&launch] {
        return launch.becomePrimaryOrForward({"/usr/bin/tavrel", "tavrel://widget/new"}, 60000);
    }));

    // The quitting process ends: its lock goes last.
    quitting.reset();

    QVERIFY(watcher.isFinished() || finished.wait(30000));
    QCOMPARE(watcher.result(), SingleInstance::Start::primary);
    QVERIFY(launch.isPrimary());
    QVERIFY(launch.listen());
}

void SingleInstanceTest::launchReachesAPrimaryThatStartsListening()
{
    TempXdg xdg;
    SingleInstance primary;
    QVERIFY(primary.tryBecomePrimary());
    QSignalSpy spy(&primary, &SingleInstance::activationRequested);
    SingleInstance launch;
    QFutureWatcher<SingleInstance::Start> watcher;
    QSignalSpy finished(&watcher, &QFutureWatcherBase::finished);
    watcher.setFuture(QtConcurrent::run([&launch] {
        return launch.becomePrimaryOrForward({"/usr/bin/tavrel", "tavrel://widget/new"}, 60000);
    }));

    // Still starting: it listens once its window is built.
    QVERIFY(primary.listen());

    QVERIFY(watcher.isFinished() || finished.wait(30000));
    QCOMPARE(watcher.result(), SingleInstance::Start::forwarded);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
    QCOMPARE(spy.at(0).at(0).toStringList(), QStringList{"tavrel://widget/new"});
    QVERIFY(!launch.isPrimary());
}

void SingleInstanceTest::launchGivesUpPastItsPatience()
{
    TempXdg xdg;
    // A holder that neither serves nor ends.
    SingleInstance stuck;
    QVERIFY(stuck.tryBecomePrimary());
    SingleInstance launch;
    QCOMPARE(launch.becomePrimaryOrForward({"/usr/bin/tavrel"}, 300), SingleInstance::Start::gaveUp);
    QVERIFY(!launch.isPrimary());
}

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "SingleInstanceTest.moc"
