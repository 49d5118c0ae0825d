// The headless GNOME session that tests run in: it starts, answers as GNOME on
// Wayland with its portals, holds the wake lock through its logind stand-in,
// serves notifications, and mutter's pointer and keyboard reach the shell.

#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/LogindSleepInhibitor.h"
#include "tests/support/GnomeSession.h"
#include "tests/support/MutterInput.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>


class GnomeSessionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TAVREL_NEED_DESKTOP_SESSION(GnomeSession::current()); }

    void theSessionIsGnomeOnWaylandWithItsPortals()
    {
        DesktopSession &session = DesktopSession::current();
        QCOMPARE(session.display(), DesktopSession::Display::xwayland);
        QCOMPARE(session.desktop(), DesktopSession::Desktop::gnome);
        QVERIFY(session.waylandSession());
        QVERIFY(Async::waitFor(session.portalsRead(QDeadlineTimer(120000))));
        QVERIFY(session.portalVersion(DesktopSession::screenCastPortal).value_or(0) >= 4);
        QVERIFY(session.hasPortal(DesktopSession::remoteDesktopPortal));
        QVERIFY(session.hasPortal(DesktopSession::screenshotPortal));
    }

    void theWakeLockAndNotificationsAreServed()
    {
        QVERIFY(QDBusConnection::sessionBus().interface()->isServiceRegistered(
            QStringLiteral("org.freedesktop.Notifications")));
        LogindSleepInhibitor inhibitor;
        QSignalSpy settled(&inhibitor, &LogindSleepInhibitor::settled);
        inhibitor.begin();
        QTRY_VERIFY(!settled.isEmpty());
        QVERIFY(inhibitor.holds());
        inhibitor.end();
    }

    // The shell's own "Activities" button and Escape key: what they do is
    // read back from the shell.
    void mutterPointerAndKeysReachTheShell()
    {
        MutterInput input;
        QVERIFY2(input.ready(), qPrintable(input.failure()));
        QVERIFY(!overviewShown());
        QVERIFY2(input.clickAt(QPointF(40, 16)), qPrintable(input.failure()));
        QTRY_VERIFY(overviewShown());
        QVERIFY2(input.key(QStringLiteral("Escape")), qPrintable(input.failure()));
        QTRY_VERIFY(!overviewShown());
    }

private:
    static bool overviewShown()
    {
        QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.gnome.Shell") << QStringLiteral("OverviewActive");
        const QDBusMessage reply = QDBusConnection::sessionBus().call(get);
        return qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool();
    }
};

TAVREL_GNOME_SESSION_MAIN(GnomeSessionTest)
#include "gnome_session_test.moc"
