/*
 * Checks that the wake lock holds its sleep inhibitor once, from the first reason to stay awake
 * until the last one goes, whether that reason is a named owner or a remote hold with an expiry.
 * Most tests give the lock a recording inhibitor and compare the begin and end events it
 * collected. The last one drives the logind inhibitor over a private D-Bus daemon, where a fake
 * service hands out pipe ends and watches for their closing. The bus address has to be in the
 * environment before the inhibitor first uses the system bus.
 */
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/LogindSleepInhibitor.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "tests/support/PrivateDBusDaemon.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// Stands in for logind on a private bus: hands out one end of a pipe per
// Inhibit call and keeps the other, so the test sees when the holder lets go.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // One "what|who|mode" entry per Inhibit call, in order of arrival.
    QStringList calls;
    // Read ends of the pipes, owned here and closed in the destructor. Closing one earlier would
    // leave latestHeld() nothing valid to poll.
    QList<int> kept;

    ~FakeLogind() override
    {
        for (int fd : kept)
            ::close(fd);
    }

    // Whether the holder of the latest descriptor still has it open.
    bool latestHeld() const
    {
        if (kept.isEmpty())
            return false;
        // Nothing is ever written to the pipe, so a poll without waiting returns 0 while a write
        // end is open. When the last write end closes, poll reports a hang-up and returns 1.
        pollfd entry{kept.last(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 0;
    }

public Q_SLOTS:
    // The slot's name and its four string arguments are the D-Bus signature callers use, so
    // neither can change freely.
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        calls.append(QStringList{what, who, mode}.join(QLatin1Char('|')));
        Q_UNUSED(why);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        kept.append(fds[0]);
        // The wrapper duplicates the descriptor, so the original is closed at once. Left open, it
        // would keep the pipe alive and latestHeld() would stay true after the holder let go.
        QDBusUnixFileDescriptor handed(fds[1]);
        ::close(fds[1]);
        return handed;
    }
};

class WakeLockTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void holdsExactlyWhileOwnersRemain();
    void remoteHoldsLastAtMostTwoMinutes();
    void remoteHoldExpiresBesideAnOwner();
    void stopAllDropsEverything();
    void logindHoldIsTakenAndReleased();
    void cleanupTestCase();

private:
    PrivateDBusDaemon m_bus;
};

void WakeLockTest::holdsExactlyWhileOwnersRemain()
{
    // The lock takes ownership. The raw pointer is kept only to read the events and is valid as
    // long as the lock lives.
    auto *inhibitor = new RecordingSleepInhibitor;
    TavrelWakeLock lock{std::unique_ptr<SleepInhibitor>(inhibitor)};
    lock.setActive(false, QStringLiteral("nobody"));
    QVERIFY(inhibitor->events().isEmpty());
    lock.setActive(true, QStringLiteral("a"));
    // Owners form a set: "a" enters twice, and a single release below removes it.
    lock.setActive(true, QStringLiteral("a"));
    lock.setActive(true, QStringLiteral("b"));
    QVERIFY(inhibitor->held());
    lock.setActive(false, QStringLiteral("a"));
    // Releasing an owner that never held changes nothing, so "b" still keeps the system awake.
    lock.setActive(false, QStringLiteral("c"));
    QVERIFY(inhibitor->held());
    QCOMPARE(lock.owners(), QSet<QString>{QStringLiteral("b")});
    lock.setActive(false, QStringLiteral("b"));
    QVERIFY(!inhibitor->held());
    QCOMPARE(inhibitor->events(), (QStringList{QStringLiteral("begin"), QStringLiteral("end")}));
    lock.setActive(true, QStringLiteral("c"));
    // A new owner after a full release begins again: begin, end, begin.
    QCOMPARE(inhibitor->events().size(), 3);
}

void WakeLockTest::remoteHoldsLastAtMostTwoMinutes()
{
    auto *inhibitor = new RecordingSleepInhibitor;
    TavrelWakeLock lock{std::unique_ptr<SleepInhibitor>(inhibitor)};
    QSignalSpy active(&lock, &TavrelWakeLock::activeChanged);
    const QUuid remote = QUuid::createUuid();
    const double now = RecordDate::now();
    lock.renewRemote(remote, now + 600, now);
    // The 600 seconds asked for are cut to 120. Passing now explicitly makes the exact comparison
    // possible.
    QCOMPARE(lock.remoteHolds().value(remote), now + 120);
    QVERIFY(lock.active());
    // A renewal into the past ends that hold, and with it the system hold.
    lock.renewRemote(remote, now - 1, now);
    QVERIFY(lock.remoteHolds().isEmpty());
    QVERIFY(!lock.active());
    QCOMPARE(inhibitor->events(), (QStringList{QStringLiteral("begin"), QStringLiteral("end")}));
    QCOMPARE(active.size(), 2);

    // A short hold runs out by itself.
    lock.renewRemote(remote, RecordDate::now() + 0.05);
    QVERIFY(lock.active());
    QTRY_VERIFY_WITH_TIMEOUT(!lock.active(), 10000);
    // The expired hold adds its own begin and end to the two events from the first part.
    QCOMPARE(inhibitor->events().size(), 4);
}

void WakeLockTest::remoteHoldExpiresBesideAnOwner()
{
    auto *inhibitor = new RecordingSleepInhibitor;
    TavrelWakeLock lock{std::unique_ptr<SleepInhibitor>(inhibitor)};
    lock.setActive(true, QStringLiteral("conversations-1"));
    lock.renewRemote(QUuid::createUuid(), RecordDate::now() + 0.05);
    QTRY_VERIFY_WITH_TIMEOUT(lock.remoteHolds().isEmpty(), 10000);
    QVERIFY(lock.active());
    QVERIFY(inhibitor->held());
    // The remote hold joins one already begun and its expiry leaves the owner in place, so neither
    // adds an event.
    QCOMPARE(inhibitor->events(), QStringList{QStringLiteral("begin")});
}

void WakeLockTest::stopAllDropsEverything()
{
    auto *inhibitor = new RecordingSleepInhibitor;
    TavrelWakeLock lock{std::unique_ptr<SleepInhibitor>(inhibitor)};
    // With nothing held, stopping must not send an end that has no begin.
    lock.stopAll();
    QVERIFY(inhibitor->events().isEmpty());
    lock.setActive(true, QStringLiteral("schedule-1"));
    lock.renewRemote(QUuid::createUuid(), RecordDate::now() + 60);
    lock.stopAll();
    QVERIFY(!lock.active());
    QVERIFY(lock.owners().isEmpty() && lock.remoteHolds().isEmpty());
    QCOMPARE(inhibitor->events(), (QStringList{QStringLiteral("begin"), QStringLiteral("end")}));
}

void WakeLockTest::logindHoldIsTakenAndReleased()
{
    if (!PrivateDBusDaemon::installed())
        QSKIP("dbus-daemon is not installed: the logind wake lock is not exercised");
    const QString address = m_bus.start();
    QVERIFY(!address.isEmpty());
    // Our system bus is the private one; set before the first systemBus() call.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());

    // The fake gets a connection of its own, named so that it can be dropped at the end of the
    // test.
    QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("fake-logind"));
    QVERIFY(service.isConnected());
    if (!(service.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing))
        QSKIP("the private bus passes no file descriptors");
    FakeLogind logind;
    QVERIFY(
        service.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind, QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.login1")));

    LogindSleepInhibitor inhibitor;
    QSignalSpy settled(&inhibitor, &LogindSleepInhibitor::settled);
    inhibitor.begin();
    inhibitor.begin(); // one call for one hold
    // Waiting runs the event loop, in which the fake also answers the call. Blocking this thread
    // instead would keep the reply from ever coming.
    QVERIFY(settled.wait(5000));
    QVERIFY(inhibitor.holds());
    QCOMPARE(logind.calls, QStringList{QStringLiteral("idle:sleep|Tavrel|block")});
    QVERIFY(logind.latestHeld());

    inhibitor.end();
    QVERIFY(!inhibitor.holds());
    // logind sees the release once the last copy (the reply's) is gone.
    QTRY_VERIFY(!logind.latestHeld());

    // Let go before logind answered: the descriptor is closed on arrival.
    inhibitor.begin();
    // The call is already on its way, so the fake still records it and hands out a descriptor. The
    // inhibitor must settle without holding and leave no copy open.
    inhibitor.end();
    QVERIFY(settled.wait(5000));
    QVERIFY(!inhibitor.holds());
    QCOMPARE(logind.calls.size(), 2);
    QTRY_VERIFY(!logind.latestHeld());
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
}

// Runs after the last test even when the logind one was skipped or returned early.
void WakeLockTest::cleanupTestCase()
{
    m_bus.stop();
}

QTEST_GUILESS_MAIN(WakeLockTest)
#include "WakeLockTest.moc"
