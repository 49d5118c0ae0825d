// The headless GNOME session that tests run in: it starts, answers as GNOME on
// Wayland with its portals, holds the wake lock through its logind stand-in,
// serves notifications, and mutter's pointer and keyboard reach the shell; a
// session started with a scaled monitor shows it at that scale.

#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/LogindSleepInhibitor.h"
#include "tests/support/GnomeSession.h"
#include "tests/support/MutterInput.h"
#include "tests/support/ScreenPicture.h"
#include "tests/support/TempXdg.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QScopeGuard>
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

    // The scale as the shell reports it and as its screen shows it: the top
    // bar, laid out in logical pixels, is that many times as tall in the
    // picture as in the unscaled session's. 200 % keeps mutter's layout in
    // pixels, as GNOME's display settings do; a fractional scale needs its
    // logical layout.
    void aScaledMonitorIsShownAtItsScale_data()
    {
        QTest::addColumn<double>("scale");
        QTest::addColumn<uint>("layoutMode");
        QTest::newRow("200 %") << 2.0 << 2u;
        QTest::newRow("150 %") << 1.5 << 1u;
    }

    void aScaledMonitorIsShownAtItsScale()
    {
        QFETCH(double, scale);
        QFETCH(uint, layoutMode);
        QString failure;
        const std::optional<QImage> unscaled = ScreenPicture::take(&failure);
        QVERIFY2(unscaled, qPrintable(failure));
        const int unscaledBar = topBarHeight(*unscaled);
        QVERIFY(unscaledBar > 10);

        // A session of its own settings, as another user's.
        TempXdg folders;
        const QSize monitor(1920, 1080);
        GnomeSession scaled(GnomeSession::Options{.monitor = monitor, .scale = scale});
        TAVREL_NEED_DESKTOP_SESSION(&scaled);
        const QString name = QStringLiteral("scaled-session");
        const auto disconnect = qScopeGuard([&] { QDBusConnection::disconnectFromBus(name); });
        QDBusConnection bus =
            QDBusConnection::connectToBus(scaled.environment().value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")), name);
        QVERIFY(bus.isConnected());

        const QDBusMessage state = bus.call(QDBusMessage::createMethodCall(
            QStringLiteral("org.gnome.Mutter.DisplayConfig"), QStringLiteral("/org/gnome/Mutter/DisplayConfig"),
            QStringLiteral("org.gnome.Mutter.DisplayConfig"), QStringLiteral("GetCurrentState")));
        QCOMPARE(state.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(logicalMonitorScales(state), QList<double>{scale});
        QCOMPARE(displayProperty(state, QStringLiteral("layout-mode")).toUInt(), layoutMode);

        const std::optional<QImage> picture = ScreenPicture::take(&failure, bus);
        QVERIFY2(picture, qPrintable(failure));
        QCOMPARE(picture->size(), monitor);
        QVERIFY2(qAbs(topBarHeight(*picture) - unscaledBar * scale) <= 1,
                 qPrintable(QStringLiteral("top bar of %1 px at scale 1, %2 px here")
                                .arg(unscaledBar)
                                .arg(topBarHeight(*picture))));
        QVERIFY2(scaled.stop(), qPrintable(scaled.failure()));
    }

private:
    // The shell's black top bar, read down a column right of the clock, where
    // neither its menus nor a notification's banner are drawn.
    static int topBarHeight(const QImage &screen)
    {
        const int x = screen.width() * 85 / 100;
        int y = 0;
        while (y < screen.height() && qRed(screen.pixel(x, y)) < 12 && qGreen(screen.pixel(x, y)) < 12 &&
               qBlue(screen.pixel(x, y)) < 12)
            ++y;
        return y;
    }

    // GetCurrentState's logical monitors: a(iiduba(ssss)a{sv}), the scale third.
    static QList<double> logicalMonitorScales(const QDBusMessage &state)
    {
        QList<double> scales;
        const QDBusArgument monitors = state.arguments().value(2).value<QDBusArgument>();
        monitors.beginArray();
        while (!monitors.atEnd()) {
            int x = 0;
            int y = 0;
            double scale = 0;
            monitors.beginStructure();
            monitors >> x >> y >> scale;
            scales.append(scale);
            // The rest of the structure is read over, not needed.
            uint transform = 0;
            bool primary = false;
            monitors >> transform >> primary;
            monitors.beginArray();
            while (!monitors.atEnd()) {
                QString connector, vendor, product, serial;
                monitors.beginStructure();
                monitors >> connector >> vendor >> product >> serial;
                monitors.endStructure();
            }
            monitors.endArray();
            QVariantMap properties;
            monitors >> properties;
            monitors.endStructure();
        }
        monitors.endArray();
        return scales;
    }

    static QVariant displayProperty(const QDBusMessage &state, const QString &key)
    {
        QVariantMap properties;
        state.arguments().value(3).value<QDBusArgument>() >> properties;
        return properties.value(key);
    }

    static bool overviewShown()
    {
        QDBusMessage get =
            QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell"),
                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.gnome.Shell") << QStringLiteral("OverviewActive");
        const QDBusMessage reply = QDBusConnection::sessionBus().call(get);
        return qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool();
    }
};

TAVREL_GNOME_SESSION_MAIN(GnomeSessionTest)
#include "gnome_session_test.moc"
