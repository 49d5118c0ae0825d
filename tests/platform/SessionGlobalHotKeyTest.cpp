/*
 * Checks which kind of global hot key SessionGlobalHotKey::make builds for a described desktop
 * session, and which desktop's key bindings go with it. Each data row describes a session by
 * display, desktop and desktop name; the test builds a DesktopSession from these values instead of
 * asking the running desktop, then looks at the concrete class of the key it gets. X11 rows expect
 * a grab, the Wayland and XWayland rows a DesktopShortcutHotKey.
 */
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/DesktopShortcutHotKey.h"
#include "Tavrel/platform/SessionGlobalHotKey.h"
#include "Tavrel/platform/X11GlobalHotKey.h"

#include <QTest>

// Which global key each session gets, from the one answer about the session.
class SessionGlobalHotKeyTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void keyFollowsTheSession_data()
    {
        using Display = DesktopSession::Display;
        using Desktop = DesktopSession::Desktop;
        // The enums travel as int, so they need no metatype declaration to serve as test columns;
        // the test casts them back.
        QTest::addColumn<int>("display");
        QTest::addColumn<int>("desktop");
        QTest::addColumn<QString>("desktopName");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("keysOf");
        const int gnome = int(DesktopKeyBindings::Desktop::gnome);
        const int kde = int(DesktopKeyBindings::Desktop::kde);
        const int xfce = int(DesktopKeyBindings::Desktop::xfce);
        const int other = int(DesktopKeyBindings::Desktop::other);
        QTest::newRow("GNOME on X11") << int(Display::x11) << int(Desktop::gnome) << "GNOME"
                                      << "grab" << gnome;
        // XWayland offers an X server, yet the session is a Wayland one, so the expected key is
        // the desktop's shortcut and not a grab.
        QTest::newRow("GNOME on Wayland, Tavrel on XWayland")
            << int(Display::xwayland) << int(Desktop::gnome) << "GNOME"
            << "GNOME shortcut" << gnome;
        QTest::newRow("GNOME on Wayland, Tavrel native") << int(Display::wayland) << int(Desktop::gnome) << "GNOME"
                                                         << "GNOME shortcut" << gnome;
        QTest::newRow("KDE Plasma on Wayland") << int(Display::xwayland) << int(Desktop::kde) << "KDE"
                                               << "desktop's settings" << kde;
        QTest::newRow("KDE Plasma on X11") << int(Display::x11) << int(Desktop::kde) << "KDE"
                                           << "grab" << kde;
        // Xfce comes in as Desktop::other here, the same as openbox below; the name "XFCE" is what
        // sets the two rows apart, giving xfce bindings instead of other.
        QTest::newRow("Xfce") << int(Display::x11) << int(Desktop::other) << "XFCE"
                              << "grab" << xfce;
        QTest::newRow("openbox") << int(Display::x11) << int(Desktop::other) << ""
                                 << "grab" << other;
        QTest::newRow("sway") << int(Display::wayland) << int(Desktop::other) << "sway"
                              << "desktop's settings" << other;
    }
    void keyFollowsTheSession()
    {
        QFETCH(int, display);
        QFETCH(int, desktop);
        QFETCH(QString, desktopName);
        QFETCH(QString, kind);
        QFETCH(int, keysOf);
        DesktopSession::Environment environment;
        environment.display = DesktopSession::Display(display);
        environment.desktop = DesktopSession::Desktop(desktop);
        environment.desktopName = desktopName;
        // The session rests on the environment filled in above, with an empty map as its second
        // argument.
        const DesktopSession session(environment, QMap<QString, uint>());
        const std::unique_ptr<GlobalHotKey> key = SessionGlobalHotKey::make(
            session, QStringLiteral("Tavrel"), QStringLiteral("tavrel tavrel://quick-access"));
        QVERIFY(key);
        if (kind == QLatin1String("grab")) {
            QVERIFY(dynamic_cast<X11GlobalHotKey *>(key.get()));
        } else {
            // Both remaining kinds share this class. They differ in addsDesktopShortcut(): true
            // for "GNOME shortcut", false for "desktop's settings", where the KDE and sway rows
            // fall.
            QVERIFY(dynamic_cast<DesktopShortcutHotKey *>(key.get()));
            // GNOME's shortcuts are written by Tavrel when gnome-settings-daemon's
            // settings are installed (the desktop packages the tests run with).
            QCOMPARE(key->addsDesktopShortcut(), kind == QLatin1String("GNOME shortcut"));
        }
        // Checked for grabs too: "KDE Plasma on X11" gets a grab but still has to report the kde
        // bindings.
        QCOMPARE(int(SessionGlobalHotKey::desktop(session)), keysOf);
    }
};

QTEST_GUILESS_MAIN(SessionGlobalHotKeyTest)
#include "SessionGlobalHotKeyTest.moc"
