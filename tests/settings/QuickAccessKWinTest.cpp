// The quick-access key under KDE's window manager, on X11 (kwin_x11 on an
// Xvfb of the test's own) and on Wayland (kwin_wayland on a virtual output,
// Tavrel on its XWayland). On X11 the default key is free and its press
// brings the quick panel up with the focus while another application was
// active and in use; on Wayland no key is taken, and the settings say which
// command to bind in KDE's own shortcuts.

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/SessionGlobalHotKey.h"
#include "Tavrel/services/QuickAccessLink.h"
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
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QKeySequence>
#include <QProcess>
#include <QTest>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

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
        if (session->kind() != KWinSession::Kind::x11)
            QSKIP("an X11 session's key");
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

    void waylandSessionSaysWhichCommandToBind()
    {
        if (session->kind() != KWinSession::Kind::wayland)
            QSKIP("a Wayland session's key");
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

        // As the application chooses it, from the session it runs in.
        const DesktopSession &desktop = DesktopSession::current();
        QCOMPARE(desktop.display(), DesktopSession::Display::xwayland);
        QCOMPARE(desktop.desktop(), DesktopSession::Desktop::kde);
        const QString command = QuickAccessLink::command(QStringLiteral("/usr/bin/tavrel"));
        TavrelQuickAccess quick(SessionGlobalHotKey::make(desktop, QStringLiteral("Tavrel"), command));
        quick.setDesktop(SessionGlobalHotKey::desktop(desktop));
        quick.attach(&store);
        QVERIFY(!quick.hotKey().isGrabbed());
        QVERIFY(!quick.hotKey().addsDesktopShortcut());
        QVERIFY(quick.error());
        QVERIFY2(quick.error()->contains(QStringLiteral("associez Ctrl+Alt+Espace à la commande")),
                 qPrintable(*quick.error()));
        // KRunner's key is KDE's own.
        QVERIFY(!quick.setKey(QKeySequence(Qt::ALT | Qt::Key_Space)));
        quick.stop();
        Keychain::setShared(nullptr);
    }

    // The default key is none that KDE's window manager binds out of the
    // box, and every chord it binds is one Tavrel refuses on KDE Plasma:
    // read from the global shortcuts KWin registers with its kglobalaccel
    // (kwin_wayland serves it itself), each with its keys and default keys.
    // The session runs without KWin's screen locker, whose Meta+L the list
    // holds too.
    void defaultKeyIsNoneOfKdesOwn()
    {
        if (session->kind() != KWinSession::Kind::wayland)
            QSKIP("kwin_wayland serves the global shortcuts");
        const QString service = QStringLiteral("org.kde.kglobalaccel");
        QDBusInterface accel(service, QStringLiteral("/kglobalaccel"), QStringLiteral("org.kde.KGlobalAccel"));
        // KWin registers its components as it starts its parts.
        QList<QDBusObjectPath> components;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QDBusReply<QList<QDBusObjectPath>> reply = accel.call(QStringLiteral("allComponents"));
                components = reply.isValid() ? reply.value() : QList<QDBusObjectPath>();
                QStringList paths;
                for (const QDBusObjectPath &path : std::as_const(components))
                    paths.append(path.path());
                return paths.contains(QStringLiteral("/component/kwin"));
            }(),
            slow);
        QStringList notKept;
        int read = 0;
        for (const QDBusObjectPath &component : std::as_const(components)) {
            QDBusInterface shortcuts(service, component.path(), QStringLiteral("org.kde.kglobalaccel.Component"));
            const QDBusMessage reply = shortcuts.call(QStringLiteral("allShortcutInfos"));
            QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
            // (context, its name, component, its name, action, its name,
            // keys, default keys), keys as Qt's combined key codes.
            const QDBusArgument infos = reply.arguments().value(0).value<QDBusArgument>();
            infos.beginArray();
            while (!infos.atEnd()) {
                QString context, contextName, unique, uniqueName, action, actionName;
                QList<int> keys, defaults;
                infos.beginStructure();
                infos >> context >> contextName >> unique >> uniqueName >> action >> actionName >> keys >> defaults;
                infos.endStructure();
                ++read;
                // Some of KWin's defaults are left unbound until the user
                // takes them: still the desktop's keys.
                for (const int key : keys + defaults) {
                    const QKeyCombination chord = QKeyCombination::fromCombined(key);
                    const QString where = component.path() + QLatin1Char(' ') + action + QLatin1Char(' ') +
                                          QKeySequence(chord).toString(QKeySequence::PortableText);
                    QVERIFY2(QKeySequence(chord) != TavrelQuickAccess::defaultKey(), qPrintable(where));
                    if (chord.keyboardModifiers() != Qt::NoModifier &&
                        !DesktopKeyBindings::owns(DesktopKeyBindings::Desktop::kde, chord))
                        notKept.append(where);
                }
            }
            infos.endArray();
        }
        QVERIFY(read > 0);
        QVERIFY2(notKept.isEmpty(), qPrintable(notKept.join(QLatin1String(", "))));
    }

private:
    std::unique_ptr<XReader> m_x;
};

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--probe") == 0)
        return runProbe(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "--session") == 0) {
        const bool wayland = std::strcmp(argv[2], "wayland") == 0;
        std::printf("Quick access under kwin_%s\n", wayland ? "wayland" : "x11");
        std::fflush(stdout);
        KWinSession kwin(wayland ? KWinSession::Kind::wayland : KWinSession::Kind::x11);
        session = &kwin;
        if (kwin.running()) {
            kwin.enter();
            qputenv("QT_QPA_PLATFORM", "xcb");
        } else {
            // The test case says why, or fails.
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        std::vector<char *> arguments{argv[0]};
        arguments.insert(arguments.end(), argv + 3, argv + argc);
        int count = int(arguments.size());
        arguments.push_back(nullptr);
        QApplication application(count, arguments.data());
        QuickAccessKWinTest test;
        return QTest::qExec(&test, count, arguments.data());
    }
    // Once for each session, each in a process of its own: an application
    // connects to one X display for its life.
    int status = 0;
    for (const char *kind : {"x11", "wayland"}) {
        std::vector<char *> arguments{argv[0], const_cast<char *>("--session"), const_cast<char *>(kind)};
        arguments.insert(arguments.end(), argv + 1, argv + argc);
        arguments.push_back(nullptr);
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            ::execv("/proc/self/exe", arguments.data());
            ::_exit(127);
        }
        int result = 0;
        if (child < 0 || ::waitpid(child, &result, 0) != child || !WIFEXITED(result) || WEXITSTATUS(result) != 0)
            status = 1;
    }
    return status;
}

#include "QuickAccessKWinTest.moc"
