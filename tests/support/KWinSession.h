#pragma once

#include "tests/support/PrivateXServer.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <sys/types.h>

// KDE's window manager for the test's own use, for the life of the object:
// kwin_x11 managing an Xvfb of the test's own, or kwin_wayland on a virtual
// output with its XWayland. Each has a session bus of its own and home, XDG
// and runtime folders of its own under the test's temporary folder; every
// process started (the bus, KWin and what KWin starts, the clients launched
// here) is in a process group of its own and ended, by that group's id,
// when the object goes, also when the test fails.
//
// kwin_wayland carries a file capability that some containers refuse to
// run; a copy without it, which must keep the name kwin_wayland, runs
// instead.
//
// Where KWin, the X server or dbus-daemon is not installed, unavailable()
// is true and failure() says what is missing: TAVREL_NEED_KWIN_SESSION skips
// the test, or fails it under TAVREL_REQUIRE_DESKTOP_SESSION=1 (CI sets it).
// A session that had what it needs and still did not start always fails.
class KWinSession {
public:
    enum class Kind { x11, wayland };

    explicit KWinSession(Kind kind, QSize screen = QSize(1400, 900));
    ~KWinSession();
    KWinSession(const KWinSession &) = delete;
    KWinSession &operator=(const KWinSession &) = delete;

    Kind kind() const { return m_kind; }
    bool running() const { return m_kwin > 0 && m_failure.isEmpty(); }
    bool unavailable() const { return m_unavailable; }
    QString failure() const { return m_failure; }
    static bool required() { return qEnvironmentVariable("TAVREL_REQUIRE_DESKTOP_SESSION") == QLatin1String("1"); }

    // The X display of the session's X11 clients (the Xvfb, or the
    // XWayland), with the authority file it wants (empty when none).
    QByteArray display() const { return m_display; }
    QByteArray xauthority() const { return m_xauthority; }
    // The path of the Wayland socket; empty on X11.
    QByteArray waylandDisplay() const { return m_wayland; }
    QString busAddress() const { return m_bus; }
    // The session's own folder (its home, runtime folder and logs), in the
    // environment of every process of the session.
    QString folder() const { return m_folder ? m_folder->path() : QString(); }
    // What a program of the session sees: the session's folders, buses,
    // displays and desktop names.
    QProcessEnvironment environment() const { return m_environment; }
    // Points this process at the session's displays, bus and desktop (not
    // at its folders), before the application object is made.
    void enter() const;

    // Starts `program` in the session; 0 when it cannot be found. Its output
    // goes to a file in the session's folder.
    pid_t launch(const QString &program, const QStringList &arguments = {});
    // Ends one launched program now.
    void end(pid_t pid);

    // Runs `script` in KWin's scripting engine (JavaScript, the API of
    // KWin's own scripts) through the session bus; false, with the reason in
    // `error`, when KWin did not take it. Needs an application object.
    bool runScript(const QString &script, QString *error = nullptr);

    // The whole screen as KWin composes it, through its own screenshot
    // interface, which this session opens to every client; a null image,
    // with the reason in `error`, when KWin gave none.
    QImage screenshot(QString *error = nullptr);

private:
    void start(QSize screen);
    bool startBus();
    bool startX11(QSize screen);
    bool startWayland(QSize screen);
    bool waitForWindowManager();
    QString logTail() const;

    Kind m_kind;
    std::unique_ptr<QTemporaryDir> m_folder;
    PrivateXServer m_xserver; // X11 only
    QProcessEnvironment m_environment;
    QByteArray m_display;
    QByteArray m_xauthority;
    QByteArray m_wayland;
    QString m_bus;
    pid_t m_busDaemon = 0;
    pid_t m_kwin = 0;
    QList<pid_t> m_clients;
    QString m_failure;
    bool m_unavailable = false;
    int m_scripts = 0;
};

// At the top of a test (or in initTestCase).
#define TAVREL_NEED_KWIN_SESSION(session)                                                                              \
    do {                                                                                                               \
        if (!(session).running()) {                                                                                    \
            if ((session).unavailable() && !KWinSession::required())                                                   \
                QSKIP(qPrintable(QStringLiteral("No KWin session here: ") + (session).failure()));                     \
            QFAIL(qPrintable(QStringLiteral("The KWin session did not start: ") + (session).failure()));               \
        }                                                                                                              \
    } while (false)
