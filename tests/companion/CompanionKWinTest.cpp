// The companion under KDE's window manager: kwin_x11 on an Xvfb of the
// test's own, and kwin_wayland on a virtual output, where the companion is
// an X11 client of its XWayland. This program runs itself once for each
// session (--session x11|wayland); Qt runs on xcb in both. The other
// application is a second process of this program (an X11 client) or, on
// Wayland, gnome-calculator, a native Wayland client.
#include "Tavrel/companion/widgets/CompanionPetPanel.h"
#include "Tavrel/companion/widgets/CompanionPetView.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/ScriptedSessionEvents.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "tests/support/KWinSession.h"
#include "tests/support/ScreenPixels.h"
#include "tests/support/XReader.h"

#include <QAbstractNativeEventFilter>
#include <QHash>
#include <QPointer>
#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

KWinSession *session = nullptr;

// Where pictures go when asked (TAVREL_COMPANION_SHOTS); empty otherwise.
QString shotsFolder()
{
    return qEnvironmentVariable("TAVREL_COMPANION_SHOTS");
}

// Another application's window, made active. Runs in a child process.
int runProbe(int argc, char **argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Probe"));
    window.setStyleSheet(QStringLiteral("background: #2b3a55;"));
    window.setGeometry(0, 0, QByteArray(argv[2]).toInt(), QByteArray(argv[3]).toInt());
    window.show();
    window.activateWindow();
    return application.exec();
}

// Counts the unmaps of some of this application's windows that the server
// reports: a window the manager hides, even for a moment, is unmapped.
class UnmapNotices : public QAbstractNativeEventFilter {
public:
    UnmapNotices() { qApp->installNativeEventFilter(this); }
    ~UnmapNotices() override { qApp->removeNativeEventFilter(this); }
    UnmapNotices(const UnmapNotices &) = delete;
    UnmapNotices &operator=(const UnmapNotices &) = delete;

    int count(const QWidget *window) const { return m_counts.value(xcb_window_t(window->winId())); }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if (type == "xcb_generic_event_t" && (event->response_type & 0x7f) == XCB_UNMAP_NOTIFY)
            ++m_counts[reinterpret_cast<const xcb_unmap_notify_event_t *>(event)->window];
        return false;
    }

private:
    QHash<xcb_window_t, int> m_counts;
};

// What KWin's scripts report on the session bus: the process of each
// window KWin made active, and where a window is.
class ActivationReports : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.zefra.local.test.Activations")
public:
    using QObject::QObject;
    QStringList pids;
    QString frame;

public Q_SLOTS:
    Q_SCRIPTABLE void activated(const QString &pid) { pids.append(pid); }
    // "x y width height"
    Q_SCRIPTABLE void placed(const QString &place) { frame = place; }
};

} // namespace

class CompanionKWinTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void panelsCarryTheirWindowManagerStates();
    void panelsStayWhileAnotherApplicationIsActive_data();
    void panelsStayWhileAnotherApplicationIsActive();
    void clicksPassThroughTransparentPixels();

private:
    void make();
    // Shows a window of this application and makes it the active one.
    void activateOwnWindow(QWidget &window);
    // Starts another application's X11 window; 0 when it did not show.
    XReader::XWindow startProbe(QProcess &probe);
    bool activateProbe(XReader::XWindow window);
    // Has KWin make the window of process `pid` the active one, as the task
    // bar does: KWin's focus-stealing rules may leave a new window of a
    // program it did not start inactive.
    bool activateByScript(pid_t pid);
    // The frame of the normal window of process `pid`, as KWin has it.
    QRect frameByScript(pid_t pid);

    std::unique_ptr<XReader> m_x;
    ActivationReports m_reports;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<ScriptedSessionEvents> m_events;
    TavrelPrivacy m_privacy{TavrelPrivacy::Options{.monitor = false}};
    std::unique_ptr<TavrelCompanion> m_companion;
};

void CompanionKWinTest::initTestCase()
{
    TAVREL_NEED_KWIN_SESSION(*session);
    m_x = std::make_unique<XReader>();
    QVERIFY(m_x->display());
    QVERIFY(m_x->managed());
    QVERIFY(QDBusConnection::sessionBus().registerObject(QStringLiteral("/Activations"), &m_reports,
                                                         QDBusConnection::ExportScriptableSlots));
}

void CompanionKWinTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_preferences = std::make_unique<Preferences>(m_dir->filePath(QStringLiteral("preferences.json")));
    // Paused: the pet stays where it is put, so clicks find it.
    m_preferences->update({{"companionEnabled", true}, {"companionPaused", true}});
    m_events = std::make_unique<ScriptedSessionEvents>();
    m_privacy.setLocked(false);
}

void CompanionKWinTest::cleanup()
{
    if (m_companion)
        m_companion->stop();
    m_companion.reset();
    m_events.reset();
}

void CompanionKWinTest::make()
{
    TavrelCompanion::Options options;
    options.preferences = m_preferences.get();
    options.memoryPath = m_dir->filePath(QStringLiteral("memory.json"));
    options.privacy = &m_privacy;
    options.sessionEvents = m_events.get();
    m_companion = std::make_unique<TavrelCompanion>(options);
    m_companion->attach(nullptr);
    QVERIFY2(!m_companion->error(), qPrintable(m_companion->error().value_or(QString())));
    QVERIFY(m_companion->petPanel());
    QVERIFY(QTest::qWaitForWindowExposed(m_companion->petPanel(), TAVREL_TEST_WAIT_MS));
    QTRY_VERIFY(m_x->viewable(m_companion->petPanel()->winId()));
}

void CompanionKWinTest::activateOwnWindow(QWidget &window)
{
    window.show();
    QTRY_VERIFY(m_x->viewable(window.winId()));
    // Asked again until done: KWin, busy with the new window, may let the
    // first request go.
    QTRY_VERIFY((m_x->activate(window.winId()), m_x->activeWindow() == window.winId()));
}

XReader::XWindow CompanionKWinTest::startProbe(QProcess &probe)
{
    probe.setProgram(QCoreApplication::applicationFilePath());
    probe.setArguments({QStringLiteral("--probe"), QStringLiteral("600"), QStringLiteral("400")});
    probe.start();
    if (!probe.waitForStarted(TAVREL_TEST_WAIT_MS))
        return 0;
    // A new process of this program under the sanitizers on a loaded
    // machine can take minutes to map its window.
    XReader::XWindow window = 0;
    QTest::qWaitFor(
        [&] {
            window = m_x->shownWindowOf(probe.processId());
            return window || probe.state() != QProcess::Running;
        },
        600000);
    if (!window)
        qWarning("the probe's window is not shown");
    return window;
}

bool CompanionKWinTest::activateProbe(XReader::XWindow window)
{
    // Asked again until done: KWin, busy with a new window, may let a
    // request go.
    QTest::qWaitFor(
        [&] {
            if (m_x->activeWindow() != window)
                m_x->activate(window);
            return m_x->activeWindow() == window;
        },
        TAVREL_TEST_WAIT_MS);
    return m_x->activeWindow() == window;
}

bool CompanionKWinTest::activateByScript(pid_t pid)
{
    m_reports.pids.clear();
    const QString script =
        QStringLiteral("function report(window) {\n"
                       "    callDBus('%1', '/Activations', 'app.zefra.local.test.Activations', 'activated',\n"
                       "             window ? String(window.pid) : '0');\n"
                       "}\n"
                       "function activate(window) {\n"
                       "    if (window.pid === %2)\n"
                       "        workspace.activeClient = window;\n"
                       "}\n"
                       "workspace.clientActivated.connect(report);\n"
                       "workspace.clientAdded.connect(activate);\n"
                       "workspace.clientList().forEach(activate);\n"
                       "report(workspace.activeClient);\n")
            .arg(QDBusConnection::sessionBus().baseService())
            .arg(pid);
    QString error;
    if (!session->runScript(script, &error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    // GTK on a software renderer, beside the sanitizers, starts slowly.
    if (!QTest::qWaitFor([&] { return m_reports.pids.contains(QString::number(pid)); }, 600000)) {
        qWarning("KWin did not make the window of process %d active (made active: %s)", int(pid),
                 qPrintable(m_reports.pids.join(QLatin1Char(' '))));
        return false;
    }
    return true;
}

QRect CompanionKWinTest::frameByScript(pid_t pid)
{
    m_reports.frame.clear();
    const QString script =
        QStringLiteral("workspace.clientList().forEach(function (window) {\n"
                       "    if (window.pid === %2 && window.normalWindow)\n"
                       "        callDBus('%1', '/Activations', 'app.zefra.local.test.Activations', 'placed',\n"
                       "                 [window.x, window.y, window.width, window.height].join(' '));\n"
                       "});\n")
            .arg(QDBusConnection::sessionBus().baseService())
            .arg(pid);
    QString error;
    if (!session->runScript(script, &error)) {
        qWarning("%s", qPrintable(error));
        return {};
    }
    if (!QTest::qWaitFor([&] { return !m_reports.frame.isEmpty(); }, TAVREL_TEST_WAIT_MS))
        return {};
    const QStringList numbers = m_reports.frame.split(QLatin1Char(' '));
    return numbers.size() == 4 ? QRect(numbers[0].toInt(), numbers[1].toInt(), numbers[2].toInt(), numbers[3].toInt())
                               : QRect();
}

void CompanionKWinTest::panelsCarryTheirWindowManagerStates()
{
    make();
    const XReader::XWindow pet = m_companion->petPanel()->winId();
    const QStringList wanted{QStringLiteral("_NET_WM_STATE_ABOVE"), QStringLiteral("_NET_WM_STATE_STICKY"),
                             QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR"), QStringLiteral("_NET_WM_STATE_SKIP_PAGER")};
    QTRY_COMPARE(m_x->states(pet, wanted), wanted);
    QTRY_COMPARE(m_x->first(pet, "_NET_WM_DESKTOP", XA_CARDINAL), 0xFFFFFFFFul);
    // A utility window: kept out of the window switcher, as of the task bar.
    const QList<unsigned long> types = m_x->property(pet, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    QVERIFY(!types.isEmpty());
    QCOMPARE(m_x->atomName(types.first()), QStringLiteral("_NET_WM_WINDOW_TYPE_UTILITY"));
    QVERIFY(m_x->activeWindow() != pet);
}

void CompanionKWinTest::panelsStayWhileAnotherApplicationIsActive_data()
{
    QTest::addColumn<bool>("wayland");
    QTest::newRow("an X11 application") << false;
    if (session && session->kind() == KWinSession::Kind::wayland)
        QTest::newRow("a Wayland application") << true;
}

// KWin hides the utility windows of an application that is not the active
// one, when they belong to one of its other windows: Tavrel's main window
// is open beside the companion. Utility windows made as Qt makes them, in
// the same application, are the witnesses that KWin applied that rule: to
// the windows it had when the other application became active, and to a
// window that came after the companion's greeting (KWin takes windows in
// the order they ask to be shown).
void CompanionKWinTest::panelsStayWhileAnotherApplicationIsActive()
{
    QFETCH(bool, wayland);
    // Tavrel's main window opens first, the companion after it, as at start.
    QWidget mainWindow;
    mainWindow.setWindowTitle(QStringLiteral("Tavrel"));
    mainWindow.setGeometry(200, 150, 500, 350);
    activateOwnWindow(mainWindow);
    make();
    CompanionPetPanel *pet = m_companion->petPanel();
    const auto witness = [](const QString &title, QPoint at) {
        auto window = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint);
        window->setWindowTitle(title);
        window->setGeometry(QRect(at, QSize(120, 80)));
        window->show();
        return window;
    };
    const std::unique_ptr<QWidget> before = witness(QStringLiteral("Witness"), QPoint(300, 600));
    QTRY_VERIFY(m_x->viewable(before->winId()));
    QCOMPARE(m_x->activeWindow(), mainWindow.winId());
    UnmapNotices unmaps;

    QProcess probe;
    pid_t calculator = 0;
    XReader::XWindow probeWindow = 0;
    if (wayland) {
        calculator = session->launch(QStringLiteral("gnome-calculator"));
        QVERIFY2(calculator, "gnome-calculator is not installed");
        QVERIFY(activateByScript(calculator));
    } else {
        probeWindow = startProbe(probe);
        QVERIFY(probeWindow);
        QVERIFY(activateProbe(probeWindow));
    }
    const QStringList hidden{QStringLiteral("_NET_WM_STATE_HIDDEN")};
    const QStringList above{QStringLiteral("_NET_WM_STATE_ABOVE")};
    QTRY_VERIFY(!m_x->viewable(before->winId()));
    QTRY_COMPARE(m_x->states(before->winId(), hidden), hidden);
    QVERIFY(m_x->viewable(pet->winId()));
    QCOMPARE(m_x->states(pet->winId(), hidden), QStringList());
    QCOMPARE(m_x->states(pet->winId(), above), above);
    QCOMPARE(unmaps.count(pet), 0);
    QVERIFY(pet->isVisible());
    if (!wayland) {
        // Above the active application's window in KWin's stacking order.
        const QList<unsigned long> stacking = m_x->property(m_x->root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
        QVERIFY(stacking.indexOf(pet->winId()) > stacking.indexOf(probeWindow));
    }

    // What the screen shows, as KWin composes it: the pet, put in the middle
    // of the other application's window, is drawn there, and that window
    // shows through the pet's clear pixels as it shows without the pet.
    const QImage drawn = m_x->image(pet->winId());
    QVERIFY(!drawn.isNull());
    const WindowPixels pixels(drawn);
    QVERIFY(pixels.opaque.size() > 500);
    QVERIFY(pixels.clear.size() > 500);
    const pid_t other = wayland ? calculator : pid_t(probe.processId());
    const QPoint away = pet->geometry().topLeft();
    const auto moveTo = [pet](QPoint point) {
        pet->move(point);
        return QTest::qWaitFor([&] { return pet->geometry().topLeft() == point; }, TAVREL_TEST_WAIT_MS);
    };
    QString failure;
    QImage screenBefore;
    QImage screenAfter;
    int shown = 0;
    int through = 0;
    // Again until both agree: GTK sizes its window again after its first
    // frames, and KWin draws a move at its next frame.
    static_cast<void>(QTest::qWaitFor(
        [&] {
            if (!moveTo(away))
                return false;
            const QRect frame = frameByScript(other);
            screenBefore = session->screenshot(&failure);
            const QPoint middle = frame.center() - QPoint(pet->width() / 2, pet->height() / 2);
            if (!frame.isValid() || !moveTo(middle))
                return false;
            screenAfter = session->screenshot(&failure);
            if (screenBefore.isNull() || screenAfter.isNull())
                return true;
            shown = alikePixels(drawn, QPoint(), screenAfter, middle, pixels.opaque);
            through = alikePixels(screenBefore, middle, screenAfter, middle, pixels.clear);
            return shown > pixels.opaque.size() * 9 / 10 && through > pixels.clear.size() * 9 / 10 &&
                   frameByScript(other) == frame;
        },
        TAVREL_TEST_WAIT_MS));
    QVERIFY2(!screenBefore.isNull() && !screenAfter.isNull(), qPrintable(failure));
    QVERIFY2(
        shown > pixels.opaque.size() * 9 / 10,
        qPrintable(
            QStringLiteral("%1 of the pet's %2 opaque pixels are on screen").arg(shown).arg(pixels.opaque.size())));
    QVERIFY2(through > pixels.clear.size() * 9 / 10,
             qPrintable(QStringLiteral("the other window shows through %1 of the pet's %2 clear pixels")
                            .arg(through)
                            .arg(pixels.clear.size())));
    QCOMPARE(m_x->states(pet->winId(), hidden), QStringList());

    // A greeting while the other application is active.
    m_companion->showNotice(QStringLiteral("Bonjour !"));
    const QPointer<QWidget> notice = m_companion->noticePanel();
    QVERIFY(notice);
    notice->winId();
    const std::unique_ptr<QWidget> after = witness(QStringLiteral("Witness after"), QPoint(500, 600));
    QTRY_COMPARE(m_x->states(after->winId(), hidden), hidden);
    QVERIFY2(notice, "the greeting ended before KWin took the window shown after it");
    QVERIFY(m_x->viewable(notice->winId()));
    QCOMPARE(m_x->states(notice->winId(), hidden), QStringList());
    QCOMPARE(m_x->states(notice->winId(), above), above);
    QCOMPARE(unmaps.count(notice), 0);
    // On the screen, as the server holds it, once it is drawn.
    QImage greeting;
    int greetingShown = 0;
    qsizetype greetingOpaque = 0;
    static_cast<void>(QTest::qWaitFor(
        [&] {
            if (!notice)
                return true;
            const QImage greetingDrawn = m_x->image(notice->winId());
            greeting = session->screenshot(&failure);
            if (greeting.isNull())
                return true;
            const WindowPixels greetingPixels(greetingDrawn);
            greetingOpaque = greetingPixels.opaque.size();
            greetingShown =
                alikePixels(greetingDrawn, QPoint(), greeting, notice->geometry().topLeft(), greetingPixels.opaque);
            return greetingOpaque > 1000 && greetingShown > greetingOpaque * 9 / 10;
        },
        TAVREL_TEST_WAIT_MS));
    QVERIFY2(notice, "the greeting ended before it was seen on the screen");
    QVERIFY2(!greeting.isNull(), qPrintable(failure));
    QVERIFY2(greetingOpaque > 1000 && greetingShown > greetingOpaque * 9 / 10,
             qPrintable(QStringLiteral("%1 of the greeting's %2 opaque pixels are on screen")
                            .arg(greetingShown)
                            .arg(greetingOpaque)));
    if (!shotsFolder().isEmpty()) {
        const QString name =
            QStringLiteral("kwin-%1-companion-above-%2")
                .arg(session->kind() == KWinSession::Kind::x11 ? QStringLiteral("x11") : QStringLiteral("wayland"),
                     wayland ? QStringLiteral("calculator") : QStringLiteral("x11-application"));
        QVERIFY(screenAfter.save(QDir(shotsFolder()).filePath(name + QStringLiteral(".png"))));
        QVERIFY(greeting.save(QDir(shotsFolder()).filePath(name + QStringLiteral("-greeting.png"))));
    }

    // Tavrel active again: the witnesses come back, the pet never left.
    activateOwnWindow(mainWindow);
    QTRY_VERIFY(m_x->viewable(before->winId()));
    QCOMPARE(unmaps.count(pet), 0);
    if (wayland)
        session->end(calculator);
    probe.kill();
    probe.waitForFinished();
}

void CompanionKWinTest::clicksPassThroughTransparentPixels()
{
    // Pointer input reaches kwin_wayland from its own input devices, which a
    // client of the XWayland cannot drive.
    if (session->kind() != KWinSession::Kind::x11)
        QSKIP("the pointer is driven on the X11 session only");
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("xdotool is not installed");
    make();
    CompanionPetPanel *panel = m_companion->petPanel();
    QWidget beneath;
    beneath.setWindowTitle(QStringLiteral("Beneath"));
    beneath.setGeometry(panel->geometry().adjusted(-80, -80, 80, 80));
    activateOwnWindow(beneath);
    panel->raise();
    // Presses that reach each window.
    struct Presses : QObject {
        int count = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            count += event->type() == QEvent::MouseButtonPress;
            return false;
        }
    } beneathPresses, petPresses;
    beneath.installEventFilter(&beneathPresses);
    m_companion->petView()->installEventFilter(&petPresses);
    const XReader::XWindow pet = panel->winId();
    QTRY_VERIFY(!m_x->inputShape(pet).isEmpty() && m_x->inputShape(pet) != QRegion(QRect(QPoint(), panel->size())));
    const QPoint corner(2, 2);
    QVERIFY(!m_x->inputShape(pet).contains(corner));
    // The middle of the widest run of the character's middle row.
    const QRegion opaque = m_companion->petView()->opaqueRegion();
    QRect widest;
    for (const QRect &rect : opaque)
        if (rect.contains(rect.center().x(), opaque.boundingRect().center().y()) && rect.width() > widest.width())
            widest = rect;
    const QPoint body(widest.center().x(), opaque.boundingRect().center().y());
    QVERIFY(m_x->inputShape(pet).contains(body));
    const auto click = [](QPoint at) {
        return QProcess::execute(QStringLiteral("xdotool"),
                                 {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                                  QStringLiteral("click"), QStringLiteral("1")});
    };
    QCOMPARE(click(panel->mapToGlobal(corner)), 0);
    QTRY_COMPARE(beneathPresses.count, 1);
    QCOMPARE(petPresses.count, 0);
    QCOMPARE(click(panel->mapToGlobal(body)), 0);
    QTRY_COMPARE(petPresses.count, 1);
    QCOMPARE(beneathPresses.count, 1);
    m_companion->petView()->removeEventFilter(&petPresses);
}

int main(int argc, char **argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "--probe") == 0)
        return runProbe(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "--session") == 0) {
        const bool wayland = std::strcmp(argv[2], "wayland") == 0;
        std::printf("The companion under kwin_%s\n", wayland ? "wayland" : "x11");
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
        CompanionKWinTest test;
        return QTest::qExec(&test, count, arguments.data());
    }
    // Once for each session, one after the other, each in a process of its
    // own: an application connects to one X display for its life.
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

#include "CompanionKWinTest.moc"
