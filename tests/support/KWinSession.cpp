/*
 * Runs a whole KWin session apart from the user's desktop: a temporary home, a session bus, an X
 * server or KWin's own XWayland, and KWin itself. The constructor does the full start and blocks
 * until KWin manages the display or a step fails, which leaves its reason in m_failure. Each step
 * adds what it learned (bus address, display, authority) to m_environment, and the programs
 * started later get that environment, so the order of the steps matters. Scripts and screenshots
 * then go to KWin over the private bus, while enter() turns this process itself towards the
 * session. Children lead process groups of their own and are reaped late, so that ending a group
 * cannot hit a stranger.
 */
#include "tests/support/KWinSession.h"

#include "tests/support/TestWaits.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <xcb/xcb.h>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// Named, not anonymous: the support library is built a few sources per unit.
namespace KWinSessionParts {

// A session on a loaded two-core machine under the sanitizers: KWin starts
// its compositor in software.
constexpr int startMs = 2 * TAVREL_TEST_WAIT_MS;

// Starts `program` in a process group of its own with `environment`, its
// output appended to `log`. 0, with the errno of the refused exec in
// `refused`, when it could not run.
pid_t spawn(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
            const QString &log, int *refused = nullptr)
{
    // Everything the child needs is made before the fork: a child of a
    // process with threads may only make async-signal-safe calls.
    QList<QByteArray> words{QFile::encodeName(program)};
    for (const QString &argument : arguments)
        words.append(argument.toLocal8Bit());
    QList<QByteArray> variables;
    for (const QString &variable : environment.toStringList())
        variables.append(variable.toLocal8Bit());
    // These pointers lead into the byte arrays of `words` and `variables`, so neither list may
    // change between here and the exec.
    std::vector<char *> argv, envp;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    for (QByteArray &variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    const QByteArray logPath = QFile::encodeName(log);
    int report[2];
    // Close-on-exec makes this pipe tell the outcome: an exec that works closes the child's
    // writing end and the parent reads end of file, while one that fails leaves the child running
    // to write its errno.
    if (::pipe2(report, O_CLOEXEC) != 0)
        return 0;
    const int output = ::open(logPath.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        const int input = ::open("/dev/null", O_RDONLY);
        if (input >= 0)
            ::dup2(input, STDIN_FILENO);
        // Without a log the child keeps the output of this process.
        if (output >= 0) {
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
        }
        ::execve(argv[0], argv.data(), envp.data());
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    if (output >= 0)
        ::close(output);
    // When the fork fails, `refused` stays as the caller set it: it is written for a refused exec
    // alone.
    if (child < 0) {
        ::close(report[0]);
        return 0;
    }
    // Both sides set the group: whichever runs first, signals to the group
    // reach the child.
    ::setpgid(child, child);
    // The read waits until the child has run its exec, so a pid is returned only for a program
    // that really took over. For a missing file the child writes ENOENT, the length equals sizeof
    // error, and the caller gets 0.
    int error = 0;
    ssize_t length;
    do
        length = ::read(report[0], &error, sizeof error);
    while (length < 0 && errno == EINTR);
    ::close(report[0]);
    // The child is reaped here, as the caller gets 0 and so has no pid to wait for.
    if (length == ssize_t(sizeof error)) {
        ::waitpid(child, nullptr, 0);
        if (refused)
            *refused = error;
        return 0;
    }
    return child;
}

// Whether our child `pid` ended; it is not reaped, so its id still names
// its process group.
bool ended(pid_t pid)
{
    // With WNOHANG a child that still runs also gives success, but with si_pid 0; that is why the
    // id is compared and the struct starts zeroed.
    siginfo_t info{};
    // A failing waitid(), as for a child already reaped, counts as ended, so that loops waiting on
    // this function stop.
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true;
    return info.si_pid == pid;
}

// Asks the group's leader to end (KWin takes its XWayland down and removes
// its sockets), then kills what is left of the group while the leader, not
// yet reaped, still holds the group's id.
void endGroup(pid_t leader)
{
    // 0 is what spawn() returns on failure, and kill() would take it for the process group of the
    // caller.
    if (leader <= 0)
        return;
    ::kill(leader, SIGTERM);
    // The leader gets ten seconds, looked at every 20 ms. If it is still there afterwards, the
    // SIGKILL to the group takes it as well, so the waitpid() that follows does not hang on a
    // program that ignores SIGTERM.
    const QDeadlineTimer deadline(10000);
    while (!ended(leader) && !deadline.hasExpired())
        ::usleep(20'000);
    ::kill(-leader, SIGKILL);
    ::waitpid(leader, nullptr, 0);
}

// KWin's own environment: KWin serves screenshots only to the programs its
// desktop files name, and the tests' pictures come through it all the same.
QProcessEnvironment forKWin(QProcessEnvironment environment)
{
    environment.insert(QStringLiteral("KWIN_SCREENSHOT_NO_PERMISSION_CHECKS"), QStringLiteral("1"));
    return environment;
}

// Reads up to 64 items of a 32-bit property of the root window. The list is empty when the
// property is missing, empty or of another type, so callers can poll it without telling these
// cases apart.
QList<quint32> rootProperty(xcb_connection_t *connection, const char *name, xcb_atom_t type)
{
    QList<quint32> values;
    // The 1 asks for an existing atom only. A name that no client has used yet gives atom 0, the
    // property request then fails, and the null reply ends as an empty list.
    xcb_intern_atom_reply_t *atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, quint16(qstrlen(name)), name), nullptr);
    if (!atom)
        return values;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, root, atom->atom, type, 0, 64), nullptr);
    std::free(atom);
    if (reply && reply->format == 32) {
        // The length is in bytes and format 32 packs four to an item: a property with one number
        // has length 4 and gives one value.
        const auto *items = static_cast<const quint32 *>(xcb_get_property_value(reply));
        for (int index = 0; index < xcb_get_property_value_length(reply) / 4; ++index)
            values.append(items[index]);
    }
    std::free(reply);
    return values;
}

} // namespace KWinSessionParts

using namespace KWinSessionParts;

KWinSession::KWinSession(Kind kind, QSize screen) : m_kind(kind)
{
    start(screen);
}

// Clients go first, while the display and the bus they use still run; KWin follows, and the bus
// that served them both comes last.
KWinSession::~KWinSession()
{
    for (pid_t pid : std::as_const(m_clients))
        endGroup(pid);
    endGroup(m_kwin);
    endGroup(m_busDaemon);
}

// Returns at the first step that fails. m_failure then holds the reason, and m_unavailable is set
// as well when the machine lacks a program or refuses to execute KWin, which sets that apart from
// a start that went wrong.
void KWinSession::start(QSize screen)
{
    const QString kwin = m_kind == Kind::x11 ? QStringLiteral("kwin_x11") : QStringLiteral("kwin_wayland");
    const QString server = m_kind == Kind::x11 ? QStringLiteral("Xvfb") : QStringLiteral("Xwayland");
    // Xwayland is looked for although nothing here starts it: KWin does so itself, and its absence
    // would otherwise show only as a timeout.
    for (const QString &program : {kwin, server, QStringLiteral("dbus-daemon")}) {
        if (QStandardPaths::findExecutable(program).isEmpty()) {
            m_unavailable = true;
            m_failure = QStringLiteral("%1 is not installed").arg(program);
            return;
        }
    }
    m_folder = std::make_unique<QTemporaryDir>(QDir(QDir::tempPath()).filePath(QStringLiteral("kwin-XXXXXX")));
    if (!m_folder->isValid()) {
        m_failure = QStringLiteral("no folder for the session: ") + m_folder->errorString();
        return;
    }
    const QString root = m_folder->path();
    const QString home = root + QStringLiteral("/home");
    const QString runtime = root + QStringLiteral("/run");
    for (const QString &folder : {home + QStringLiteral("/.config"), home + QStringLiteral("/.local/share"),
                                  home + QStringLiteral("/.local/state"), home + QStringLiteral("/.cache"), runtime})
        QDir().mkpath(folder);
    // The XDG base directory specification wants the runtime folder open to its owner alone (mode
    // 0700), while mkpath() leaves the mode to the umask.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // The environment starts as a copy of this process's own, which keeps PATH and the like, and
    // then loses the variables that would lead a child to the user's display, session manager or
    // bus.
    m_environment = QProcessEnvironment::systemEnvironment();
    for (const char *name :
         {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM", "SESSION_MANAGER", "DBUS_SESSION_BUS_ADDRESS"})
        m_environment.remove(QString::fromLatin1(name));
    m_environment.insert(QStringLiteral("HOME"), home);
    m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    m_environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    m_environment.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
    m_environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    m_environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
    m_environment.insert(QStringLiteral("XDG_SESSION_DESKTOP"), QStringLiteral("KDE"));
    m_environment.insert(QStringLiteral("KDE_FULL_SESSION"), QStringLiteral("true"));
    m_environment.insert(QStringLiteral("KDE_SESSION_VERSION"), QStringLiteral("5"));
    m_environment.insert(QStringLiteral("XDG_SESSION_TYPE"),
                         m_kind == Kind::x11 ? QStringLiteral("x11") : QStringLiteral("wayland"));
    m_environment.insert(QStringLiteral("DESKTOP_SESSION"),
                         m_kind == Kind::x11 ? QStringLiteral("plasma") : QStringLiteral("plasmawayland"));

    // The bus must come first: KWin is spawned with a copy of m_environment, which by then has to
    // hold the bus's address. Both ways of starting fill m_display, which the wait for the window
    // manager connects to.
    if (!startBus())
        return;
    if (m_kind == Kind::x11 ? !startX11(screen) : !startWayland(screen))
        return;
    // The outcome lands in m_failure, empty on success, so the returned value is not needed here.
    waitForWindowManager();
}

// Has dbus-daemon print its address on a pipe and reads up to the end of that line, which also
// serves as the sign that the bus is ready to be used.
bool KWinSession::startBus()
{
    const QString log = m_folder->filePath(QStringLiteral("dbus-daemon.log"));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_failure = QStringLiteral("no pipe for the bus's address");
        return false;
    }
    // The address comes on a descriptor of its own, which the child keeps.
    const int writer = ::fcntl(fds[1], F_DUPFD, 10);
    ::close(fds[1]);
    // F_DUPFD makes a copy without the close-on-exec flag, so `writer` outlives the exec and keeps
    // its number in the daemon. With descriptor 10 free, the argument reads --print-address=10.
    m_busDaemon = spawn(QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")),
                        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                         QStringLiteral("--print-address=%1").arg(writer)},
                        m_environment, log);
    ::close(writer);
    // This process has closed its writing ends by now. If the daemon dies before it prints, or
    // never ran, read() returns 0 and the loop ends instead of waiting forever.
    QByteArray address;
    while (!address.contains('\n')) {
        char buffer[256];
        const ssize_t length = ::read(fds[0], buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            break;
        address.append(buffer, int(length));
    }
    ::close(fds[0]);
    // A daemon that ran but printed no full line keeps its pid in m_busDaemon, so the destructor
    // still ends it.
    if (m_busDaemon == 0 || !address.contains('\n')) {
        m_failure = QStringLiteral("the session bus did not start");
        return false;
    }
    m_bus = QString::fromUtf8(address.trimmed());
    m_environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus);
    return true;
}

// Starts the X server, tells the bus about its display and only then starts KWin, whose first
// calls on the bus may already start services that need that display.
bool KWinSession::startX11(QSize screen)
{
    // A screen of 1280 by 800 gives "1280x800x24", the last number being the colour depth.
    const QByteArray geometry = QByteArray::number(screen.width()) + 'x' + QByteArray::number(screen.height()) + "x24";
    if (!PrivateXServer::start(m_xserver, geometry.constData())) {
        m_failure = QStringLiteral("Xvfb did not start");
        return false;
    }
    m_display = m_xserver.display();
    m_environment.insert(QStringLiteral("DISPLAY"), QString::fromLocal8Bit(m_display));
    // The bus started before the display existed, and the services it starts
    // for KWin (kglobalaccel) are Qt programs: without a display they abort,
    // and KWin waits on each for D-Bus's 25-s timeout before it manages.
    {
        // Qt hands back an existing connection when a name is used twice. The address of this
        // object in the name keeps two sessions in one process on their own buses.
        const QString connectionName = QStringLiteral("kwin-session-environment-%1").arg(quintptr(this));
        QDBusConnection bus = QDBusConnection::connectToBus(m_bus, connectionName);
        // Qt has to know the map type before it can write it into a message as a D-Bus dictionary
        // of strings.
        qDBusRegisterMetaType<QMap<QString, QString>>();
        QDBusMessage update = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("UpdateActivationEnvironment"));
        update << QVariant::fromValue(
            QMap<QString, QString>{{QStringLiteral("DISPLAY"), QString::fromLocal8Bit(m_display)},
                                   {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")}});
        const QDBusMessage updated = bus.call(update, QDBus::Block, TAVREL_TEST_WAIT_MS);
        QDBusConnection::disconnectFromBus(connectionName);
        if (updated.type() == QDBusMessage::ErrorMessage) {
            m_failure = QStringLiteral("the session bus did not take the display: ") + updated.errorMessage();
            return false;
        }
    }
    // A copy is changed, so that neither the screenshot variable nor the platform choice reaches
    // the programs launch() starts with m_environment.
    QProcessEnvironment own = forKWin(m_environment);
    own.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    int refused = 0;
    m_kwin = spawn(QStandardPaths::findExecutable(QStringLiteral("kwin_x11")), {QStringLiteral("--replace")}, own,
                   m_folder->filePath(QStringLiteral("kwin.log")), &refused);
    if (m_kwin == 0) {
        // EPERM and EACCES mean that the system does not let this program be executed, so the
        // session is unavailable here; another errno counts as a plain failure.
        m_unavailable = refused == EPERM || refused == EACCES;
        m_failure = QStringLiteral("kwin_x11 did not start: ") + QString::fromLocal8Bit(std::strerror(refused));
        return false;
    }
    return true;
}

// Starts KWin without a real screen and learns the X display through a small script that KWin runs
// as its session program. The file the script leaves is both the sign that XWayland answers and
// the carrier of the display and authority.
bool KWinSession::startWayland(QSize screen)
{
    // KWin starts this program once its XWayland answers, with the session's
    // environment: it writes down the X display and its authority file.
    const QString ready = m_folder->filePath(QStringLiteral("session-ready"));
    const QString program = m_folder->filePath(QStringLiteral("session.sh"));
    {
        // The block around the script closes it before KWin starts: its text is written out by
        // then, and Linux refuses to execute a file that is still open for writing.
        QFile script(program);
        if (!script.open(QIODevice::WriteOnly)) {
            m_failure = QStringLiteral("cannot write ") + program;
            return false;
        }
        // The script writes a .part file and renames it, because the loop further down looks only
        // for the file's existence and must not meet it half written. The endless sleep keeps KWin
        // alive, which with --exit-with-session ends when this program does.
        script.write(
            QStringLiteral("#!/bin/sh\n"
                           "printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > '%1.part' && mv '%1.part' '%1'\n"
                           "exec sleep infinity\n")
                .arg(ready)
                .toLocal8Bit());
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // The same name serves every session without a clash, as the socket lies in the session's own
    // runtime folder.
    const QString socket = QStringLiteral("wayland-tavrel");
    const QStringList arguments{QStringLiteral("--virtual"),
                                QStringLiteral("--xwayland"),
                                QStringLiteral("--no-lockscreen"),
                                QStringLiteral("--width"),
                                QString::number(screen.width()),
                                QStringLiteral("--height"),
                                QString::number(screen.height()),
                                QStringLiteral("--socket"),
                                socket,
                                QStringLiteral("--exit-with-session"),
                                program};
    const QString log = m_folder->filePath(QStringLiteral("kwin.log"));
    int refused = 0;
    m_kwin = spawn(QStandardPaths::findExecutable(QStringLiteral("kwin_wayland")), arguments, forKWin(m_environment),
                   log, &refused);
    if (m_kwin == 0 && (refused == EPERM || refused == EACCES)) {
        // The file capability refused: a copy has none. KWin's own platform
        // plugin accepts no other program name.
        const QString copy = m_folder->filePath(QStringLiteral("bin/kwin_wayland"));
        QDir().mkpath(QFileInfo(copy).path());
        if (QFile::copy(QStandardPaths::findExecutable(QStringLiteral("kwin_wayland")), copy)) {
            QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            // If this exec is refused too, `refused` takes the new errno. If the copy could not be
            // made, it keeps the first one, and the session counts as unavailable.
            m_kwin = spawn(copy, arguments, forKWin(m_environment), log, &refused);
        }
    }
    if (m_kwin == 0) {
        m_unavailable = refused == EPERM || refused == EACCES;
        m_failure = QStringLiteral("kwin_wayland did not start: ") + QString::fromLocal8Bit(std::strerror(refused));
        return false;
    }
    const QDeadlineTimer deadline(startMs);
    while (!QFileInfo::exists(ready)) {
        // Looked at before the deadline, so that a KWin that died is reported at once, with the
        // end of its log, and not after the whole wait.
        if (ended(m_kwin)) {
            m_failure = QStringLiteral("kwin_wayland ended before its XWayland answered: ") + logTail();
            return false;
        }
        if (deadline.hasExpired()) {
            m_failure = QStringLiteral("XWayland did not answer in time: ") + logTail();
            return false;
        }
        ::usleep(50'000);
    }
    QFile written(ready);
    if (!written.open(QIODevice::ReadOnly)) {
        m_failure = QStringLiteral("cannot read ") + ready;
        return false;
    }
    // The script writes two lines, display and authority file. With ":1" and an empty second line,
    // m_display becomes ":1" and m_xauthority stays empty, so XAUTHORITY remains out of the
    // environment; value() gives an empty array for a line that is not there.
    const QList<QByteArray> lines = written.readAll().split('\n');
    m_display = lines.value(0).trimmed();
    m_xauthority = lines.value(1).trimmed();
    // The full path is kept rather than the bare socket name: enter() leaves XDG_RUNTIME_DIR of
    // this process alone, and a bare name would be looked for in that folder.
    m_wayland = QFile::encodeName(m_environment.value(QStringLiteral("XDG_RUNTIME_DIR")) + QLatin1Char('/') + socket);
    m_environment.insert(QStringLiteral("DISPLAY"), QString::fromLocal8Bit(m_display));
    if (!m_xauthority.isEmpty())
        m_environment.insert(QStringLiteral("XAUTHORITY"), QString::fromLocal8Bit(m_xauthority));
    m_environment.insert(QStringLiteral("WAYLAND_DISPLAY"), QString::fromLocal8Bit(m_wayland));
    if (m_display.isEmpty()) {
        m_failure = QStringLiteral("KWin named no X display for its XWayland");
        return false;
    }
    return true;
}

// Connects to the display as an ordinary client and polls the root window every 50 ms until KWin
// has announced itself. The result is true with m_failure empty, or false with the reason in it.
bool KWinSession::waitForWindowManager()
{
    // The client's authority comes from the environment, which this process
    // has not entered yet.
    const QByteArray kept = qgetenv("XAUTHORITY");
    // qgetenv() returns an empty array both for an unset variable and for an empty one, so this
    // flag is what allows the exact state to be restored.
    const bool hadAuthority = qEnvironmentVariableIsSet("XAUTHORITY");
    if (!m_xauthority.isEmpty())
        qputenv("XAUTHORITY", m_xauthority);
    // xcb reads the authority while it connects, so the old value can come back right afterwards.
    xcb_connection_t *connection = xcb_connect(m_display.constData(), nullptr);
    if (hadAuthority)
        qputenv("XAUTHORITY", kept);
    else
        qunsetenv("XAUTHORITY");
    // Every way out passes through here, a refused connection included: xcb_connect() returns an
    // object even on error, and that has to be released too.
    const auto finish = [&](const QString &failure) {
        xcb_disconnect(connection);
        m_failure = failure;
        return failure.isEmpty();
    };
    if (xcb_connection_has_error(connection))
        return finish(QStringLiteral("no connection to the X display ") + QString::fromLocal8Bit(m_display));
    // KWin names its check window, then the workspaces, once it manages.
    const QDeadlineTimer deadline(startMs);
    for (;;) {
        const QList<quint32> check = rootProperty(connection, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW);
        // Desktop 0 is a valid answer, so the second property need only be there, while a check
        // window of 0 means none.
        if (!check.isEmpty() && check.first() != 0 &&
            !rootProperty(connection, "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL).isEmpty())
            return finish({});
        // The failures are looked at after the properties, so a KWin that got ready during the
        // last sleep still counts, even when the deadline has just passed.
        if (xcb_connection_has_error(connection))
            return finish(QStringLiteral("the X display went away: ") + logTail());
        if (ended(m_kwin))
            return finish(QStringLiteral("KWin ended before it managed the display: ") + logTail());
        if (deadline.hasExpired())
            return finish(QStringLiteral("KWin did not manage the display in time: ") + logTail());
        ::usleep(50'000);
    }
}

QString KWinSession::logTail() const
{
    // The folder does not exist when the start stopped at a missing program; the empty file name
    // then fails to open and the fixed text is returned.
    QFile log(m_folder ? m_folder->filePath(QStringLiteral("kwin.log")) : QString());
    if (!log.open(QIODevice::ReadOnly))
        return QStringLiteral("(no output)");
    const QList<QByteArray> lines = log.readAll().trimmed().split('\n');
    // Keeps the last 12 lines: of 30 it skips 18, and for 5 the difference of -7 is raised to 0,
    // so all of them stay.
    return QString::fromLocal8Bit(lines.mid(std::max<qsizetype>(0, lines.size() - 12)).join('\n'));
}

// Changes the environment of this process for good, so it has to run before whatever reads these
// variables, such as a QGuiApplication. The home and the XDG folders stay those of the process.
void KWinSession::enter() const
{
    // An empty value removes the variable. In an X11 session m_wayland is empty, so
    // WAYLAND_DISPLAY goes away and Qt cannot pick the user's own compositor.
    const auto set = [](const char *name, const QByteArray &value) {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    set("DISPLAY", m_display);
    set("XAUTHORITY", m_xauthority);
    set("WAYLAND_DISPLAY", m_wayland);
    for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
                             "XDG_SESSION_TYPE", "DESKTOP_SESSION", "KDE_FULL_SESSION", "KDE_SESSION_VERSION"})
        set(name, m_environment.value(QString::fromLatin1(name)).toLocal8Bit());
}

// Starts a client in the session and remembers it for the destructor. The result is 0 when the
// program is not found, the session does not run or the exec is refused.
pid_t KWinSession::launch(const QString &program, const QStringList &arguments)
{
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty() || !running())
        return 0;
    // The first client, /usr/bin/xterm say, logs to xterm-1.log. After end() a number can come
    // round again; spawn() appends, so the earlier output is kept.
    const QString log =
        m_folder->filePath(QStringLiteral("%1-%2.log").arg(QFileInfo(program).fileName()).arg(m_clients.size() + 1));
    const pid_t child = spawn(path, arguments, m_environment, log);
    if (child > 0)
        m_clients.append(child);
    return child;
}

void KWinSession::end(pid_t pid)
{
    // Only a pid still in the list is signalled. Its process has not been reaped, so the id is
    // surely still the client's; a second call with the same pid does nothing, as the id may name
    // another process by then.
    if (m_clients.removeAll(pid) > 0)
        endGroup(pid);
}

// Hands the script to KWin as a file and has it started. True means that KWin answered both calls
// without an error; nothing the script itself does or prints is read back.
bool KWinSession::runScript(const QString &script, QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (!running())
        return fail(QStringLiteral("the session does not run"));
    // The counter gives each script a file and a name of its own within the session.
    const QString name = QStringLiteral("tavrel-test-%1").arg(++m_scripts);
    const QString path = m_folder->filePath(name + QStringLiteral(".js"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(script.toUtf8()) < 0)
        return fail(QStringLiteral("cannot write ") + path);
    // Closing writes out what QFile still buffers; KWin opens the file by its path and would
    // otherwise find it empty or cut short.
    file.close();
    const QString connectionName = QStringLiteral("kwin-session-%1").arg(quintptr(this));
    QDBusConnection bus = QDBusConnection::connectToBus(m_bus, connectionName);
    // Once connected, each return goes through this, so that the named connection does not stay
    // behind in Qt's list.
    const auto done = [&](bool result) {
        QDBusConnection::disconnectFromBus(connectionName);
        return result;
    };
    QDBusMessage load =
        QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), QStringLiteral("/Scripting"),
                                       QStringLiteral("org.kde.kwin.Scripting"), QStringLiteral("loadScript"));
    load << path << name;
    const QDBusReply<int> loaded = bus.call(load, QDBus::Block, TAVREL_TEST_WAIT_MS);
    if (!loaded.isValid())
        return done(fail(QStringLiteral("KWin did not load the script: ") + loaded.error().message()));
    // A negative number is an answer too: KWin got the call but did not load the script, unlike
    // the D-Bus error handled above.
    if (loaded.value() < 0)
        return done(fail(QStringLiteral("KWin refused the script")));
    // Runs every script loaded and not running yet: this one.
    const QDBusMessage ran =
        bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), QStringLiteral("/Scripting"),
                                                QStringLiteral("org.kde.kwin.Scripting"), QStringLiteral("start")),
                 QDBus::Block, TAVREL_TEST_WAIT_MS);
    if (ran.type() == QDBusMessage::ErrorMessage)
        return done(fail(QStringLiteral("KWin did not run the script: ") + ran.errorMessage()));
    return done(true);
}

// The picture comes in two parts: the D-Bus reply describes it (kind, size, stride, format) and
// the pixels arrive through a pipe whose writing end is sent along with the call. A null image
// means failure, with the reason in `error` if given.
QImage KWinSession::screenshot(QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return QImage();
    };
    if (!running())
        return fail(QStringLiteral("the session does not run"));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(QStringLiteral("no pipe for the picture"));
    QDBusMessage capture =
        QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), QStringLiteral("/org/kde/KWin/ScreenShot2"),
                                       QStringLiteral("org.kde.KWin.ScreenShot2"), QStringLiteral("CaptureWorkspace"));
    {
        // The message holds a copy of the writing end; KWin's is the only
        // one left once it is sent, so that the end of the picture is seen.
        const QDBusUnixFileDescriptor writer(fds[1]);
        ::close(fds[1]);
        capture << QVariantMap() << QVariant::fromValue(writer);
    }
    const QString connectionName = QStringLiteral("kwin-screenshot-%1").arg(quintptr(this));
    QDBusMessage reply;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(m_bus, connectionName);
        reply = bus.call(capture, QDBus::Block, TAVREL_TEST_WAIT_MS);
        // Releases the message's copy of the writing end. If it lived on, the read loop would
        // never see the end of the data and would wait until the deadline.
        capture = QDBusMessage();
    }
    QDBusConnection::disconnectFromBus(connectionName);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        ::close(fds[0]);
        return fail(QStringLiteral("KWin took no screenshot: ") + reply.errorMessage());
    }
    QByteArray data;
    const QDeadlineTimer deadline(TAVREL_TEST_WAIT_MS);
    for (;;) {
        pollfd reading{fds[0], POLLIN, 0};
        // Held at 0 or above, since poll() waits without limit on a negative time. At 0 it still
        // takes data that is already there and ends the loop when there is none.
        const int ready = ::poll(&reading, 1, int(std::max<qint64>(0, deadline.remainingTime())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[65536];
        const ssize_t length = ::read(fds[0], buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            break;
        data.append(buffer, length);
    }
    ::close(fds[0]);
    const QVariantMap results = qdbus_cast<QVariantMap>(reply.arguments().first());
    if (results.value(QStringLiteral("type")).toString() != QLatin1String("raw"))
        return fail(QStringLiteral("KWin sent a picture of an unknown kind"));
    const int width = results.value(QStringLiteral("width")).toInt();
    const int height = results.value(QStringLiteral("height")).toInt();
    const int stride = results.value(QStringLiteral("stride")).toInt();
    const auto format = QImage::Format(results.value(QStringLiteral("format")).toInt());
    // A timeout and a read error end the loop just as a complete picture does, so the size
    // decides. At 1280 by 800 with a stride of 5120 bytes, 4096000 bytes are needed and fewer mean
    // a cut picture. The product is made in qsizetype, as it could overflow an int.
    if (width <= 0 || height <= 0 || stride < width || data.size() < qsizetype(stride) * height)
        return fail(
            QStringLiteral("KWin sent %1 bytes for a picture of %2×%3").arg(data.size()).arg(width).arg(height));
    return QImage(reinterpret_cast<const uchar *>(data.constData()), width, height, stride, format)
        .convertToFormat(QImage::Format_RGB32);
}
