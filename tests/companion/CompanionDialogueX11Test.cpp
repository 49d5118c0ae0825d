// The dialogue balloon's focus on a real X server: its own Xvfb with openbox,
// Qt on xcb, and a probe window of another process that holds the focus
// before the balloon opens.
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/ScriptedSessionEvents.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "tests/support/PrivateXServer.h"

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <optional>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// Filled by main before the test object exists; any text here makes initTestCase skip the whole
// run, with this text as the reason.
QString missingTools;

// The window that holds the focus, read by a second X client.
class FocusReader {
public:
    // A null name means the display is taken from DISPLAY, so main has to set that variable before
    // it constructs the test object that holds this reader.
    FocusReader() : m_display(XOpenDisplay(nullptr)) {}
    ~FocusReader()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    FocusReader(const FocusReader &) = delete;
    FocusReader &operator=(const FocusReader &) = delete;

    bool connected() const { return m_display != nullptr; }
    // Reads the first 32-bit item of a property of the given window, root or not. The result is 0
    // when the property is absent, has another type or is not in format 32, so callers treat 0 as
    // "none".
    unsigned long rootProperty(Window window, const char *name, Atom type) const
    {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char *data = nullptr;
        unsigned long value = 0;
        // A type mismatch still returns Success, but with a count of 0, hence the extra checks.
        // Xlib hands out format 32 items as unsigned long, which may be 64 bits wide; the mask
        // keeps the 32 that belong to the property.
        if (XGetWindowProperty(m_display, window, XInternAtom(m_display, name, False), 0, 1, False, type, &actual,
                               &format, &count, &remaining, &data) == Success &&
            data && format == 32 && count > 0)
            value = reinterpret_cast<const unsigned long *>(data)[0] & 0xFFFFFFFFul;
        // Outside the check above, because Xlib can allocate a buffer even when no item came back.
        if (data)
            XFree(data);
        return value;
    }
    // A window manager that follows EWMH puts this property on the root window, so a non-zero
    // value shows that one has taken over the display.
    bool managed() const { return rootProperty(DefaultRootWindow(m_display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW); }
    quint64 active() const { return rootProperty(DefaultRootWindow(m_display), "_NET_ACTIVE_WINDOW", XA_WINDOW); }
    // Goes from the root's active window to the process id stored on that window. It gives 0 both
    // when no window is active and when the active one carries no process id.
    qint64 activePid() const
    {
        const quint64 window = active();
        return window ? qint64(rootProperty(Window(window), "_NET_WM_PID", XA_CARDINAL)) : 0;
    }

private:
    Display *m_display;
};

// Another application's window, made active. Runs in a child process.
int runProbe(int argc, char **argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Probe"));
    window.setGeometry(100, 100, 400, 300);
    window.show();
    window.activateWindow();
    // Runs until the parent's terminate() ends the process; nothing in here quits the loop.
    return application.exec();
}

} // namespace

class CompanionDialogueX11Test : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void focusGoesBackToTheProbe();

private:
    FocusReader m_x;
};

void CompanionDialogueX11Test::initTestCase()
{
    // A skip in initTestCase skips every test function. Without a window manager nothing would
    // keep the active window property up to date.
    if (!missingTools.isEmpty())
        QSKIP(qPrintable(missingTools));
    QVERIFY(m_x.connected());
    // Polled, since the window manager announces itself only some time after its launch.
    QTRY_VERIFY(m_x.managed());
}

void CompanionDialogueX11Test::focusGoesBackToTheProbe()
{
    QTemporaryDir dir;
    Preferences preferences(dir.filePath(QStringLiteral("preferences.json")));
    preferences.update({{"companionEnabled", true}, {"companionPaused", true}});
    ScriptedSessionEvents session;
    TavrelPrivacy privacy{TavrelPrivacy::Options{.monitor = false}};
    TavrelCompanion::Options options;
    // The options carry plain addresses, so the preferences, privacy and session objects are
    // declared before the companion and are destroyed after it.
    options.preferences = &preferences;
    options.memoryPath = dir.filePath(QStringLiteral("memory.json"));
    options.privacy = &privacy;
    options.sessionEvents = &session;
    TavrelCompanion companion(options);
    companion.attach(nullptr);
    QVERIFY2(!companion.error(), qPrintable(companion.error().value_or(QString())));

    QProcess probe;
    // The program starts itself again; --probe sends the child into runProbe. It inherits DISPLAY
    // and QT_QPA_PLATFORM, so its window opens on the same private server under a different
    // process id.
    probe.setProgram(QCoreApplication::applicationFilePath());
    probe.setArguments({QStringLiteral("--probe")});
    probe.start();
    QVERIFY(probe.waitForStarted(60000));
    // A new process of this program, under the sanitizers on a loaded
    // machine, can take minutes to map its window; a probe that ended
    // never will.
    QTest::qWaitFor([&] { return m_x.activePid() == probe.processId() || probe.state() != QProcess::Running; },
                    180000);
    // The wait above also ends when the probe dies or time runs out, so the condition is tested
    // again here.
    QVERIFY2(m_x.activePid() == probe.processId(),
             qPrintable(QStringLiteral("the probe %1; the active window's process: %2")
                            .arg(probe.state() == QProcess::Running ? QStringLiteral("runs") : QStringLiteral("ended"))
                            .arg(m_x.activePid())));
    const quint64 probeWindow = m_x.active();

    // Opening takes the focus and remembers the probe.
    companion.openDialogue();
    QVERIFY(companion.bubble());
    // Compared at once, without polling: the previous window must already be recorded when
    // openDialogue returns.
    QCOMPARE(companion.previousApplication().window, probeWindow);
    const quint64 balloon = companion.bubble()->winId();
    // Activation passes through the window manager, so the new active window shows up only after a
    // delay. On xcb, winId is the X window id, which makes the two comparable.
    QTRY_COMPARE(m_x.active(), balloon);

    // Closing gives it back.
    companion.closeDialogue(true, false);
    QTRY_COMPARE(m_x.active(), probeWindow);

    // Expanding takes it, collapsing gives it back.
    companion.openDialogue();
    QTRY_COMPARE(m_x.active(), quint64(companion.bubble()->winId()));
    // This call is a toggle: the first expands, the second collapses, and the third expands again
    // from the collapsed state, so that closeDialogue is also tried on an expanded dialogue.
    companion.expandDialogue();
    QVERIFY(companion.dialogueExpanded());
    QTRY_COMPARE(m_x.active(), quint64(companion.bubble()->winId()));
    companion.expandDialogue();
    QVERIFY(!companion.dialogueExpanded());
    QTRY_COMPARE(m_x.active(), probeWindow);
    companion.expandDialogue();
    QTRY_COMPARE(m_x.active(), quint64(companion.bubble()->winId()));
    companion.closeDialogue();
    QTRY_COMPARE(m_x.active(), probeWindow);

    companion.stop();
    probe.terminate();
    QVERIFY(probe.waitForFinished(60000));
}

int main(int argc, char **argv)
{
    // Has to come before the server is started, or the child would open its window on a server of
    // its own.
    if (argc >= 2 && std::strcmp(argv[1], "--probe") == 0)
        return runProbe(argc, argv);
    // A server started beside another may lose its display number after
    // saying it is ready: the test takes one it can really open.
    std::optional<PrivateXServer> server;
    std::optional<QByteArray> display;
    // Tells the two failures apart below: a server that started but could not be opened fails the
    // test, while one that never started only skips it.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !display; ++attempt) {
        server.reset();
        server.emplace();
        display = PrivateXServer::start(*server, "1400x900x24");
        if (!display)
            break;
        started = true;
        Display *probe = nullptr;
        // Up to 50 tries with 100 ms between them, about 5 seconds for each server. If none
        // succeeds, display is cleared and the outer loop starts another server, three in all.
        for (int wait = 0; wait < 50 && !probe; ++wait) {
            probe = XOpenDisplay(display->constData());
            if (!probe)
                QThread::msleep(100);
        }
        if (probe)
            XCloseDisplay(probe);
        else
            display.reset();
    }
    if (!display && started) {
        std::printf("FAIL: the private X server could not be opened\n");
        return 1;
    }
    if (!display) {
        std::printf("SKIP: Xvfb is not installed; the balloon's focus is not exercised on X11\n");
        return 0;
    }
    // Both variables must be set before the window manager, the QApplication, the FocusReader and
    // the probe process, which all depend on them.
    qputenv("DISPLAY", *display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
        missingTools = QStringLiteral("openbox is not installed");
    else
        server->launch(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    int status = 0;
    {
        // The inner block destroys the test and the application, and so closes their X
        // connections, before the server goes out of scope at the end of main.
        QApplication application(argc, argv);
        CompanionDialogueX11Test test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "CompanionDialogueX11Test.moc"
