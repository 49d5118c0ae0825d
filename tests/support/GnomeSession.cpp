/*
 * Runs a shell script under dbus-run-session as the leader of a new process group, polls until the
 * script has written either its environment file or a failure message, and later ends the group.
 * The constructor does the starting, and a start that fails once the group exists calls stop() to
 * clear up. m_group is the leader's pid, or -1 when there is nothing to signal or reap. m_failure
 * holds the reason for a failure, and running() needs it empty. Members of the group are found by
 * scanning /proc.
 */
#include "tests/support/GnomeSession.h"

#include "tests/support/HeldProcess.h"

#include <QDBusInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Not owned: the main() made by the header's macro keeps the session on its stack and clears this
// pointer before the session is destroyed.
GnomeSession *currentGnomeSession = nullptr;

// Returns at most the first 64 KiB, and nothing when the file cannot be opened, which is how a
// /proc entry looks to the callers when its process has just gone.
QByteArray readSessionFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(64 * 1024);
}

// The programs the session script runs; a missing one is a missing package.
QString missingDesktopProgram()
{
    const QList<std::pair<const char *, const char *>> programs{
        {"gnome-shell", "gnome-shell"},
        {"gjs", "gjs"},
        {"Xwayland", "xwayland"},
        {"pipewire", "pipewire"},
        {"wireplumber", "wireplumber"},
        {"gnome-keyring-daemon", "gnome-keyring"},
        {"dbus-run-session", "dbus"},
        {"dbus-daemon", "dbus"},
        {"dbus-update-activation-environment", "dbus"},
        {"gdbus", "libglib2.0-bin"},
    };
    for (const auto &[program, package] : programs) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            return QStringLiteral("%1 is not installed (package %2)").arg(QLatin1String(program), QLatin1String(package));
    }
    // Checked by full path, since findExecutable() above searches PATH for a bare name. A python3
    // elsewhere on PATH does not count.
    for (const auto &[path, package] :
         QList<std::pair<const char *, const char *>>{{"/usr/libexec/xdg-desktop-portal", "xdg-desktop-portal"},
                                                      {"/usr/libexec/xdg-desktop-portal-gnome", "xdg-desktop-portal-gnome"},
                                                      {"/usr/bin/python3", "python3"}}) {
        if (!QFileInfo(QString::fromLatin1(path)).isExecutable())
            return QStringLiteral("%1 is not installed (package %2)").arg(QLatin1String(path), QLatin1String(package));
    }
    QFile probe(QStringLiteral("/usr/lib/python3/dist-packages/dbus/__init__.py"));
    if (!probe.exists())
        return QStringLiteral("python3-dbus is not installed");
    return {};
}

QString desktopSupportFolder()
{
    return QStringLiteral(TAVREL_TEST_SUPPORT_DIR);
}

// True once the child has ended. The call that finds it ended also reaps it, so the pid is no
// longer ours and the caller must drop it. waitpid() gives 0 while the child runs; ECHILD, no such
// child to wait for, counts as ended too.
bool sessionChildExited(pid_t pid)
{
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    return result == pid || (result < 0 && errno == ECHILD);
}

} // namespace

void GnomeSessionMainAccess::setCurrent(GnomeSession *session)
{
    currentGnomeSession = session;
}

GnomeSession *GnomeSession::current()
{
    return currentGnomeSession;
}

GnomeSession::GnomeSession(Options options)
{
    // On a loaded machine gnome-shell 43 was seen to fork a child that never
    // became another program, stuck on a lock another of its threads held at
    // the fork, and the shell then never came up: a new session takes its
    // place, twice at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_hungFork = false;
        start(options);
        if (!m_hungFork)
            break;
        qWarning("GnomeSession: %s; starting a new session", qPrintable(m_failure));
        m_failure.clear();
        // stop() set this while ending the hung session. Left true, it would make the next
        // session's stop() return without ending anything.
        m_stopped = false;
    }
}

GnomeSession::~GnomeSession()
{
    // An earlier stop() has already given its caller the result, so only one made here is
    // reported.
    if (!m_stopped && !stop())
        qWarning("GnomeSession: %s", qPrintable(m_failure));
}

bool GnomeSession::required()
{
    return qEnvironmentVariable("TAVREL_REQUIRE_DESKTOP_SESSION") == QLatin1String("1");
}

// Only adds or overwrites: a variable that m_environment lacks keeps its present value in this
// process.
void GnomeSession::exportEnvironment() const
{
    for (const QString &name : m_environment.keys())
        qputenv(name.toLocal8Bit().constData(), m_environment.value(name).toLocal8Bit());
}

void GnomeSession::start(const Options &options)
{
    m_missing = missingDesktopProgram();
    if (!m_missing.isEmpty()) {
        // m_missing stays set beside the message: it is what lets a test skip instead of fail.
        m_failure = m_missing;
        return;
    }
    // Under the test's own temporary folder, which sits right under /tmp:
    // socket paths must stay short.
    static std::atomic<int> counter{0};
    const QString base = QDir::tempPath();
    m_folder = QStringLiteral("%1/gnome-%2").arg(base).arg(++counter);
    // The counter gives each attempt in this process its own folder, gnome-1, then gnome-2. One
    // left by an earlier run must go first, because an old session.env or failure file in it would
    // end the wait below at once.
    QDir(m_folder).removeRecursively();
    const QString runtime = m_folder + QStringLiteral("/run");
    // mkpath() makes m_folder on the way to its run folder. Both are then closed to other users,
    // as a runtime folder has to be.
    if (!QDir().mkpath(runtime) ||
        !QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner) ||
        !QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        m_failure = QStringLiteral("cannot make the session folder %1").arg(m_folder);
        return;
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // These would tie the new session's programs to the desktop, or the choice of display, that
    // the test was started with.
    for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                             "XAUTHORITY", "QT_QPA_PLATFORM", "SESSION_MANAGER", "GSETTINGS_BACKEND"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    if (!environment.contains(QStringLiteral("PATH")))
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    // The sanitizers' settings are the test program's, not the desktop's.
    for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "LD_PRELOAD"})
        environment.remove(QString::fromLatin1(name));

    static std::atomic<int> sockets{0};
    const QByteArray script = QFile::encodeName(desktopSupportFolder() + QStringLiteral("/desktop/headless-gnome.sh"));
    const QByteArray folder = QFile::encodeName(m_folder);
    // The script gets its settings as text: the default options give "1366x768" and scale "1", and
    // the first session in this process gets the socket "wayland-1".
    const QByteArray monitor = QStringLiteral("%1x%2").arg(options.monitor.width()).arg(options.monitor.height()).toLatin1();
    const QByteArray socket = QStringLiteral("wayland-%1").arg(++sockets).toLatin1();
    const QByteArray scale = QByteArray::number(options.scale);
    const QByteArray log = QFile::encodeName(m_folder + QStringLiteral("/session.log"));
    // envp holds bare pointers into these arrays, so `entries` must be complete before they are
    // taken and must outlive the spawn.
    std::vector<QByteArray> entries;
    for (const QString &entry : environment.toStringList())
        entries.push_back(entry.toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // What follows "--" is the command dbus-run-session runs once its bus is up. The casts are
    // needed because posix_spawn() takes non-const strings, though it does not write to them.
    char *argv[] = {const_cast<char *>("dbus-run-session"), const_cast<char *>("--"), const_cast<char *>("/bin/sh"),
                    const_cast<char *>(script.constData()), const_cast<char *>(folder.constData()),
                    const_cast<char *>(monitor.constData()), const_cast<char *>(socket.constData()),
                    const_cast<char *>(scale.constData()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added: standard output must already be the log when
    // standard error is copied from it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // A signal ignored or blocked in the test process would stay so in the new program, and the
    // session might then not react to the SIGTERM that stop() sends.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // A session of its own: one process group, ended by its id.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    // posix_spawn() does not search PATH, so it needs the full path.
    const QByteArray program = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")));
    const int spawned = ::posix_spawn(&m_group, program.constData(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The error number is the return value, not errno. After a failure the pid is unspecified, so
    // it is put back to -1 lest stop() signal some other group.
    if (spawned != 0) {
        m_group = -1;
        m_failure = QStringLiteral("cannot start dbus-run-session: %1").arg(QString::fromLocal8Bit(std::strerror(spawned)));
        return;
    }

    // Ready once the script wrote the session's environment; it says why
    // when a part did not come up. A loaded machine under the sanitizers can
    // take minutes. The script's own steps give up sooner than this, so
    // their message, which names the part, comes first.
    const QString ready = m_folder + QStringLiteral("/session.env");
    const QString failed = m_folder + QStringLiteral("/failure");
    const QDeadlineTimer deadline(600000);
    // A fork of the shell becomes its program at once; one still the shell
    // after this long is stuck.
    QHash<pid_t, QDeadlineTimer> forks;
    while (!QFileInfo::exists(ready)) {
        for (const pid_t fork : shellForks()) {
            // A fork gets 30 s from the poll that first sees it. Its timer is read only while
            // shellForks() still lists the pid, so a fork that became another program in time
            // causes no failure.
            if (!forks.contains(fork))
                forks.insert(fork, QDeadlineTimer(30000));
            else if (forks.value(fork).hasExpired())
                m_hungFork = true;
        }
        if (m_hungFork) {
            m_failure = QStringLiteral("a child gnome-shell forked at start never became another program");
            break;
        }
        // Looked at before the exit check, since the script may write its reason and end between
        // two polls, and its own message is the more exact one.
        if (QFileInfo::exists(failed)) {
            m_failure = QString::fromLocal8Bit(readSessionFile(failed)).trimmed();
            break;
        }
        if (sessionChildExited(m_group)) {
            // The check has reaped the leader, so the id may be reused and must not be signalled.
            // stop() then skips the group and looks for leftovers by the folder's name alone.
            m_group = -1;
            m_failure = QStringLiteral("the session ended at start: ") +
                        QString::fromLocal8Bit(readSessionFile(m_folder + QStringLiteral("/session.log"))).trimmed();
            break;
        }
        if (deadline.hasExpired()) {
            m_failure = QStringLiteral("the session was not ready within 600 s: ") +
                        QString::fromLocal8Bit(readSessionFile(m_folder + QStringLiteral("/session.log"))).trimmed();
            break;
        }
        QThread::msleep(50);
    }
    if (!m_failure.isEmpty()) {
        const QString why = m_failure;
        stop();
        m_failure = why;
        return;
    }
    for (const QByteArray &line : readSessionFile(ready).split('\n')) {
        // Only the first '=' splits the line: "A=unix:path=/x" gives the name "A" and the value
        // "unix:path=/x". A line with no '=', or with nothing before it, is passed over.
        const qsizetype equals = line.indexOf('=');
        if (equals > 0)
            m_environment.insert(QString::fromLocal8Bit(line.left(equals)), QString::fromLocal8Bit(line.mid(equals + 1)));
    }
    // Taken from the environment the session was started with, including the fallback PATH set
    // above, rather than from the script's file.
    m_environment.insert(QStringLiteral("PATH"), environment.value(QStringLiteral("PATH")));
    for (const char *name : {"TMPDIR"}) {
        const QString key = QString::fromLatin1(name);
        if (environment.contains(key))
            m_environment.insert(key, environment.value(key));
    }
}

// Lists group members that are named gnome-shell and have a parent of that name: a forked child
// keeps its parent's name until it executes another program. A healthy fork may therefore show up
// briefly, which is why start() waits before calling one stuck.
QList<pid_t> GnomeSession::shellForks() const
{
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const auto commAndParent = [](pid_t pid) -> std::pair<QByteArray, pid_t> {
        const QByteArray stat = readSessionFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const qsizetype open = stat.indexOf('(');
        const qsizetype close = stat.lastIndexOf(')');
        if (open < 0 || close < open)
            return {};
        // For "812 (gnome-shell) S 640 ..." the text from close + 2 is "S 640 ...", so fields[1]
        // is the parent, 640.
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        return {stat.mid(open + 1, close - open - 1), fields.size() > 1 ? pid_t(fields[1].toInt()) : 0};
    };
    QList<pid_t> forks;
    for (const pid_t pid : groupMembers()) {
        const auto [comm, parent] = commAndParent(pid);
        if (comm == "gnome-shell" && parent > 0 && commAndParent(parent).first == "gnome-shell")
            forks.append(pid);
    }
    return forks;
}

// Every process of the session's group but its leader's unreaped remains.
QList<pid_t> GnomeSession::groupMembers() const
{
    QList<pid_t> members;
    if (m_group <= 0)
        return members;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        // /proc also holds folders that are not processes, such as "sys".
        if (!number)
            continue;
        const QByteArray stat = readSessionFile(QStringLiteral("/proc/%1/stat").arg(pid));
        // "pid (comm) state ppid pgrp ...": comm may hold blanks and
        // parentheses, so the fields are read after its last ')'.
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        // A zombie has already ended. Counting it would make stop() wait in vain for the leader,
        // which is reaped only after the waiting for the group is over.
        if (fields.size() < 3 || fields[0] == "Z")
            continue;
        if (fields[2].toInt() == m_group)
            members.append(pid);
    }
    return members;
}

// Gives up the group's id once the leader is reaped. With `wait` it blocks until the leader ends,
// trying again when a signal interrupts it; without, a leader still running is left alone and
// m_group stays valid.
void GnomeSession::reapLeader(bool wait)
{
    if (m_group <= 0)
        return;
    if (wait) {
        while (::waitpid(m_group, nullptr, 0) < 0 && errno == EINTR) {
        }
    } else if (!sessionChildExited(m_group)) {
        return;
    }
    m_group = -1;
}

bool GnomeSession::stop()
{
    // A later call does no work and answers from m_failure, so it is also false for a session
    // whose start failed.
    if (m_stopped)
        return m_failure.isEmpty();
    m_stopped = true;
    QStringList problems;
    if (m_group > 0) {
        // The leader is our child and stays unreaped until the group is
        // empty, so the group's id cannot name anyone else's processes.
        ::kill(-m_group, SIGTERM);
        QDeadlineTimer deadline(15000);
        while (!groupMembers().isEmpty() && !deadline.hasExpired())
            QThread::msleep(20);
        // Members get 15 s to end by themselves. Needing SIGKILL counts as a problem even when it
        // works, so the call returns false.
        if (!groupMembers().isEmpty()) {
            problems.append(QStringLiteral("the session did not end within 15 s; killed"));
            ::kill(-m_group, SIGKILL);
            deadline = QDeadlineTimer(10000);
            while (!groupMembers().isEmpty() && !deadline.hasExpired())
                QThread::msleep(20);
        }
        reapLeader(true);
    }
    // A program that left the group (a daemon that made a session of its
    // own) still carries the session's folder in its environment.
    const QByteArray mark = QFile::encodeName(m_folder);
    if (!m_folder.isEmpty()) {
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &entry : entries) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (!number || pid == ::getpid())
                continue;
            // An environ this user may not read comes back empty, so such a process is passed
            // over.
            if (!readSessionFile(QStringLiteral("/proc/%1/environ").arg(pid)).contains(mark))
                continue;
            const HeldProcess held = HeldProcess::ifItNames(pid, mark);
            if (held.held() && !held.ended()) {
                problems.append(QStringLiteral("process %1 outlived the session; killed").arg(pid));
                held.signal(SIGKILL);
            }
        }
    }
    // An earlier reason, such as why the start failed, is kept; the problems found here still make
    // the result false.
    if (!problems.isEmpty() && m_failure.isEmpty())
        m_failure = problems.join(QStringLiteral("; "));
    return problems.isEmpty();
}

bool GnomeSession::leaveOverview()
{
    // This goes over the process's own session bus, which is the GNOME session's only if
    // exportEnvironment() ran before the first connection. The property is read again after the
    // write, so the answer is what the shell then reports, not merely that it was asked.
    QDBusInterface shell(QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell"),
                         QStringLiteral("org.gnome.Shell"));
    if (shell.property("OverviewActive").toBool())
        shell.setProperty("OverviewActive", false);
    return !shell.property("OverviewActive").toBool();
}
