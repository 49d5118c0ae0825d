/*
 * Tests PortalDesktopAppearance against a fake settings portal on a private D-Bus daemon, which
 * init starts and cleanup stops for each test. A test fills FakePortalSettings, publishes it with
 * servePortal, then creates the client on a second connection and waits until it has settled.
 * Later changes are sent as SettingChanged signals by emitChange. Fake portal and client share one
 * thread, so answers and signals arrive while the event loop runs, which is why the checks use
 * QTRY macros.
 */
#include "Tavrel/platform/PortalDesktopAppearance.h"
#include "tests/support/PrivateDBusDaemon.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// The settings interface of the desktop portal, as the portal answers it:
// Read wraps the value in one more variant.
class FakePortalSettings : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    QMap<QString, QVariant> values; // "namespace key" → value

public Q_SLOTS:
    // Looks the value up under "namespace key", the two joined by one space. A setting missing
    // from the map is answered with a D-Bus error, which is how tests leave a setting undefined.
    QDBusVariant Read(const QString &ns, const QString &key)
    {
        const auto it = values.constFind(ns + QLatin1Char(' ') + key);
        if (it == values.constEnd()) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("not found"));
            // Once an error reply has been sent, Qt does not send the returned value, so an empty
            // one will do.
            return {};
        }
        return QDBusVariant(QVariant::fromValue(QDBusVariant(*it)));
    }
};

class ShellDesktopAppearanceTest : public QObject {
    Q_OBJECT

private:
    PrivateDBusDaemon m_daemon;
    QString m_address;
    int m_connections = 0;

    QDBusConnection connect(const QString &role)
    {
        // connectToBus hands back the existing connection when a name is already in use. The
        // counter keeps names distinct, for example "portal1" then "client2", so portal and client
        // really talk over the bus and each test gets connections to its own daemon.
        return QDBusConnection::connectToBus(m_address, role + QString::number(++m_connections));
    }

    // Skipping or failing here, when called from init, keeps the test function itself from running
    // without a bus.
    void startBus()
    {
        if (!PrivateDBusDaemon::installed())
            QSKIP("dbus-daemon is not installed: the portal is tested on a private bus only");
        m_address = m_daemon.start();
        QVERIFY(!m_address.isEmpty());
    }

    // The portal is taken by reference and not owned: the caller keeps it alive for as long as the
    // client may ask.
    QDBusConnection servePortal(FakePortalSettings &portal)
    {
        QDBusConnection server = connect(QStringLiteral("portal"));
        if (!server.registerService(QStringLiteral("org.freedesktop.portal.Desktop")))
            qWarning("could not own the portal name");
        server.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                              QDBusConnection::ExportAllSlots);
        return server;
    }

    static void emitChange(QDBusConnection &server, const QString &ns, const QString &key, const QVariant &value)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        // The signal wraps the value in one variant, where Read uses two, so the client has to
        // unwrap both forms.
        signal << ns << key << QVariant::fromValue(QDBusVariant(value));
        server.send(signal);
    }

private Q_SLOTS:
    void init() { startBus(); }

    void cleanup() { m_daemon.stop(); }

    void portalValues_data()
    {
        QTest::addColumn<uint>("value");
        QTest::addColumn<DesktopColorScheme>("scheme");
        QTest::newRow("no preference") << 0u << DesktopColorScheme::noPreference;
        QTest::newRow("prefer dark") << 1u << DesktopColorScheme::dark;
        QTest::newRow("prefer light") << 2u << DesktopColorScheme::light;
        // A number outside 0 to 2 falls back to no preference instead of failing.
        QTest::newRow("unknown") << 7u << DesktopColorScheme::noPreference;
    }

    void portalValues()
    {
        QFETCH(uint, value);
        QFETCH(DesktopColorScheme, scheme);
        QCOMPARE(PortalDesktopAppearance::schemeFromPortalValue(value), scheme);
    }

    void readsTheDesktopAndFollowsItsChanges()
    {
        FakePortalSettings portal;
        portal.values.insert(QStringLiteral("org.freedesktop.appearance color-scheme"), QVariant::fromValue(1u));
        portal.values.insert(QStringLiteral("org.gnome.desktop.interface enable-animations"), false);
        QDBusConnection server = servePortal(portal);

        PortalDesktopAppearance appearance(connect(QStringLiteral("client")));
        QSignalSpy changed(&appearance, &DesktopAppearance::changed);
        QTRY_VERIFY(appearance.settled());
        QCOMPARE(appearance.colorScheme(), DesktopColorScheme::dark);
        QCOMPARE(appearance.animationsEnabled(), std::optional<bool>(false));

        // Counted from here because the first reads may already have emitted changed; the checks
        // below look at the difference.
        const int before = changed.count();
        emitChange(server, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                   QVariant::fromValue(2u));
        QTRY_COMPARE(appearance.colorScheme(), DesktopColorScheme::light);
        QCOMPARE(changed.count(), before + 1);

        emitChange(server, QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), true);
        QTRY_COMPARE(appearance.animationsEnabled(), std::optional<bool>(true));
        // Settings that are not ours change nothing.
        emitChange(server, QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("font-name"),
                   QStringLiteral("Cantarell 11"));
        emitChange(server, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                   QVariant::fromValue(1u));
        QTRY_COMPARE(appearance.colorScheme(), DesktopColorScheme::dark);
        // Three changes since the count was taken: light, animations on, dark. The font-name
        // signal went out before the last one on the same connection, and D-Bus keeps that order,
        // so once dark is seen it has been handled and would have been counted.
        QCOMPARE(changed.count(), before + 3);
    }

    void reducedMotionOutranksTheGnomeSetting()
    {
        FakePortalSettings portal;
        // The two settings contradict each other: reduced-motion 1 asks for no animations while
        // enable-animations is true. The expected false shows which one wins. No color-scheme is
        // stored, so that read gets the error reply and ends as no preference.
        portal.values.insert(QStringLiteral("org.freedesktop.appearance reduced-motion"), QVariant::fromValue(1u));
        portal.values.insert(QStringLiteral("org.gnome.desktop.interface enable-animations"), true);
        QDBusConnection server = servePortal(portal);
        PortalDesktopAppearance appearance(connect(QStringLiteral("client")));
        QTRY_VERIFY(appearance.settled());
        QCOMPARE(appearance.animationsEnabled(), std::optional<bool>(false));
        QCOMPARE(appearance.colorScheme(), DesktopColorScheme::noPreference);
    }

    void withoutAPortalNothingIsPreferred()
    {
        PortalDesktopAppearance appearance(connect(QStringLiteral("client")));
        QTRY_VERIFY(appearance.settled());
        QCOMPARE(appearance.colorScheme(), DesktopColorScheme::noPreference);
        // An empty optional means the desktop said nothing, which differs from an explicit false.
        QCOMPARE(appearance.animationsEnabled(), std::optional<bool>());

        // Naming a connection that was never opened gives a disconnected one. No answer can come,
        // so the object must be settled at once, checked here without waiting.
        PortalDesktopAppearance disconnected(QDBusConnection(QStringLiteral("never-connected")));
        QVERIFY(disconnected.settled());
        QCOMPARE(disconnected.colorScheme(), DesktopColorScheme::noPreference);
    }
};

QTEST_GUILESS_MAIN(ShellDesktopAppearanceTest)
#include "ShellDesktopAppearanceTest.moc"
