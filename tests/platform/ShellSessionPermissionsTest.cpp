/*
 * Tests how LinuxSessionPermissions judges a session: the display server from environment
 * variables, screen capture from that and the shared capture layer, and accessibility from the
 * launcher's status on D-Bus. The display tests pass made-up environments and change the
 * permission of a ScriptedScreenCapture shared by all rows. The accessibility test plays the
 * launcher itself on a private bus, flips the fake's switches and waits for
 * LinuxSessionPermissions and AtSpiAccessibilityTree to notice. Its steps build on one another,
 * ending with the bus gone.
 */
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/AtSpiAccessibilityTree.h"
#include "Tavrel/platform/LinuxSessionPermissions.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/ScriptedScreenCapture.h"
#include "tests/support/PrivateDBusDaemon.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <memory>

// Lets the enum be used as a column type in the data table below.
Q_DECLARE_METATYPE(SessionPermissions::DisplayServer)

// The accessibility bus launcher's status properties.
class FakeA11yStatus : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Status")
    Q_PROPERTY(bool IsEnabled READ isEnabled WRITE setEnabled)
    Q_PROPERTY(bool ScreenReaderEnabled READ screenReader WRITE setScreenReader)

public:
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool on) { m_enabled = on; }
    bool screenReader() const { return m_screenReader; }
    void setScreenReader(bool on) { m_screenReader = on; }

private:
    std::atomic<bool> m_enabled = false;
    std::atomic<bool> m_screenReader = false;
};

// The launcher's answer to where the accessibility bus is.
class FakeA11yAddress : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Bus")

public:
    // An adaptor adds a second D-Bus interface to its parent, so one object path answers for both
    // org.a11y.Status and org.a11y.Bus. The parent also owns and deletes it.
    FakeA11yAddress(QObject *parent, QString address) : QDBusAbstractAdaptor(parent), m_address(std::move(address)) {}

public Q_SLOTS:
    QString GetAddress() const { return m_address; }

private:
    QString m_address;
};

class ShellSessionPermissionsTest : public QObject {
    Q_OBJECT

private:
    // The capture layer the rows read is the test's: the process's own would
    // ask this machine's session bus before the bus test below sets its own.
    std::shared_ptr<ScriptedScreenCapture> m_capture = std::make_shared<ScriptedScreenCapture>();

    // Builds an environment from the given pairs alone, with nothing taken from the process. Each
    // pair is split at its first equals sign: "DISPLAY=:0" gives the name DISPLAY and the value
    // ":0", and further equals signs would stay in the value.
    static QProcessEnvironment environment(const QStringList &pairs)
    {
        QProcessEnvironment env;
        for (const QString &pair : pairs)
            env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        return env;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Capture starts out as not yet allowed, the state the capture column of the table
        // assumes.
        m_capture->setPermission(ScreenCapture::notYetAllowed());
        ScreenCapture::setShared(m_capture);
    }

    void displayServer_data()
    {
        using D = SessionPermissions::DisplayServer;
        QTest::addColumn<QStringList>("variables");
        QTest::addColumn<D>("server");
        QTest::addColumn<bool>("capture");
        QTest::newRow("x11 session") << QStringList{"XDG_SESSION_TYPE=x11", "DISPLAY=:0"} << D::x11 << true;
        QTest::newRow("wayland session") << QStringList{"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-0"}
                                         << D::wayland << false;
        // Both displays are set and no session type is given: WAYLAND_DISPLAY decides, since an X
        // display is also there under XWayland.
        QTest::newRow("xwayland is wayland")
            << QStringList{"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0"} << D::wayland << false;
        QTest::newRow("plain X server") << QStringList{"DISPLAY=:99"} << D::x11 << true;
        // The session type alone is not enough: without DISPLAY there is no server to talk to.
        QTest::newRow("x11 type without a display") << QStringList{"XDG_SESSION_TYPE=x11"} << D::none << false;
        QTest::newRow("tty") << QStringList{"XDG_SESSION_TYPE=tty"} << D::none << false;
        QTest::newRow("nothing") << QStringList{} << D::none << false;
    }

    void displayServer()
    {
        QFETCH(QStringList, variables);
        QFETCH(SessionPermissions::DisplayServer, server);
        QFETCH(bool, capture);
        LinuxSessionPermissions permissions(environment(variables));
        QCOMPARE(permissions.displayServer(), server);
        QCOMPARE(permissions.screenCaptureAvailable(), capture);
        // Synthetic input shares the expected value with capture: true on X11, false on Wayland
        // and without a display.
        QCOMPARE(permissions.syntheticInputAvailable(), capture);
        // On Wayland the desktop's screen-cast consent decides.
        m_capture->setPermission(InterfacePermission::granted());
        // With consent granted, the Wayland rows turn from false to true, X11 stays true, and rows
        // without a display stay false.
        QCOMPARE(permissions.screenCaptureAvailable(), server != SessionPermissions::DisplayServer::none);
        // Put back because the capture object is shared: the next row expects the state before
        // consent.
        m_capture->setPermission(ScreenCapture::notYetAllowed());
    }

    void accessibilityIsReadAndSwitchedOnThroughTheBus()
    {
        if (!PrivateDBusDaemon::installed())
            QSKIP("dbus-daemon is not installed: AT-SPI status is tested on a private bus only");
        PrivateDBusDaemon daemon;
        const QByteArray address = daemon.start().toUtf8();
        QVERIFY(!address.isEmpty());
        // The session bus of this process is the private one from here on.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);

        // The launcher answers from this thread: a read that waited for its
        // answer would never get it.
        FakeA11yStatus status;
        // Created before registerObject, which exports the adaptors. The address handed out is the
        // private bus itself, so it serves as session bus and accessibility bus at once.
        new FakeA11yAddress(&status, QString::fromUtf8(address));
        QDBusConnection server = QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("a11y"));
        QVERIFY(server.registerService(QStringLiteral("org.a11y.Bus")));
        // Two flags for two interfaces: the properties come from the status object, GetAddress
        // from its adaptor.
        QVERIFY(server.registerObject(QStringLiteral("/org/a11y/bus"), &status,
                                      QDBusConnection::ExportAllProperties | QDBusConnection::ExportAdaptors));

        LinuxSessionPermissions permissions(environment({"XDG_SESSION_TYPE=wayland"}));
        // Both switches are off, so the answer is false whether or not the launcher has replied
        // yet.
        QVERIFY(!permissions.accessibilityEnabled());
        // A running screen reader counts as accessibility being on, even while IsEnabled is false.
        status.setScreenReader(true);
        QTRY_VERIFY(permissions.accessibilityEnabled());
        status.setScreenReader(false);
        QVERIFY(permissions.requestAccessibility());
        // Looks at the fake itself, so it shows that the request reached the launcher over the
        // bus; the next check shows the client seeing the result.
        QTRY_VERIFY(status.isEnabled());
        QTRY_VERIFY(permissions.accessibilityEnabled());

        // The tree finds the accessibility bus and reads the same switch,
        // without waiting either.
        {
            AtSpiAccessibilityTree tree;
            status.setEnabled(false);
            QTRY_COMPARE(tree.permission().reason(),
                         L("Autorisez l’accessibilité dans les réglages des actions sur l’ordinateur."));
            QVERIFY(!tree.permission().allowed);
            // A state, not a sentence: read after the language changed, the
            // reason speaks the new language.
            Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
            // Same tree and same switch as above; the language is the one thing changed, so a
            // sentence stored earlier would still be French here.
            QCOMPARE(tree.permission().reason(),
                     QStringLiteral("Allow accessibility in the computer actions settings."));
            // Back to French before going on, so the changed preference does not carry over.
            Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
            status.setEnabled(true);
            QTRY_VERIFY(tree.permission().allowed);
        }

        server.unregisterObject(QStringLiteral("/org/a11y/bus"));
        // Qt keeps a named connection open after the local handle goes away, so it is closed by
        // name, before the daemon stops.
        QDBusConnection::disconnectFromBus(QStringLiteral("a11y"));
        daemon.stop();
        // No launcher at all: not enabled, and asked in vain.
        LinuxSessionPermissions alone(environment({}));
        // Expects a plain false with the bus gone, without waiting for an answer.
        QVERIFY(!alone.accessibilityEnabled());
    }
};

QTEST_GUILESS_MAIN(ShellSessionPermissionsTest)
#include "ShellSessionPermissionsTest.moc"
