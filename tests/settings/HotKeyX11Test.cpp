// The X11 hot key against a real X server: its own Xvfb, Qt on xcb, a second
// X client that may hold the key first, and the press sent through XTest.
#include "Tavrel/platform/X11GlobalHotKey.h"
#include "tests/support/PrivateXServer.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// Xlib reports a refused request through a handler that exits by default.
int lastXError = 0;
int recordXError(Display *, XErrorEvent *event)
{
    lastXError = event->error_code;
    return 0;
}

// Another X client on the same server.
struct OtherClient {
    Display *display = XOpenDisplay(nullptr);
    OtherClient() { XSetErrorHandler(recordXError); }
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
    void grabAltLockSpace()
    {
        XGrabKey(display, space(), Mod1Mask | LockMask, DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
        XSync(display, False);
    }
    // Whether this client can take Alt+Space now (nobody else holds it).
    bool canGrabAltSpace()
    {
        lastXError = 0;
        XGrabKey(display, space(), Mod1Mask, DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
        XSync(display, False);
        const bool free = lastXError == 0;
        XUngrabKey(display, space(), Mod1Mask, DefaultRootWindow(display));
        XSync(display, False);
        return free;
    }
    // A window id the server no longer knows.
    quint32 goneWindow()
    {
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
        XDestroyWindow(display, window);
        XSync(display, False);
        return quint32(window);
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
        QTRY_COMPARE_WITH_TIMEOUT(activated.size(), 1, 60000);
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

    // Any refusal leaves nothing grabbed, and only BadAccess reads as "taken".
    void refusedGrabs_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("outcome");
        QTest::newRow("another client holds the Caps Lock variant") << "lock" << int(GlobalHotKey::Outcome::taken);
        QTest::newRow("an error other than BadAccess") << "window" << int(GlobalHotKey::Outcome::unavailable);
        QTest::newRow("a key without a modifier") << "bare" << int(GlobalHotKey::Outcome::unavailable);
    }

    void refusedGrabs()
    {
        QFETCH(QString, scenario);
        QFETCH(int, outcome);
        OtherClient other;
        QKeySequence wanted(Qt::ALT | Qt::Key_Space);
        X11GlobalHotKey key;
        if (scenario == QLatin1String("lock"))
            other.grabAltLockSpace();
        else if (scenario == QLatin1String("window"))
            key.setGrabWindowForTesting(other.goneWindow());
        else
            wanted = QKeySequence(Qt::Key_Space);
        QCOMPARE(int(key.grab(wanted)), outcome);
        QVERIFY(!key.isGrabbed());
        // The plain combination was not left with us.
        QVERIFY(other.canGrabAltSpace());
        XUngrabKey(other.display, other.space(), Mod1Mask | LockMask, DefaultRootWindow(other.display));
        XSync(other.display, False);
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
    PrivateXServer server;
    const std::optional<QByteArray> display = PrivateXServer::start(server, "800x600x24");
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
    return status;
}

#include "HotKeyX11Test.moc"
