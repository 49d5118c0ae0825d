#pragma once

#include "Tavrel/platform/DisplayMode.h"

#include <QProcessEnvironment>
#include <QSize>
#include <QString>

#include <sys/types.h>

// A real headless GNOME 43 session on Wayland of the test's own, for the life
// of the object: gnome-shell --headless with one virtual monitor (mutter
// starts XWayland), its own session bus (dbus-run-session) and system bus with
// a logind stand-in, gnome-keyring, PipeWire and WirePlumber, the notification
// service, and the desktop portal with its GNOME back end. The session runs in
// the test's HOME and XDG folders, with a runtime folder of its own, as one
// process group that the object ends by its id, also when the test fails.
//
// Where the desktop packages are missing, skipReason() says which and the test
// skips; with TAVREL_REQUIRE_DESKTOP_SESSION=1 (CI sets it) it fails instead:
// see TAVREL_NEED_DESKTOP_SESSION.
class GnomeSession {
public:
    struct Options {
        QSize monitor{1366, 768};
        // The monitor's scale, stored as the user's display settings before
        // the shell starts: 2 as GNOME's 200 % (layout in pixels), a
        // fractional one with mutter's logical layout turned on, as GNOME's
        // fractional scaling does. The session fails to start when the shell
        // does not report the monitor at that scale.
        double scale = 1;
    };

    GnomeSession() : GnomeSession(Options()) {}
    explicit GnomeSession(Options options);
    ~GnomeSession();
    GnomeSession(const GnomeSession &) = delete;
    GnomeSession &operator=(const GnomeSession &) = delete;

    bool running() const { return m_group > 0 && m_failure.isEmpty(); }
    // Why the session is not running; empty while it runs.
    QString failure() const { return m_failure; }
    // Not empty when a program the session needs is not installed.
    QString missing() const { return m_missing; }
    static bool required();

    // The session's folder: its logs, its system bus, its runtime folder.
    QString folder() const { return m_folder; }
    // What a client of the session runs with: WAYLAND_DISPLAY, DISPLAY and
    // XAUTHORITY of XWayland, both buses, HOME, XDG_* (the session's runtime
    // folder among them), PATH.
    QProcessEnvironment environment() const { return m_environment; }
    // Puts environment() into this process's environment, so that Qt and
    // D-Bus connect to the session: before the application object is made.
    void exportEnvironment() const;

    // The session a test program's main() started (TAVREL_GNOME_SESSION_MAIN).
    static GnomeSession *current();

    // gnome-shell may show its overview (at its start, and again as it
    // settles), where no window has the focus: closes it as the user would.
    // True when it is not shown. Blocking: for tests only.
    static bool leaveOverview();

    // Ends the whole session and waits for it. False, with failure() saying
    // what, when something had to be killed or was left.
    bool stop();

private:
    void start(const Options &options);
    QList<pid_t> groupMembers() const;
    // A child gnome-shell forked that has not become another program.
    QList<pid_t> shellForks() const;
    void reapLeader(bool wait);

    QString m_folder;
    QProcessEnvironment m_environment;
    pid_t m_group = -1; // the leader: our child, so the group's id stays ours until it is reaped
    QString m_failure;
    QString m_missing;
    bool m_stopped = false;
    bool m_hungFork = false;

    friend struct GnomeSessionMainAccess;
};

// A test program whose whole run happens inside one GNOME session, started
// before the application object so that the test is itself a client of the
// session (X11 through XWayland unless the test chose another platform).
// TAVREL_GNOME_SESSION_MAIN_WITH starts it with the given Options.
struct GnomeSessionMainAccess {
    static void setCurrent(GnomeSession *session);
};

#define TAVREL_GNOME_SESSION_MAIN(TestObject) TAVREL_GNOME_SESSION_MAIN_WITH(TestObject, GnomeSession::Options())

#define TAVREL_GNOME_SESSION_MAIN_WITH(TestObject, options)                                                            \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        GnomeSession session{options};                                                                                 \
        GnomeSessionMainAccess::setCurrent(&session);                                                                  \
        if (session.running()) {                                                                                       \
            session.exportEnvironment();                                                                               \
            /* Tavrel's own choice of display there (an X11 client of its */                                           \
            /* XWayland), kept for the programs the test starts. */                                                    \
            if (qEnvironmentVariableIsEmpty("TAVREL_SESSION_QPA"))                                                     \
                qputenv("QT_QPA_PLATFORM",                                                                             \
                        DisplayMode::platformFor(                                                                      \
                            {{}, qEnvironmentVariable("DISPLAY"), qEnvironmentVariable("WAYLAND_DISPLAY")})            \
                            .toUtf8());                                                                                \
            else                                                                                                       \
                qputenv("QT_QPA_PLATFORM", qgetenv("TAVREL_SESSION_QPA"));                                             \
        } else {                                                                                                       \
            qputenv("QT_QPA_PLATFORM", "offscreen");                                                                   \
        }                                                                                                              \
        int status = 0;                                                                                                \
        {                                                                                                              \
            QApplication app(argc, argv);                                                                              \
            TestObject tc;                                                                                             \
            QTEST_SET_MAIN_SOURCE_PATH                                                                                 \
            status = QTest::qExec(&tc, argc, argv);                                                                    \
        }                                                                                                              \
        if (!session.stop()) {                                                                                         \
            qWarning("GnomeSession: %s", qPrintable(session.failure()));                                               \
        }                                                                                                              \
        GnomeSessionMainAccess::setCurrent(nullptr);                                                                   \
        return status;                                                                                                 \
    }

// At the top of a test (initTestCase): skips when the desktop is not
// installed, fails when it is and the session did not start, or when the
// session is required.
#define TAVREL_NEED_DESKTOP_SESSION(session)                                                                           \
    do {                                                                                                               \
        if (!(session) || !(session)->running()) {                                                                     \
            const QString why_ = (session) ? (session)->failure() : QStringLiteral("no session was started");          \
            if ((session) && !(session)->missing().isEmpty() && !GnomeSession::required())                             \
                QSKIP(qPrintable(QStringLiteral("No GNOME session here: ") + why_));                                   \
            QFAIL(qPrintable(QStringLiteral("The GNOME session did not start: ") + why_));                             \
        }                                                                                                              \
    } while (false)
