// The quick-access key under KDE's window manager on X11 (kwin_x11 on an
// Xvfb of the test's own): the default key is free there, and its press
// brings the quick panel up with the focus while another application was
// active and in use.

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/platform/X11GlobalHotKey.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/services/widgets/TavrelQuickAccess.h"
#include "Tavrel/store/AssistantStore.h"
#include "tests/support/KWinSession.h"
#include "tests/support/XReader.h"

#include <QApplication>
#include <QProcess>
#include <QTest>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's macro, not ModelAvailability's.
#undef Status

namespace {

KWinSession *session = nullptr;

// A program started slowly on a loaded machine: a bound that only catches a
// hang.
constexpr int slow = 600000;

// Another application's window. Runs in a child process.
int runProbe(int argc, char **argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Probe"));
    window.setGeometry(0, 0, 500, 400);
    window.show();
    return application.exec();
}

// The user's keyboard, through XTest.
void press(Display *display, std::initializer_list<KeySym> modifiers, KeySym key)
{
    for (KeySym modifier : modifiers)
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, modifier), True, 0);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), True, 0);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), False, 0);
    for (KeySym modifier : modifiers)
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, modifier), False, 0);
    XSync(display, False);
}

} // namespace

class QuickAccessKWinTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        TAVREL_NEED_KWIN_SESSION(*session);
        m_x = std::make_unique<XReader>();
        QVERIFY(m_x->display());
        QVERIFY(m_x->managed());
    }

    void keyBringsThePanelOverAnotherApplication()
    {
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        Keychain::setShared(std::make_shared<MemoryKeychain>());
        ScriptedModelAvailability availability{ModelAvailability::Status::available};
        TavrelWakeLock wakeLock{std::make_unique<RecordingSleepInhibitor>()};
        AssistantStore::Environment environment;
        environment.preferences = &Preferences::standard();
        environment.availability = &availability;
        environment.wakeLock = &wakeLock;
        AssistantStore store(environment);

        TavrelQuickAccess quick(std::make_unique<X11GlobalHotKey>());
        quick.setDesktop(DesktopKeyBindings::Desktop::kde);
        quick.attach(&store);
        QVERIFY2(!quick.error(), qPrintable(quick.error().value_or(QString())));
        QVERIFY(quick.hotKey().isGrabbed());

        // Tavrel's own window first, then another application's, active.
        QWidget main;
        main.setWindowTitle(QStringLiteral("Tavrel"));
        main.setGeometry(600, 100, 500, 400);
        main.show();
        QTRY_VERIFY_WITH_TIMEOUT(m_x->viewable(main.winId()), slow);
        QProcess probe;
        probe.setProgram(QCoreApplication::applicationFilePath());
        probe.setArguments({QStringLiteral("--probe")});
        probe.start();
        QVERIFY(probe.waitForStarted(slow));
        XReader::XWindow other = 0;
        QTest::qWaitFor([&] { return (other = m_x->shownWindowOf(probe.processId())) != 0; }, slow);
        QVERIFY2(other, "the other application's window did not show");
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (m_x->activeWindow() != other)
                    m_x->activate(other);
                return m_x->activeWindow() == other;
            },
            slow));
        // The user works in it: its time of use is now later than any event
        // Tavrel had.
        press(m_x->display(), {}, XK_a);

        press(m_x->display(), {XK_Control_L, XK_Alt_L}, XK_space);
        QTRY_VERIFY_WITH_TIMEOUT(quick.panel() && quick.panel()->isVisible(), slow);
        QTRY_COMPARE_WITH_TIMEOUT(m_x->activeWindow(), XReader::XWindow(quick.panel()->winId()), slow);
        QTRY_VERIFY_WITH_TIMEOUT(quick.panel()->isActiveWindow(), slow);

        quick.stop();
        probe.kill();
        probe.waitForFinished(slow);
        Keychain::setShared(nullptr);
    }

private:
    std::unique_ptr<XReader> m_x;
};

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--probe") == 0)
        return runProbe(argc, argv);
    KWinSession kwin(KWinSession::Kind::x11);
    session = &kwin;
    if (kwin.running()) {
        kwin.enter();
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        // The test case says why, or fails.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    QuickAccessKWinTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "QuickAccessKWinTest.moc"
