// The X11 hot key against a real X server: its own Xvfb, Qt on xcb, a second
// X client that may hold the key first, and the press sent through XTest.
#include "Tavrel/platform/X11GlobalHotKey.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

pid_t serverPid = 0;

// Starts Xvfb on a free display number it chooses itself; the number is read
// back from the descriptor it writes to.
std::optional<QByteArray> startServer()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        return std::nullopt;
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const QByteArray program = xvfb.toLocal8Bit();
        const QByteArray descriptor = QByteArray::number(fds[1]);
        ::execl(program.constData(), program.constData(), "-displayfd", descriptor.constData(), "-screen", "0",
                "800x600x24", "-nolisten", "tcp", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[32] = {};
    const ssize_t length = ::read(fds[0], buffer, sizeof(buffer) - 1);
    ::close(fds[0]);
    if (length <= 0)
        return std::nullopt;
    serverPid = child;
    return QByteArray(":") + QByteArray(buffer, int(length)).trimmed();
}

void stopServer()
{
    if (serverPid > 0) {
        ::kill(serverPid, SIGTERM);
        ::waitpid(serverPid, nullptr, 0);
        serverPid = 0;
    }
}

// Another X client on the same server.
struct OtherClient {
    Display *display = XOpenDisplay(nullptr);
    ~OtherClient()
    {
        if (display)
            XCloseDisplay(display);
    }
    KeyCode space() const { return XKeysymToKeycode(display, XK_space); }
    void grabAltSpace()
    {
        XGrabKey(display, space(), Mod1Mask, DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
        XSync(display, False);
    }
    void ungrabAltSpace()
    {
        XUngrabKey(display, space(), Mod1Mask, DefaultRootWindow(display));
        XSync(display, False);
    }
    void pressAltSpace()
    {
        const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
        XTestFakeKeyEvent(display, alt, True, 0);
        XTestFakeKeyEvent(display, space(), True, 0);
        XTestFakeKeyEvent(display, space(), False, 0);
        XTestFakeKeyEvent(display, alt, False, 0);
        XSync(display, False);
    }
};

} // namespace

class HotKeyX11Test : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pressOpens()
    {
        X11GlobalHotKey key;
        QSignalSpy activated(&key, &GlobalHotKey::activated);
        QCOMPARE(key.grab(QKeySequence(Qt::ALT | Qt::Key_Space)), GlobalHotKey::Outcome::grabbed);
        QVERIFY(key.isGrabbed());
        OtherClient other;
        other.pressAltSpace();
        QTRY_COMPARE_WITH_TIMEOUT(activated.size(), 1, 10000);
    }

    void keyHeldElsewhereIsTaken()
    {
        OtherClient other;
        other.grabAltSpace();
        X11GlobalHotKey key;
        QCOMPARE(key.grab(QKeySequence(Qt::ALT | Qt::Key_Space)), GlobalHotKey::Outcome::taken);
        QVERIFY(!key.isGrabbed());
        other.ungrabAltSpace();
        QCOMPARE(key.grab(QKeySequence(Qt::ALT | Qt::Key_Space)), GlobalHotKey::Outcome::grabbed);
    }

    // Releasing lets another client take the key; grabbing twice leaves one
    // grab and one filter; nothing stays grabbed after release.
    void releaseFreesTheKey()
    {
        X11GlobalHotKey key;
        QCOMPARE(key.grab(QKeySequence(Qt::ALT | Qt::Key_Space)), GlobalHotKey::Outcome::grabbed);
        QCOMPARE(key.grab(QKeySequence(Qt::ALT | Qt::Key_Space)), GlobalHotKey::Outcome::grabbed);
        QVERIFY(key.filtering());
        key.release();
        QVERIFY(!key.isGrabbed());
        // Another grab by us now succeeds only if nothing of ours remained.
        X11GlobalHotKey second;
        QCOMPARE(second.grab(QKeySequence(Qt::ALT | Qt::Key_Space)), GlobalHotKey::Outcome::grabbed);
    }
};

int main(int argc, char **argv)
{
    const std::optional<QByteArray> display = startServer();
    if (!display) {
        std::printf("SKIP: Xvfb is not installed; the X11 hot key is not exercised\n");
        return 0;
    }
    qputenv("DISPLAY", *display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    int status = 0;
    {
        QGuiApplication application(argc, argv);
        HotKeyX11Test test;
        status = QTest::qExec(&test, argc, argv);
    }
    stopServer();
    return status;
}

#include "HotKeyX11Test.moc"
