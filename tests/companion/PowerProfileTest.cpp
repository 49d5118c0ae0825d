/*
 * Starts a private message bus, puts a fake daemon object on it and checks that PowerProfile turns
 * the daemon's profile name into a saving flag and signals its changes. initTestCase sets up the
 * bus, its address and the fake object once, and the rows of followsTheDaemon share them, each
 * through a client connection of its own. A row sets the fake's profile before it builds the
 * client, waits for the client's first read, then sends change signals and compares the values
 * heard. The last test needs no daemon: it uses a connection that was never opened.
 */
#include "Tavrel/companion/PowerProfile.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

namespace {

const QString daemonService = QStringLiteral("net.hadess.PowerProfiles");
const QString daemonPath = QStringLiteral("/net/hadess/PowerProfiles");

} // namespace

// Stands in for power-profiles-daemon on a private bus: its ActiveProfile
// property, and how many times it was read.
class FakePowerProfiles : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.hadess.PowerProfiles")
    Q_PROPERTY(QString ActiveProfile READ activeProfile)
public:
    QString activeProfile()
    {
        // Counted on each read, so that a row can wait until the client has really asked.
        ++reads;
        return profile;
    }
    QString profile;
    int reads = 0;
};

class PowerProfileTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void followsTheDaemon_data();
    void followsTheDaemon();
    void withoutABus();

private:
    QProcess m_bus;
    QString m_address;
    FakePowerProfiles m_daemon;
    // Numbers the client connections. Qt hands back an existing connection when a name is used
    // again, so each row needs a fresh one.
    int m_rows = 0;
};

void PowerProfileTest::initTestCase()
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    // A skip in initTestCase skips the test functions of the whole class, withoutABus included.
    if (daemon.isEmpty())
        QSKIP("dbus-daemon is not installed: the power profile is not followed here");
    // With --nofork the bus stays the child process that cleanupTestCase can terminate;
    // --print-address=1 writes its address to standard output, where it is read below.
    m_bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QVERIFY(m_bus.waitForStarted());
    QTRY_VERIFY(m_bus.canReadLine());
    // The line ends with a newline, which would otherwise become part of the address.
    m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
    QDBusConnection service = QDBusConnection::connectToBus(m_address, QStringLiteral("fake-power"));
    QVERIFY(service.isConnected());
    // The object is registered before the service name is claimed, so a client that finds the name
    // also finds the property.
    QVERIFY(service.registerObject(daemonPath, &m_daemon, QDBusConnection::ExportAllProperties));
    QVERIFY(service.registerService(daemonService));
}

void PowerProfileTest::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-power"));
    if (m_bus.state() != QProcess::NotRunning) {
        m_bus.terminate();
        m_bus.waitForFinished(3000);
    }
}

// Each message: "<interface>|<profile>" for a change, "invalidated|<profile>"
// for an invalidation after the daemon took <profile>.
void PowerProfileTest::followsTheDaemon_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QStringList>("messages");
    // The value of saving() at each savingChanged, in order. It must not be empty, since the last
    // entry is also compared with the final state.
    QTest::addColumn<QList<bool>>("heard");

    const QString ours = daemonService + QLatin1Char('|');
    // No message is sent: the single true can only come from the first read.
    QTest::newRow("saving from the start") << QStringLiteral("power-saver") << QStringList{} << QList<bool>{true};
    QTest::newRow("a change to saving") << QStringLiteral("balanced")
                                        << QStringList{ours + QStringLiteral("power-saver")} << QList<bool>{true};
    QTest::newRow("a change away from saving")
        << QStringLiteral("power-saver") << QStringList{ours + QStringLiteral("performance")}
        << QList<bool>{true, false};
    // Balanced at the start is silent, the first power-saver gives true, the second gives nothing,
    // and balanced gives false.
    QTest::newRow("the same profile again is no change")
        << QStringLiteral("balanced")
        << QStringList{ours + QStringLiteral("power-saver"), ours + QStringLiteral("power-saver"),
                       ours + QStringLiteral("balanced")}
        << QList<bool>{true, false};
    // If the first message were taken for the profile, the values would be true, false, true
    // instead of one true.
    QTest::newRow("another interface's property is not the profile")
        << QStringLiteral("balanced")
        << QStringList{QStringLiteral("org.example.Other|power-saver"), ours + QStringLiteral("balanced"),
                       ours + QStringLiteral("power-saver")}
        << QList<bool>{true};
    QTest::newRow("an invalidated profile is read again")
        << QStringLiteral("balanced") << QStringList{QStringLiteral("invalidated|power-saver")} << QList<bool>{true};
}

void PowerProfileTest::followsTheDaemon()
{
    QFETCH(QString, start);
    QFETCH(QStringList, messages);
    QFETCH(QList<bool>, heard);

    m_daemon.profile = start;
    m_daemon.reads = 0;
    // A connection of its own for each row: no row hears another's.
    const QString name = QStringLiteral("power-system-%1").arg(++m_rows);
    PowerProfile profile(QDBusConnection::connectToBus(m_address, name));
    QList<bool> values;
    connect(&profile, &PowerProfile::savingChanged, this, [&] { values.append(profile.saving()); });
    // The first read answered before anything else is said, as the daemon
    // would.
    QTRY_COMPARE(m_daemon.reads, 1);
    // Looks up by name the connection opened in initTestCase, so the signals come from the owner
    // of the service name.
    QDBusConnection service(QStringLiteral("fake-power"));
    for (const QString &message : std::as_const(messages)) {
        const QString interface = message.section(QLatin1Char('|'), 0, 0);
        const QString value = message.section(QLatin1Char('|'), 1);
        QDBusMessage signal = QDBusMessage::createSignal(daemonPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("PropertiesChanged"));
        if (interface == QLatin1String("invalidated")) {
            // Set before the signal goes out: the message carries only the property's name, and
            // the client has to read the new value back from here.
            m_daemon.profile = value;
            signal << daemonService << QVariantMap{} << QStringList{QStringLiteral("ActiveProfile")};
        } else {
            // The arguments of PropertiesChanged in their order: interface, changed values, names
            // of invalidated properties.
            signal << interface << QVariantMap{{QStringLiteral("ActiveProfile"), value}} << QStringList{};
        }
        QVERIFY(service.send(signal));
    }
    QTRY_COMPARE(values, heard);
    QCOMPARE(profile.saving(), heard.last());
}

void PowerProfileTest::withoutABus()
{
    // No connection was ever opened under this name, so Qt gives one that is not connected. The
    // object must still be built, and report no saving.
    PowerProfile profile(QDBusConnection(QStringLiteral("none")));
    QVERIFY(!profile.saving());
}

QTEST_GUILESS_MAIN(PowerProfileTest)
#include "PowerProfileTest.moc"
