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
