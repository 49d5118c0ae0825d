/*
 * Starts systemd as a user manager in cgroups and a mount namespace of its own, runs commands
 * inside that namespace and takes it all down again. The constructor builds one environment for
 * the manager and for later commands; start() then checks what it needs, makes the cgroups, spawns
 * a shell that becomes the manager and polls until it is ready. m_spawned is the child to reap,
 * m_pid the id read from the manager's cgroup, above zero only while the manager counts as
 * running. Failures are kept in m_failure, and stop() must run after a failed start too, since
 * cgroups and a child may exist by then.
 */
#include "tests/support/UserManager.h"

#include "tests/support/HeldProcess.h"
#include "tests/support/InotifyInstances.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const QString cgroupRoot = QStringLiteral("/sys/fs/cgroup");

// At most 64 KiB. A file that cannot be opened reads as empty, so a poll for a file that is not
// there yet simply tries again.
QByteArray readSmall(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(64 * 1024);
}

// The processes of a cgroup and of every cgroup below it.
QStringList processesUnder(const QString &cgroup)
{
    QStringList found;
    // A cgroup.procs names only the direct members of its own cgroup, hence the walk through the
    // folders below.
    QDirIterator walk(cgroup, {QStringLiteral("cgroup.procs")}, QDir::Files, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        for (const QByteArray &line : readSmall(walk.next()).split('\n')) {
            if (!line.trimmed().isEmpty())
                found.append(QString::fromLatin1(line.trimmed()));
        }
    }
    return found;
}

// SIGKILL to `pid`, read from one of our cgroups named `name`, only while it
// is still in one of them: it may have ended since and left its id to
// another process.
void killIfStillIn(pid_t pid, const QString &name)
{
    // Held before the cgroup is read: the signal then goes to the process that was checked, even
    // if its id changes hands in between.
    const HeldProcess held(pid);
    const QByteArray where = readSmall(QStringLiteral("/proc/%1/cgroup").arg(pid));
    // A line there looks like 0::/tavrel-test-42-1/init.scope. Asking for a newline or a slash
    // after the name keeps tavrel-test-42-1 from matching tavrel-test-42-10.
    const QByteArray path = ":/" + QFile::encodeName(name);
    if (where.contains(path + '\n') || where.contains(path + '/'))
        held.signal(SIGKILL);
}

// Child folders first, so that each rmdir finds its folder empty.
QStringList cgroupsDepthFirst(const QString &cgroup)
{
    QStringList folders;
    QDirIterator walk(cgroup, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (walk.hasNext())
        folders.append(walk.next());
    // A deeper path has more slashes, so the highest count comes first. The walk does not yield
    // `cgroup` itself, which is added last.
    std::sort(folders.begin(), folders.end(),
              [](const QString &a, const QString &b) { return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/')); });
    folders.append(cgroup);
    return folders;
}

// Reaps `pid` if it has ended, without blocking. ECHILD counts as ended too, since no such child
// is left to wait for; `status` is then -1, which howItEnded() calls unknown. After a true answer
// the id may belong to another process, so callers forget it.
bool exited(pid_t pid, int *status = nullptr)
{
    int kept = 0;
    pid_t result;
    do {
        result = ::waitpid(pid, &kept, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (status)
        *status = result == pid ? kept : -1;
    return result == pid || (result < 0 && errno == ECHILD);
}

// 90 and 91 are the start script's own (cgroups, the mount); the manager
// exits 1 when it cannot set itself up.
QString howItEnded(int status)
{
    if (status < 0)
        return QStringLiteral("unknown status");
    if (WIFSIGNALED(status))
        return QStringLiteral("signal %1").arg(WTERMSIG(status));
    return QStringLiteral("exit %1").arg(WEXITSTATUS(status));
}

} // namespace

UserManager::UserManager()
{
    const QProcessEnvironment ours = QProcessEnvironment::systemEnvironment();
    m_runtime = ours.value(QStringLiteral("XDG_RUNTIME_DIR"));
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR", "TMPDIR", "DISPLAY", "XAUTHORITY", "LANG"}) {
        // An unset variable stays unset for the manager instead of becoming an empty one.
        const QString key = QString::fromLatin1(name);
        if (ours.contains(key))
            m_environment.insert(key, ours.value(key));
    }
    m_environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress());
    // An address in the test's own runtime folder, so that programs do not fall back to the
    // machine's system bus.
    m_environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                         QStringLiteral("unix:path=") + m_runtime + QStringLiteral("/no-system-bus"));
    m_environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    start();
}

UserManager::~UserManager()
{
    // Also reached after a failed start. stop() returns only whether the clean-up went well, so
    // the start's own failure is not warned about here.
    if (!m_stopped) {
        if (!stop())
            qWarning("UserManager: %s", qPrintable(m_failure));
    }
}

bool UserManager::required()
{
    return qEnvironmentVariable("TAVREL_REQUIRE_USER_MANAGER") == QLatin1String("1");
}

QString UserManager::busAddress() const
{
    return QStringLiteral("unix:path=") + m_runtime + QStringLiteral("/bus");
}

bool UserManager::makeCgroups()
{
    // The process id tells test processes apart, the counter the managers within one: process 42
    // makes tavrel-test-42-1, then tavrel-test-42-2.
    static std::atomic<int> counter{0};
    const QString name = QStringLiteral("tavrel-test-%1-%2").arg(::getpid()).arg(++counter);
    QStringList hierarchies;
    if (QFileInfo(cgroupRoot + QStringLiteral("/unified/cgroup.procs")).exists()) {
        // Debian 12's hybrid layout: the manager wants both trees.
        hierarchies = {cgroupRoot + QStringLiteral("/unified"), cgroupRoot + QStringLiteral("/systemd")};
    } else if (QFileInfo(cgroupRoot + QStringLiteral("/cgroup.controllers")).exists()) {
        // The unified layout has a single tree, mounted at the root itself.
        hierarchies = {cgroupRoot};
    } else {
        m_refused = true;
        m_failure = QStringLiteral("no cgroup hierarchy for systemd under /sys/fs/cgroup");
        return false;
    }
    for (const QString &hierarchy : std::as_const(hierarchies)) {
        const QString path = hierarchy + QLatin1Char('/') + name;
        if (::mkdir(QFile::encodeName(path).constData(), 0755) != 0) {
            // Missing rights or a read-only tree count as the machine refusing, which lets a test
            // skip. Another error, such as EEXIST, leaves m_refused false and the test fails.
            m_refused = errno == EACCES || errno == EPERM || errno == EROFS;
            m_failure = QStringLiteral("cannot make the cgroup %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        // Recorded at once: if the second hierarchy fails, stop() still removes the folder made in
        // the first.
        m_cgroups.append(path);
    }
    return true;
}

void UserManager::start()
{
    if (m_runtime.isEmpty() || !QFileInfo(m_runtime).isDir()) {
        m_failure = QStringLiteral("XDG_RUNTIME_DIR is not a folder of the test's own");
        return;
    }
    // A missing program is not a refusal: m_refused stays false, so the test fails rather than
    // skips.
    for (const char *program : {"/lib/systemd/systemd", "/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/setsid",
                                "/usr/bin/systemctl"}) {
        if (!QFileInfo(QString::fromLatin1(program)).isExecutable()) {
            m_failure = QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program));
            return;
        }
    }
    QFile::setPermissions(m_runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // An earlier manager of this test leaves its sockets behind: they must
    // not pass for this one's.
    QDir(m_runtime + QStringLiteral("/systemd")).removeRecursively();
    QFile::remove(m_runtime + QStringLiteral("/bus"));
    // The manager needs inotify instances and, without one, exits before it
    // can say anything we could read (it writes to the console).
    if (InotifyInstances::usedUp()) {
        m_failure = QStringLiteral("no inotify instance is left for it: ") + InotifyInstances::holders();
        return;
    }
    // Debian's flatpak document portal, which xdg-desktop-portal brings up
    // once the application reads the desktop's settings, at times does not
    // end on the SIGTERM of the manager's exit: the manager then waits
    // systemd's own 90 s stop limit and outlives the wait below. No test
    // uses it: masked in this test's configuration, its activation fails at
    // once and the desktop portal goes on without it.
    const QString units = m_environment.value(QStringLiteral("XDG_CONFIG_HOME"),
                                              m_environment.value(QStringLiteral("HOME")) + QStringLiteral("/.config")) +
                          QStringLiteral("/systemd/user");
    // A unit name linked to /dev/null is how systemd masks a unit. A link left by an earlier
    // manager is kept, because QFile::link() fails on a name that exists.
    const QString masked = units + QStringLiteral("/xdg-document-portal.service");
    if (!QDir().mkpath(units) || (!QFileInfo(masked).isSymLink() && !QFile::link(QStringLiteral("/dev/null"), masked))) {
        m_failure = QStringLiteral("cannot mask the document portal in %1").arg(units);
        return;
    }
    if (!makeCgroups())
        return;

    const QString log = m_runtime + QStringLiteral("/user-manager.log");
    // The shell moves itself into the cgroups, then becomes the manager:
    // setsid and unshare exec without forking, so the pid stays the same.
    QString script;
    // $$ is the shell's own id. Children start in their parent's cgroup, so moving the shell first
    // places the manager and what it starts below these folders, where stop() looks for leftovers.
    for (const QString &cgroup : std::as_const(m_cgroups))
        script += QStringLiteral("echo $$ > '%1/cgroup.procs' || exit 90\n").arg(cgroup);
    // The tmpfs gives a writable /run/systemd in which to make the folder systemd checks for, and
    // private propagation keeps that mount from spreading to the machine's namespace. The inner
    // script stands in single quotes, so it must not contain one.
    script += QStringLiteral(
        "exec /usr/bin/setsid /usr/bin/unshare --mount --propagation private /bin/sh -c '"
        "mount -t tmpfs -o mode=755,size=64m tmpfs /run/systemd || exit 91; "
        "mkdir /run/systemd/system || exit 91; "
        "exec /lib/systemd/systemd --user --log-target=null --default-standard-output=inherit "
        "--default-standard-error=inherit'\n");

    // argv and envp point into these byte arrays, which must therefore live until posix_spawn()
    // has returned.
    const QByteArray scriptBytes = script.toUtf8();
    const QByteArray logBytes = QFile::encodeName(log);
    std::vector<QByteArray> environment;
    for (const QString &entry : m_environment.toStringList())
        environment.push_back(entry.toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), const_cast<char *>(scriptBytes.constData()),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Truncated, so that a failure message read from the log quotes this manager and not an
    // earlier one.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logBytes.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added: standard output must already be the log when
    // standard error becomes its copy.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Ignored signals and the signal mask survive exec. The manager must start with default
    // handling and nothing blocked, whatever the test process has set for itself.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int spawned = ::posix_spawn(&m_spawned, "/bin/sh", &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn() returns the error number instead of setting errno, and leaves the id
    // unspecified on failure, so it is reset here.
    if (spawned != 0) {
        m_spawned = -1;
        m_failure = QStringLiteral("cannot start /bin/sh: %1").arg(QString::fromLocal8Bit(std::strerror(spawned)));
        return;
    }

    // Ready once it has moved itself to init.scope and listens; no fixed delay.
    const QString initProcs = m_cgroups.first() + QStringLiteral("/init.scope/cgroup.procs");
    const QString privateSocket = m_runtime + QStringLiteral("/systemd/private");
    const QString bus = m_runtime + QStringLiteral("/bus");
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        int status = -1;
        if (exited(m_spawned, &status)) {
            m_spawned = -1;
            const QByteArray said = readSmall(log);
            // Judged by the words in the log. With "mount: permission denied" and exit 91,
            // m_refused becomes true and the failure text carries "exit 91". The dropped first
            // letter matches both Permission and permission.
            m_refused = said.contains("unshare") || said.contains("mount:") || said.contains("ermission denied") ||
                        said.contains("not permitted");
            m_failure = QStringLiteral("the manager ended at once (%1): ").arg(howItEnded(status)) +
                        QString::fromLocal8Bit(said).trimmed();
            if (InotifyInstances::usedUp())
                m_failure += QStringLiteral(" (no inotify instance is left: %1)").arg(InotifyInstances::holders());
            return;
        }
        // The cgroup must name a process and both sockets must exist; any one of them alone can
        // come before the manager is able to answer.
        const QByteArray pid = readSmall(initProcs).trimmed();
        if (!pid.isEmpty() && QFileInfo::exists(privateSocket) && QFileInfo::exists(bus)) {
            m_pid = pid_t(pid.split('\n').first().toInt());
            // Normally our own child still unreaped (the shell became the
            // manager), so the id is surely the manager's.
            m_manager = HeldProcess(m_pid);
            break;
        }
        QThread::msleep(20);
    }
    // The child stays in m_spawned after a time-out, so that stop() kills and reaps it.
    if (m_pid <= 0) {
        m_failure = QStringLiteral("the manager did not get ready within 60 s: ") +
                    QString::fromLocal8Bit(readSmall(log)).trimmed();
        return;
    }
    // The manager's units see the bus that the test talks on.
    const Result state = run({QStringLiteral("/usr/bin/systemctl"), QStringLiteral("--user"),
                              QStringLiteral("is-system-running"), QStringLiteral("--wait")});
    // The state comes last, and merged error output may stand before it, hence endsWith().
    // "degraded", which systemctl prints when a unit has failed, is a failure here. Resetting
    // m_pid makes running() false, while m_spawned still lets stop() end the child.
    if (!state.output.trimmed().endsWith("running")) {
        m_failure = QStringLiteral("the manager says: ") + QString::fromUtf8(state.output).trimmed();
        m_pid = -1;
    }
}

UserManager::Result UserManager::run(const QStringList &command, const QStringList &extra) const
{
    Result result;
    // With neither id there is no namespace to enter: the exit code stays -1 and the output empty.
    if (m_pid <= 0 && m_spawned <= 0)
        return result;
    // nsenter joins only the target's mount namespace (-m), and env -i drops the test process's
    // variables. Later assignments win in env, so `extra` can override an entry of m_environment.
    // The command must follow them all.
    QStringList arguments{QStringLiteral("-t"), QString::number(m_pid > 0 ? m_pid : m_spawned), QStringLiteral("-m"),
                          QStringLiteral("/usr/bin/env"), QStringLiteral("-i")};
    arguments += m_environment.toStringList();
    arguments += extra;
    arguments += command;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(QStringLiteral("/"));
    process.start(QStringLiteral("/usr/bin/nsenter"), arguments);
    // Also false when nsenter cannot be started. Both cases give exit code -1 and "time-out", and
    // whatever was printed until then is dropped.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        result.output = "time-out";
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = process.readAll();
    return result;
}

QString UserManager::property(const QString &unit, const QString &property) const
{
    const Result shown = run({QStringLiteral("/usr/bin/systemctl"), QStringLiteral("--user"), QStringLiteral("show"),
                              QStringLiteral("-p"), property, QStringLiteral("--value"), unit});
    return QString::fromUtf8(shown.output).trimmed();
}

bool UserManager::waitForProperty(const QString &unit, const QString &name, const QString &value, int deadlineMs) const
{
    const QDeadlineTimer deadline(deadlineMs);
    // The property is read before the deadline is looked at, so a match counts even with a
    // deadline of 0. A question already asked is not cut short by the deadline; run() has its own
    // limit.
    for (;;) {
        if (property(unit, name) == value)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
}

QStringList UserManager::leftoverProcesses() const
{
    QStringList found;
    for (const QString &cgroup : m_cgroups)
        found += processesUnder(cgroup);
    // In the hybrid layout a process sits in both trees and would be listed twice.
    found.removeDuplicates();
    return found;
}

bool UserManager::stop()
{
    // The work is done once. A later call answers from m_failure, which also holds a failure of
    // start().
    if (m_stopped)
        return m_failure.isEmpty();
    m_stopped = true;
    QStringList problems;
    if (m_pid > 0) {
        // The result is ignored: the manager may go before it replies, and what counts is whether
        // its process ends.
        run({QStringLiteral("/usr/bin/systemctl"), QStringLiteral("--user"), QStringLiteral("exit")});
        // Our child is reaped as soon as it ended, and forgotten then: its id
        // is no longer ours to signal.
        const auto ended = [this] {
            // Asks the held process when the manager is not our child or was already reaped. The
            // check after the loop comes this way once the loop has reaped it.
            if (m_spawned <= 0 || m_spawned != m_pid)
                return m_manager.ended();
            if (!exited(m_spawned))
                return false;
            m_spawned = -1;
            return true;
        };
        const QDeadlineTimer deadline(30000);
        while (!ended() && !deadline.hasExpired())
            QThread::msleep(20);
        if (!ended()) {
            problems.append(QStringLiteral("the manager did not exit; killed"));
            m_manager.signal(SIGKILL);
        }
    }
    m_manager = HeldProcess();
    // Still set when the manager outlived its deadline or never became ready. The wait is repeated
    // when a signal interrupts it, so that no zombie remains.
    if (m_spawned > 0) {
        ::kill(m_spawned, SIGKILL);
        while (::waitpid(m_spawned, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_spawned = -1;
    }
    m_pid = -1;
    // Whatever is still in the cgroups was left behind: ended, and said.
    const QDeadlineTimer killDeadline(10000);
    // Listed anew each round, since processes can fork or end between listing and killing. An
    // unchanged set of ids is reported once, and after 10 s the loop gives up.
    for (QStringList left = leftoverProcesses(); !left.isEmpty(); left = leftoverProcesses()) {
        if (!problems.contains(QStringLiteral("processes left: ") + left.join(QLatin1Char(' '))))
            problems.append(QStringLiteral("processes left: ") + left.join(QLatin1Char(' ')));
        // The cgroups share one name across the hierarchies, so the first gives it. The list
        // cannot be empty here, since the ids were read from its folders.
        for (const QString &pid : std::as_const(left))
            killIfStillIn(pid_t(pid.toInt()), QFileInfo(m_cgroups.first()).fileName());
        if (killDeadline.hasExpired())
            break;
        QThread::msleep(20);
    }
    for (auto cgroup = m_cgroups.crbegin(); cgroup != m_cgroups.crend(); ++cgroup) {
        for (const QString &folder : cgroupsDepthFirst(*cgroup)) {
            // rmdir is enough, as the kernel's control files need not be deleted first. A child
            // folder or a live process makes it fail; that is noted and the other folders are
            // still tried.
            if (::rmdir(QFile::encodeName(folder).constData()) != 0)
                problems.append(QStringLiteral("cannot remove %1: %2")
                                    .arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
        }
    }
    m_cgroups.clear();
    // A failure of start() is kept unless the clean-up has problems of its own to report.
    if (!problems.isEmpty())
        m_failure = problems.join(QStringLiteral("; "));
    return problems.isEmpty();
}
