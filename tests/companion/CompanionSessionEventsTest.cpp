/*
 * Plays logind on a private D-Bus daemon and checks how LogindSessionEvents, TavrelCompanion and
 * TavrelPrivacy react to locking, sleeping and user switching. Fake manager and session objects
 * are published first on a connection named fake-login1; LogindSessionEvents then reads them
 * through two further connections to the same daemon. The tests send signals from the fake's
 * connection and poll until the effect has crossed the bus. The fake session's flags outlive a
 * single test, so the two later tests reset both before building their LogindSessionEvents.
 */
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/LogindSessionEvents.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/ScriptedOwnerAuthenticator.h"
#include "Tavrel/platform/widgets/ScriptedDesktopPresence.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "tests/support/PrivateDBusDaemon.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/_7");

} // namespace

// Stands in for logind's manager on a private bus.
class FakeLoginManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public Q_SLOTS:
    QDBusObjectPath GetSessionByPID(quint32 pid)
    {
        Q_UNUSED(pid);
        return QDBusObjectPath(sessionPath);
    }
};

// This login's session object: its two properties as logind publishes them.
class FakeLoginSession : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(bool Active READ active)
    Q_PROPERTY(bool LockedHint READ lockedHint)
public:
    // Read over the bus through the exported properties. Changing the fields announces nothing,
    // since the properties have no notify signal; emitProperty sends the change by hand.
    bool active() const { return m_active; }
    bool lockedHint() const { return m_lockedHint; }
    bool m_active = true;
    bool m_lockedHint = false;
};

class CompanionSessionEventsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void readsTheSessionAndFollowsItsSignals();
    void drivesTheCompanion();
    void locksThePrivacyLock();

private:
    void emitProperty(const QString &name, bool value);
    void emitSleep(bool sleeping);

    PrivateDBusDaemon m_bus;
    QString m_address;
    // The bus connection uses both fakes without owning them, so they are members that live for
    // the whole test case.
    FakeLoginManager m_manager;
    FakeLoginSession m_session;
};

void CompanionSessionEventsTest::initTestCase()
{
    if (!PrivateDBusDaemon::installed())
        QSKIP("dbus-daemon is not installed: the logind session events are not exercised");
    m_address = m_bus.start();
    QVERIFY(!m_address.isEmpty());
    // QtDBus keeps the connection open under this name after the local variable is gone, which
    // lets the emit helpers look it up again by name.
    QDBusConnection service = QDBusConnection::connectToBus(m_address, QStringLiteral("fake-login1"));
    QVERIFY(service.isConnected());
    QVERIFY(
        service.registerObject(QStringLiteral("/org/freedesktop/login1"), &m_manager, QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerObject(sessionPath, &m_session, QDBusConnection::ExportAllProperties));
    // The service name is claimed last, so a client that sees it finds both objects already
    // registered.
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.login1")));
}

void CompanionSessionEventsTest::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-login1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("companion-system"));
    QDBusConnection::disconnectFromBus(QStringLiteral("companion-session"));
    m_bus.stop();
}

void CompanionSessionEventsTest::emitProperty(const QString &name, bool value)
{
    // Stores the value before the signal goes out, so a client that reads the property on being
    // notified sees the same value. A name other than Active is taken as LockedHint, so pass only
    // one of these two.
    if (name == QLatin1String("Active"))
        m_session.m_active = value;
    else
        m_session.m_lockedHint = value;
    QDBusMessage signal = QDBusMessage::createSignal(sessionPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    signal << QStringLiteral("org.freedesktop.login1.Session") << QVariantMap{{name, value}} << QStringList{};
    QVERIFY(QDBusConnection(QStringLiteral("fake-login1")).send(signal));
}

// Sends true for going to sleep and false for waking up. Unlike the two properties, this leaves no
// state in the fakes, so a client learns of it from the signal alone.
void CompanionSessionEventsTest::emitSleep(bool sleeping)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                   QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
    signal << sleeping;
    QVERIFY(QDBusConnection(QStringLiteral("fake-login1")).send(signal));
}

void CompanionSessionEventsTest::readsTheSessionAndFollowsItsSignals()
{
    m_session.m_lockedHint = true; // already locked when we start
    // No signal announces the lock set above, so locked() can be true below only if the starting
    // state was read from the session object.
    LogindSessionEvents events(QDBusConnection::connectToBus(m_address, QStringLiteral("companion-system")),
                               QDBusConnection::connectToBus(m_address, QStringLiteral("companion-session")));
    // The spy is attached after construction, so ready has to arrive through the event loop, which
    // wait() runs for up to 10 s.
    QSignalSpy ready(&events, &LogindSessionEvents::ready);
    QVERIFY(ready.wait(10'000));
    QCOMPARE(events.sessionPath(), sessionPath);
    QVERIFY(events.locked());
    QVERIFY(events.active());

    emitProperty(QStringLiteral("LockedHint"), false);
    QTRY_VERIFY(!events.locked());
    emitProperty(QStringLiteral("Active"), false);
    QTRY_VERIFY(!events.active());
    emitProperty(QStringLiteral("Active"), true);
    QTRY_VERIFY(events.active());
    emitSleep(true);
    QTRY_VERIFY(events.sleeping());
    emitSleep(false);
    QTRY_VERIFY(!events.sleeping());

    // The screen saver locks too, on the session bus.
    QDBusMessage saver =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/ScreenSaver"),
                                   QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"));
    saver << true;
    // The fake's connection sends this too, because both connections given to events lead to the
    // same daemon. LockedHint is false by now, so the screen saver alone makes locked() true.
    QVERIFY(QDBusConnection(QStringLiteral("fake-login1")).send(saver));
    QTRY_VERIFY(events.locked());
    // Replaces the argument list; another << would append a second value to the true already
    // there.
    saver.setArguments({false});
    QVERIFY(QDBusConnection(QStringLiteral("fake-login1")).send(saver));
    QTRY_VERIFY(!events.locked());
}

void CompanionSessionEventsTest::drivesTheCompanion()
{
    m_session.m_lockedHint = false;
    m_session.m_active = true;
    QTemporaryDir dir;
    // This and the other objects handed over in the options are declared before the companion, and
    // so destroyed after it, because it receives plain pointers to them.
    Preferences preferences(dir.filePath(QStringLiteral("preferences.json")));
    TavrelPrivacy privacy{TavrelPrivacy::Options{.monitor = false}};
    LogindSessionEvents events(QDBusConnection::connectToBus(m_address, QStringLiteral("companion-system")),
                               QDBusConnection::connectToBus(m_address, QStringLiteral("companion-session")));
    QSignalSpy ready(&events, &LogindSessionEvents::ready);
    QVERIFY(ready.wait(10'000));

    TavrelCompanion::Options options;
    options.preferences = &preferences;
    options.memoryPath = dir.filePath(QStringLiteral("memory.json"));
    options.sessionEvents = &events;
    options.privacy = &privacy;
    ScriptedDesktopPresence desktop;
    options.desktop = &desktop;
    TavrelCompanion companion(options);
    companion.attach(nullptr);

    // Lock, sleep, wake: still away until the unlock.
    emitProperty(QStringLiteral("LockedHint"), true);
    QTRY_VERIFY(companion.systemSuspended());
    emitSleep(true);
    QTRY_VERIFY(events.sleeping());
    emitSleep(false);
    QTRY_VERIFY(!events.sleeping());
    QVERIFY(companion.systemSuspended());
    emitProperty(QStringLiteral("LockedHint"), false);
    QTRY_VERIFY(!companion.systemSuspended());

    // A wake while hidden defers the next suggestion by 180 s.
    QVERIFY(!companion.visible());
    emitSleep(true);
    QTRY_VERIFY(companion.systemSuspended());
    // Cleared while suspended, so a later value can only come from the wake. With beforeWake at
    // 1000 and the wake handled at 1000.2, an attempt set for 1180.2 passes the check against
    // 1180.
    companion.gate().nextAttempt = 0;
    const double beforeWake = TavrelCompanion::now();
    emitSleep(false);
    QTRY_VERIFY(!companion.systemSuspended());
    QVERIFY(companion.gate().nextAttempt >= beforeWake + 180);

    // A privacy unlock while hidden does not.
    privacy.setLocked(true);
    QVERIFY(companion.privacyLocked());
    companion.gate().nextAttempt = 0;
    privacy.setLocked(false);
    QVERIFY(!companion.privacyLocked());
    QCOMPARE(companion.gate().nextAttempt, 0.0);

    // A user switch suspends, the return ends it.
    emitProperty(QStringLiteral("Active"), false);
    QTRY_VERIFY(companion.systemSuspended());
    emitProperty(QStringLiteral("Active"), true);
    QTRY_VERIFY(!companion.systemSuspended());
    companion.stop();
    emitSleep(true);
    // Waits until the signal has arrived; otherwise the check below could pass merely because
    // nothing had been delivered yet.
    QTRY_VERIFY(events.sleeping());
    QVERIFY(!companion.systemSuspended()); // stopped: no longer listening
}

void CompanionSessionEventsTest::locksThePrivacyLock()
{
    m_session.m_lockedHint = false;
    m_session.m_active = true;
    QTemporaryDir dir;
    Preferences preferences(dir.filePath(QStringLiteral("preferences.json")));
    preferences.update(QJsonObject{{QStringLiteral("privacyLockEnabled"), true}});
    auto owner = std::make_shared<ScriptedOwnerAuthenticator>();
    TavrelPrivacy privacy{TavrelPrivacy::Options{&preferences, owner, false}};
    // The privacy object shares this authenticator, so filling the script after construction still
    // reaches it. It holds one result for each of the two unlock() calls in this test.
    owner->results = {OwnerAuthenticator::Result::authenticated, OwnerAuthenticator::Result::authenticated};
    QVERIFY(Async::waitFor(privacy.unlock()));
    LogindSessionEvents events(QDBusConnection::connectToBus(m_address, QStringLiteral("companion-system")),
                               QDBusConnection::connectToBus(m_address, QStringLiteral("companion-session")));
    QSignalSpy ready(&events, &LogindSessionEvents::ready);
    QVERIFY(ready.wait(10'000));
    privacy.follow(&events);

    emitSleep(true);
    QTRY_VERIFY(privacy.locked());
    emitSleep(false);
    QTRY_VERIFY(!events.sleeping());
    QVERIFY(privacy.locked()); // waking does not unlock
    // Unlocked again so that the next lock can be credited to LockedHint and not to the sleep
    // before it.
    QVERIFY(Async::waitFor(privacy.unlock()));

    emitProperty(QStringLiteral("LockedHint"), true);
    QTRY_VERIFY(privacy.locked());
    emitProperty(QStringLiteral("LockedHint"), false);
    QTRY_VERIFY(!events.locked());
    QVERIFY(privacy.locked());
}

QTEST_MAIN(CompanionSessionEventsTest)
#include "CompanionSessionEventsTest.moc"
