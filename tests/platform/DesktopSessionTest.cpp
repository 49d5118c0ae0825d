/*
 * Checks how environment variables and a platform name become a display kind, a desktop and a
 * desktop name, and how portal interface versions are read over D-Bus. The first test is a table:
 * its rows pass through readEnvironment, and a session built from the result is asked whether it
 * is a Wayland one. The two portal tests each start a private bus daemon, so the outcome does not
 * depend on the portals of the machine running them. One puts a fake portal on that bus through a
 * second connection; the other leaves the bus without one.
 */
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/DesktopSession.h"
#include "tests/support/PrivateDBusDaemon.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QSignalSpy>
#include <QTest>

// QTest keeps table cells as QVariant, so both enums must be known to the meta-type system before
// addColumn and QFETCH can carry them.
Q_DECLARE_METATYPE(DesktopSession::Display)
Q_DECLARE_METATYPE(DesktopSession::Desktop)

// A desktop portal with two interfaces, each with its version, answering
// from the test's own thread.
class FakeScreenCast : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.ScreenCast")
    Q_PROPERTY(uint version READ version)

public:
    explicit FakeScreenCast(QObject *parent) : QDBusAbstractAdaptor(parent) {}
    // Differs from the version of the other fake interface, so an answer stored under the wrong
    // interface shows up as a wrong number.
    uint version() const { return 4; }
};

class FakeRemoteDesktop : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.RemoteDesktop")
    Q_PROPERTY(uint version READ version)

public:
    explicit FakeRemoteDesktop(QObject *parent) : QDBusAbstractAdaptor(parent) {}
    uint version() const { return 1; }
};

class DesktopSessionTest : public QObject {
    Q_OBJECT

private:
    // Splits each pair at its first equals sign only: section with a start of 1 and no end keeps
    // the rest whole, so "A=b=c" gives A the value "b=c". The environment starts empty, so
    // variables of the shell running the test do not leak into a row.
    static QProcessEnvironment environment(const QStringList &pairs)
    {
        QProcessEnvironment env;
        for (const QString &pair : pairs)
            env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        return env;
    }

private Q_SLOTS:
    void displayAndDesktop_data()
    {
        using D = DesktopSession::Display;
        using K = DesktopSession::Desktop;
        QTest::addColumn<QStringList>("variables");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<D>("display");
        QTest::addColumn<K>("desktop");
        QTest::addColumn<QString>("name");
        QTest::newRow("X11 session") << QStringList{"XDG_SESSION_TYPE=x11", "DISPLAY=:0", "XDG_CURRENT_DESKTOP=XFCE"}
                                     << "xcb" << D::x11 << K::other << "XFCE";
        // The session type says Wayland while the platform is xcb: the pair of facts that makes
        // the expected display xwayland rather than x11.
        QTest::newRow("GNOME on Wayland, Tavrel on XWayland")
            << QStringList{"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-0", "DISPLAY=:0",
                           "XDG_CURRENT_DESKTOP=GNOME"}
            << "xcb" << D::xwayland << K::gnome << "GNOME";
        // XDG_CURRENT_DESKTOP may be a colon-separated list. From "ubuntu:GNOME" the expected name
        // is "GNOME", not the whole value.
        QTest::newRow("GNOME on Wayland, Tavrel native")
            << QStringList{"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-0", "XDG_CURRENT_DESKTOP=ubuntu:GNOME"}
            << "wayland" << D::wayland << K::gnome << "GNOME";
        // Without XDG_SESSION_TYPE, WAYLAND_DISPLAY has to be enough to recognise a Wayland
        // session, even though DISPLAY is set too.
        QTest::newRow("Plasma on Wayland without a session type")
            << QStringList{"WAYLAND_DISPLAY=wayland-0", "DISPLAY=:1", "XDG_CURRENT_DESKTOP=KDE"} << "xcb" << D::xwayland
            << K::kde << "KDE";
        // An empty platform stands for the time before Qt has chosen one, so the variables alone
        // must decide.
        QTest::newRow("sway, Tavrel before its window exists")
            << QStringList{"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-1", "XDG_CURRENT_DESKTOP=sway"} << ""
            << D::wayland << K::other << "sway";
        QTest::newRow("plain X server") << QStringList{"DISPLAY=:99"} << "xcb" << D::x11 << K::other << "";
        // The session type on its own is not enough: with no DISPLAY the answer is none, not x11.
        QTest::newRow("X11 type without a display") << QStringList{"XDG_SESSION_TYPE=x11"} << "" << D::none << K::other
                                                    << "";
        QTest::newRow("terminal") << QStringList{"XDG_SESSION_TYPE=tty"} << "" << D::none << K::other << "";
    }

    void displayAndDesktop()
    {
        QFETCH(QStringList, variables);
        QFETCH(QString, platform);
        QFETCH(DesktopSession::Display, display);
        QFETCH(DesktopSession::Desktop, desktop);
        QFETCH(QString, name);
        const DesktopSession::Environment read = DesktopSession::readEnvironment(environment(variables), platform);
        QCOMPARE(read.display, display);
        QCOMPARE(read.desktop, desktop);
        QCOMPARE(read.desktopName, name);
        // An empty map is a portal answer with nothing in it, unlike the nullopt of the tests
        // below, which means not asked yet. No bus is needed here.
        const DesktopSession session(read, QMap<QString, uint>{});
        // Both ways of showing windows in a Wayland session count, xwayland included; x11 and none
        // do not.
        QCOMPARE(session.waylandSession(), display == DesktopSession::Display::xwayland ||
                                               display == DesktopSession::Display::wayland);
    }

    // The portal answers from this thread: a question that waited for its
    // answer would never get it.
    void portalsAreAskedWithoutWaiting()
    {
        if (!PrivateDBusDaemon::installed())
            QSKIP("dbus-daemon is not installed: the portal list is read on a private bus only");
        PrivateDBusDaemon daemon;
        const QString address = daemon.start();
        QVERIFY(!address.isEmpty());
        // Declared after the daemon and so destroyed before it. The adaptors below are children of
        // this object, which deletes them.
        QObject portal;
        new FakeScreenCast(&portal);
        new FakeRemoteDesktop(&portal);
        // Two separately named connections to one bus act as two programs, so the calls travel
        // through the daemon as they would to a real portal.
        QDBusConnection server = QDBusConnection::connectToBus(address, QStringLiteral("portal"));
        // The object is exported before the service name is claimed, so whoever sees the name also
        // finds the object. ExportAdaptors publishes the two child adaptors.
        QVERIFY(server.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                      QDBusConnection::ExportAdaptors));
        QVERIFY(server.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
        QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("client"));

        DesktopSession session({DesktopSession::Display::xwayland, DesktopSession::Desktop::gnome, QStringLiteral("GNOME")},
                               std::nullopt, client);
        QSignalSpy answered(&session, &DesktopSession::portalsAnswered);
        session.askPortals();
        // No event loop has run since askPortals, so no reply can have been handled. Until one is,
        // a portal counts as absent.
        QVERIFY(!session.portalsKnown());
        QVERIFY(!session.hasPortal(DesktopSession::screenCastPortal));
        // Runs the event loop while it waits, which lets the fake portal answer and the session
        // receive the replies.
        QTRY_VERIFY(session.portalsKnown());
        QCOMPARE(answered.size(), 1);
        QCOMPARE(session.portalVersion(DesktopSession::screenCastPortal), std::optional<uint>(4));
        QCOMPARE(session.portalVersion(DesktopSession::remoteDesktopPortal), std::optional<uint>(1));
        // The portal service is there but has no such interface, which must read as absent rather
        // than leave the answer open.
        QVERIFY(!session.hasPortal(DesktopSession::globalShortcutsPortal));
        // Known once: asking again changes nothing and awaits nothing.
        session.askPortals();
        // A deadline of 0 ms leaves no time for another round trip, so this passes only if the
        // answer is already there. The signal count below must stay at 1.
        QVERIFY(Async::waitFor(session.portalsRead(QDeadlineTimer(0))));
        QCOMPARE(answered.size(), 1);
        // Qt keeps a named connection open until it is closed by that name, so both are closed
        // before the daemon goes.
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
    }

    void aSessionWithoutAPortalKnowsItHasNone()
    {
        if (!PrivateDBusDaemon::installed())
            QSKIP("dbus-daemon is not installed: the portal list is read on a private bus only");
        PrivateDBusDaemon daemon;
        const QString address = daemon.start();
        QVERIFY(!address.isEmpty());
        QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("lonely"));
        DesktopSession session({DesktopSession::Display::wayland, DesktopSession::Desktop::other, QStringLiteral("sway")},
                               std::nullopt, client);
        // Here askPortals is not called first: portalsRead has to bring the answer by itself. The
        // minute is only an upper limit.
        QVERIFY(Async::waitFor(session.portalsRead(QDeadlineTimer(60000))));
        // Nobody owns the portal name on this bus, and that failure has to count as a final
        // answer, not as still unknown.
        QVERIFY(session.portalsKnown());
        QVERIFY(!session.hasPortal(DesktopSession::screenCastPortal));
        QVERIFY(!session.hasPortal(DesktopSession::remoteDesktopPortal));
        QDBusConnection::disconnectFromBus(QStringLiteral("lonely"));
    }
};

QTEST_GUILESS_MAIN(DesktopSessionTest)
#include "DesktopSessionTest.moc"
