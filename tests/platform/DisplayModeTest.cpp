#include "Tavrel/platform/DisplayMode.h"

#include <QTest>

// Tavrel chooses how it meets the display before the application object
// exists, whatever packages happen to be installed: an X11 client whenever
// an X server is named (XWayland inside a Wayland session), since the
// companion, the global key and window activation need X11.
class DisplayModeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void choosesX11WhereAnXServerIsNamed_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("wayland");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("Wayland session with XWayland") << ""
                                                       << ":0"
                                                       << "wayland-0"
                                                       << "xcb;wayland";
        QTest::newRow("X11 session") << ""
                                     << ":0"
                                     << ""
                                     << "xcb;wayland";
        // Nothing else can show a window there: Qt's own choice.
        QTest::newRow("Wayland without XWayland") << ""
                                                  << ""
                                                  << "wayland-0"
                                                  << "";
        QTest::newRow("no display") << ""
                                    << ""
                                    << ""
                                    << "";
        // Asked for by the user (or a test): kept.
        QTest::newRow("asked for Wayland") << "wayland"
                                           << ":0"
                                           << "wayland-0"
                                           << "wayland";
        QTest::newRow("asked for offscreen") << "offscreen"
                                             << ":0"
                                             << ""
                                             << "offscreen";
    }
    void choosesX11WhereAnXServerIsNamed()
    {
        QFETCH(QString, platform);
        QFETCH(QString, display);
        QFETCH(QString, wayland);
        QFETCH(QString, chosen);
        DisplayMode::Environment environment;
        environment.platform = platform;
        environment.display = display;
        environment.waylandDisplay = wayland;
        QCOMPARE(DisplayMode::platformFor(environment), chosen);
    }

    // Applied to this process's environment while the application object
    // is made, where Qt reads it; the programs Tavrel starts later do not
    // inherit the choice.
    void appliedOnlyWhileTheApplicationIsMade()
    {
        qunsetenv("QT_QPA_PLATFORM");
        qputenv("DISPLAY", ":57");
        qputenv("WAYLAND_DISPLAY", "wayland-57");
        {
            DisplayMode::Choice choice;
            QCOMPARE(qgetenv("QT_QPA_PLATFORM"), QByteArray("xcb;wayland"));
            choice.restore();
            QVERIFY(!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"));
        }
        QVERIFY(!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"));
        qputenv("QT_QPA_PLATFORM", "offscreen");
        {
            DisplayMode::Choice choice;
            QCOMPARE(qgetenv("QT_QPA_PLATFORM"), QByteArray("offscreen"));
        }
        QCOMPARE(qgetenv("QT_QPA_PLATFORM"), QByteArray("offscreen"));
    }
};

QTEST_GUILESS_MAIN(DisplayModeTest)
#include "DisplayModeTest.moc"
