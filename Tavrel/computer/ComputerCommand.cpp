#include "Tavrel/computer/ComputerCommand.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/ChildProcess.h"
#include "Tavrel/platform/ProcessTree.h"
#include "Tavrel/platform/UserPrograms.h"
#include "Tavrel/platform/TextUnits.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QThreadPool>
#include <QUuid>
#include <QtConcurrent>

#include <QCoroFuture>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// State shared by the run's body and the caller's cancellation. Only the
// body signals and reaps: the shell stays unreaped until its group has been
// stopped, so the group id can never name someone else's processes.
struct CommandBox {
    std::mutex lock;
    bool cancelled = false;
};

// Every running command, so that quitting can stop them all.
struct RunningCommands {
    std::mutex lock;
    std::vector<std::weak_ptr<CommandBox>> boxes;

    void add(const std::shared_ptr<CommandBox> &box)
    {
        std::lock_guard guard(lock);
        std::erase_if(boxes, [](const std::weak_ptr<CommandBox> &weak) { return weak.expired(); });
        boxes.push_back(box);
    }

    void cancelAll()
    {
        std::lock_guard guard(lock);
        for (const std::weak_ptr<CommandBox> &weak : boxes) {
            if (const std::shared_ptr<CommandBox> box = weak.lock()) {
                std::lock_guard boxGuard(box->lock);
                box->cancelled = true;
            }
        }
    }
};

RunningCommands &runningCommands()
{
    static RunningCommands *instance = new RunningCommands;
    return *instance;
}

bool boxCancelled(CommandBox &box)
{
    std::lock_guard guard(box.lock);
    return box.cancelled;
}

enum class Outcome { finished, cancelled, timedOut, launchFailed };

struct BodyResult {
    Outcome outcome = Outcome::finished;
    QString text;
    int launchError = 0;
    int endedProcesses = 0;
    bool endUnchecked = false; // the scope's end could not be confirmed
};

std::vector<QByteArray> cleanEnvironment()
{
    std::vector<QByteArray> entries;
    for (char **entry = environ; entry && *entry; ++entry) {
        const QByteArray text(*entry);
        const qsizetype equals = text.indexOf('=');
        const QString name = QString::fromLocal8Bit(equals < 0 ? text : text.left(equals));
        if (!ComputerCommand::removedVariables().contains(name))
            entries.push_back(text);
    }
    return entries;
}

int exitStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return WTERMSIG(status);
    return status;
}

int millisecondsUntil(Clock::time_point deadline, int cap)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, cap));
}

// The shell ended, without reaping it.
bool shellExited(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The living processes of the group other than its leader.
QList<pid_t> groupMembers(pid_t group)
{
    QList<pid_t> members;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (number && pid != group && ::getpgid(pid) == group) {
            const std::optional<ProcessTree::Stat> stat = ProcessTree::stat(pid);
            if (stat && !stat->zombie())
                members.append(pid);
        }
    }
    return members;
}

// The environment block of `pid`, or nothing when it cannot be opened. Every
// process of the machine is looked at, so it is read in small pieces: a
// megabyte asked of each made a command's end take seconds where many
// processes run.
std::optional<QByteArray> environmentOf(pid_t pid)
{
    QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!environment.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return std::nullopt;
    // Capped: a hostile environment block need not be small.
    constexpr qsizetype cap = 1024 * 1024;
    QByteArray text;
    char piece[16 * 1024];
    while (text.size() < cap) {
        const qint64 count = environment.read(piece, sizeof piece);
        if (count <= 0)
            break;
        text.append(piece, count);
    }
    return text;
}

// Whether `text` holds `variable` whole; variables end with a NUL each.
bool environmentHolds(const QByteArray &text, const QByteArray &variable)
{
    for (qsizetype at = text.indexOf(variable); at >= 0; at = text.indexOf(variable, at + 1)) {
        const qsizetype end = at + variable.size();
        if ((at == 0 || text.at(at - 1) == '\0') && (end == text.size() || text.at(end) == '\0'))
            return true;
    }
    return false;
}

// The living processes that still carry the run's mark in their
// environment: the command's descendants, also those that left its group
// and session (setsid) and so escape the group's stop.
QList<pid_t> markedProcesses(const QByteArray &mark)
{
    QList<pid_t> found;
    QList<pid_t> unread;
    // Empty is the environment of a process that cannot be read, or of one
    // caught mid-exec: only the latter is read again.
    const auto look = [&](pid_t pid) {
        const std::optional<QByteArray> bytes = environmentOf(pid);
        if (!bytes)
            return true;
        const std::optional<ProcessTree::Stat> stat = ProcessTree::stat(pid);
        if (!stat || stat->zombie())
            return true;
        // A user process between the two halves of an exec shows an empty
        // environment for a moment; a kernel thread always does.
        if (bytes->isEmpty())
            return stat->kernelThread();
        if (environmentHolds(*bytes, mark))
            found.append(pid);
        return true;
    };
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (number && !look(pid))
            unread.append(pid);
    }
    // Bounded, as a process that cleared its own environment reads empty for
    // good (the scope, where there is one, ends it); an exec on a busy machine
    // is over long before.
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(200);
    while (!unread.isEmpty() && Clock::now() < until) {
        ::poll(nullptr, 0, 1);
        unread.removeIf(look);
    }
    return found;
}

// Reaps those of `pids` that became our children: orphans come back to the
// application, which is the reaper of its descendants.
void reapAdopted(const QList<pid_t> &pids)
{
    const pid_t self = ::getpid();
    for (const pid_t pid : pids) {
        const std::optional<ProcessTree::Stat> stat = ProcessTree::stat(pid);
        if (stat && stat->parent == self) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

// Waits up to `milliseconds` (at most 10) for the shell's end.
void waitBriefly(int pidfd, int milliseconds)
{
    if (pidfd >= 0) {
        pollfd one{pidfd, POLLIN, 0};
        ::poll(&one, 1, std::min(milliseconds, 10));
    } else {
        ::poll(nullptr, 0, std::min(milliseconds, 10));
    }
}

// Waits until every one of `pids` has ended or `until` passed, woken by
// their pidfds rather than by reading /proc again and again.
void waitForEnds(const QList<pid_t> &pids, Clock::time_point until)
{
    std::vector<pollfd> waiting;
    for (const pid_t pid : pids) {
        const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0)
            waiting.push_back({fd, POLLIN, 0});
    }
    while (!waiting.empty() && Clock::now() < until) {
        const int ready = ::poll(waiting.data(), nfds_t(waiting.size()), millisecondsUntil(until, 1000));
        if (ready < 0 && errno != EINTR)
            break;
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->revents != 0) {
                ::close(it->fd);
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const pollfd &left : waiting)
        ::close(left.fd);
}

int reapShell(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// SIGTERM to the group, the grace while anything of it still runs, SIGKILL
// to the group, then the shell is reaped. The shell is not reaped before, so
// its group id stays ours for both signals. The waits are woken by the ends
// of the members (their pidfds); the group is listed again only once those
// all ended, for what they may have started meanwhile. A member that ignores
// SIGTERM then costs nothing until the grace is over.
int stopGroup(pid_t pid, std::chrono::milliseconds grace)
{
    ::killpg(pid, SIGTERM);
    const Clock::time_point graceEnd = Clock::now() + grace;
    for (QList<pid_t> members = groupMembers(pid); Clock::now() < graceEnd; members = groupMembers(pid)) {
        if (!shellExited(pid))
            members.append(pid);
        if (members.isEmpty())
            break;
        waitForEnds(members, graceEnd);
    }
    ::killpg(pid, SIGKILL);
    // Returns once the group is gone, not merely signalled.
    const Clock::time_point killEnd = Clock::now() + std::chrono::seconds(1);
    for (QList<pid_t> left = groupMembers(pid); !left.isEmpty() && Clock::now() < killEnd; left = groupMembers(pid))
        waitForEnds(left, killEnd);
    return reapShell(pid);
}

// A process found by the mark may have ended since and, unless it came back
// to us, been reaped by its parent and left its id to another: it is held by
// a pidfd, then its mark read again, before the signal.
void signalIfMarked(pid_t pid, const QByteArray &mark, int signalNumber)
{
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return;
    const std::optional<QByteArray> bytes = environmentOf(pid);
    if (bytes && environmentHolds(*bytes, mark))
        ::syscall(SYS_pidfd_send_signal, fd, signalNumber, nullptr, 0);
    ::close(fd);
}

// The processes that left the command's group (and so its stop), found by
// the run's mark: SIGTERM, the grace while any still runs, then SIGKILL
// until none is left; those that came back to us are reaped. Returns how
// many there were.
int endEscaped(const QByteArray &mark, std::chrono::milliseconds grace)
{
    QList<pid_t> escaped = markedProcesses(mark);
    if (escaped.isEmpty())
        return 0;
    for (const pid_t other : std::as_const(escaped))
        signalIfMarked(other, mark, SIGTERM);
    waitForEnds(escaped, Clock::now() + grace);
    // Again until none is left: a process may fork while it is being ended.
    const Clock::time_point killEnd = Clock::now() + std::chrono::seconds(1);
    for (QList<pid_t> left = markedProcesses(mark); !left.isEmpty() && Clock::now() < killEnd;
         left = markedProcesses(mark)) {
        for (const pid_t other : std::as_const(left)) {
            signalIfMarked(other, mark, SIGKILL);
            if (!escaped.contains(other))
                escaped.append(other);
        }
        waitForEnds(left, killEnd);
    }
    reapAdopted(escaped);
    return int(escaped.size());
}

// The unified cgroup hierarchy: its own mount on a hybrid layout.
QString unifiedHierarchy()
{
    const QString hybrid = QStringLiteral("/sys/fs/cgroup/unified");
    return QFileInfo::exists(hybrid + QStringLiteral("/cgroup.procs")) ? hybrid : QStringLiteral("/sys/fs/cgroup");
}

std::optional<QByteArray> askManager(const QStringList &arguments, std::chrono::milliseconds deadline)
{
    ChildProcess::Options options;
    options.program = QStringLiteral("/usr/bin/systemctl");
    options.arguments = QStringList{QStringLiteral("--user")} + arguments;
    try {
        const ChildProcess::Result result =
            ChildProcess::run(options, {}, ChildProcess::Clock::now() + deadline, 64 * 1024);
        if (!result.exit.succeeded())
            return std::nullopt;
        return result.output;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// The processes of a cgroup; none once it is gone.
QList<pid_t> cgroupProcesses(const QString &path)
{
    QFile procs(path);
    if (!procs.open(QIODevice::ReadOnly))
        return {};
    QList<pid_t> pids;
    for (const QByteArray &line : procs.read(1024 * 1024).split('\n')) {
        bool number = false;
        const pid_t pid = pid_t(line.trimmed().toInt(&number));
        if (number)
            pids.append(pid);
    }
    return pids;
}

// Without a scope nothing holds a process that cleared its environment
// (and with it the run's mark) and left the command's group: whose it is
// cannot be told, so it is not ended. One that came back to us (the reaper
// of our orphans) since the command started may well be the command's.
bool clearedOrphanSince(quint64 startTime)
{
    for (const pid_t child : ProcessTree::children()) {
        const std::optional<ProcessTree::Stat> stat = ProcessTree::stat(child);
        if (stat && !stat->zombie() && stat->startTime >= startTime && stat->environmentEnd != 0 &&
            stat->environmentEnd == stat->environmentStart)
            return true;
    }
    return false;
}

struct ScopeEnd {
    int ended = 0;
    bool checked = true;
};

// What is still in the command's scope once its shell and the marked
// processes ended: stopped by the manager (SIGTERM, the grace, SIGKILL), and
// the end checked by the scope's cgroup being empty.
ScopeEnd endScope(const QString &scope, std::chrono::milliseconds grace)
{
    const std::optional<QByteArray> shown = askManager(
        {QStringLiteral("show"), QStringLiteral("-p"), QStringLiteral("ControlGroup"), QStringLiteral("--value"), scope},
        std::chrono::seconds(10));
    if (!shown)
        return {0, false};
    const QString group = QString::fromUtf8(*shown).trimmed();
    // Collected: nothing was left in it.
    if (group.isEmpty())
        return {};
    const QString procs = unifiedHierarchy() + group + QStringLiteral("/cgroup.procs");
    const QList<pid_t> left = cgroupProcesses(procs);
    if (!askManager({QStringLiteral("stop"), scope}, grace + std::chrono::seconds(10)))
        return {int(left.size()), false};
    const bool empty = cgroupProcesses(procs).isEmpty();
    reapAdopted(left);
    return {int(left.size()), empty};
}

// After the shell ended by itself: its group is stopped when anything of it
// still runs (the shell still unreaped, so the group id stays ours), then
// what left the group. Returns the shell's status and how many processes
// were ended.
std::pair<int, int> endLeftovers(pid_t pid, const QByteArray &mark, std::chrono::milliseconds grace)
{
    const QList<pid_t> members = groupMembers(pid);
    const int status = members.isEmpty() ? reapShell(pid) : stopGroup(pid, grace);
    reapAdopted(members);
    const int escaped = endEscaped(mark, grace);
    return {status, int(members.size()) + escaped};
}

BodyResult body(const std::shared_ptr<CommandBox> &box, const QString &command, const QString &folder,
                const ComputerCommand::Limits &limits)
{
    int pipeFds[2] = {-1, -1};
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return {Outcome::launchFailed, {}, errno};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    const QByteArray nativeFolder = QFile::encodeName(folder);
    posix_spawn_file_actions_addchdir_np(&actions, nativeFolder.constData());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const QByteArray script = command.toUtf8();
    // Where the user's manager runs, the command gets a scope of its own:
    // its cgroup holds whatever the command starts, also a process that
    // cleared its environment (and so the mark) and left the session.
    // systemd-run registers the scope and then becomes the shell.
    const std::optional<QString> scope =
        UserPrograms::managerRuns() ? std::optional<QString>(QStringLiteral("tavrel-command-") +
                                                             QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                                             QStringLiteral(".scope"))
                                    : std::nullopt;
    std::vector<QByteArray> words;
    if (scope) {
        words = {QByteArrayLiteral("/usr/bin/systemd-run"),
                 QByteArrayLiteral("--user"),
                 QByteArrayLiteral("--scope"),
                 QByteArrayLiteral("--quiet"),
                 QByteArrayLiteral("--collect"),
                 QByteArrayLiteral("--unit=") + scope->toUtf8(),
                 QByteArrayLiteral("--property=TimeoutStopSec=") + QByteArray::number(qint64(limits.grace.count())) +
                     QByteArrayLiteral("ms"),
                 QByteArrayLiteral("--")};
    }
    words.insert(words.end(), {QByteArray(ComputerCommand::shell), QByteArrayLiteral("-c"), script});
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> environment = cleanEnvironment();
    // Inherited by everything the command starts, wherever it goes.
    const QByteArray mark =
        QByteArrayLiteral("TAVREL_COMMAND_RUN=") + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    environment.push_back(mark);
    environment.push_back(ProcessTree::runMark());
    std::vector<char *> envp;
    for (QByteArray &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int spawned = -1;
    if (!boxCancelled(*box))
        spawned = ::posix_spawn(&pid, argv.front(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Only the child may hold the write end, or the end of output never comes.
    ::close(pipeFds[1]);
    const int readFd = pipeFds[0];
    if (spawned != 0) {
        ::close(readFd);
        return spawned < 0 ? BodyResult{Outcome::cancelled} : BodyResult{Outcome::launchFailed, {}, spawned};
    }
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    // The shell is our unreaped child: its start is there to read.
    const std::optional<quint64> shellStart = [pid]() -> std::optional<quint64> {
        const std::optional<ProcessTree::Stat> stat = ProcessTree::stat(pid);
        return stat ? std::optional<quint64>(stat->startTime) : std::nullopt;
    }();

    // The deadline bounds the whole run, the wait for the exit included: a
    // command may close its output long before it ends.
    const Clock::time_point deadline = Clock::now() + limits.timeLimit;
    QByteArray kept;
    bool outputEnded = false;
    Outcome outcome = Outcome::finished;
    for (;;) {
        if (boxCancelled(*box)) {
            outcome = Outcome::cancelled;
            break;
        }
        if (Clock::now() >= deadline) {
            outcome = Outcome::timedOut;
            break;
        }
        // Looked at before the output: whatever the shell wrote before its
        // end is in the pipe by then, so a look that finds nothing after it
        // cannot miss its last words (a look before it could, had the shell
        // written and ended in between).
        const bool exited = shellExited(pid);
        int ready = 0;
        if (!outputEnded) {
            pollfd one{readFd, POLLIN | POLLHUP, 0};
            ready = ::poll(&one, 1, exited ? 0 : millisecondsUntil(deadline, 100));
            if (ready > 0) {
                char buffer[8192];
                ssize_t count;
                do {
                    count = ::read(readFd, buffer, sizeof buffer);
                } while (count < 0 && errno == EINTR);
                if (count == 0) {
                    outputEnded = true;
                } else if (count > 0) {
                    // Beyond the cap the output is read and dropped, so the
                    // command never blocks on a full pipe.
                    const qsizetype room = std::max<qsizetype>(0, limits.keptBytes - kept.size());
                    kept.append(buffer, std::min<qsizetype>(count, room));
                }
            }
        } else if (!exited) {
            waitBriefly(pidfd, millisecondsUntil(deadline, 100));
        }
        // A background child may keep the output open after the shell ended:
        // the run ends with what was read.
        if (exited && (outputEnded || ready <= 0))
            break;
    }
    ::close(readFd);

    if (outcome != Outcome::finished) {
        const QList<pid_t> members = groupMembers(pid);
        stopGroup(pid, limits.grace);
        reapAdopted(members);
        endEscaped(mark, limits.grace);
        if (scope)
            endScope(*scope, limits.grace);
        if (pidfd >= 0)
            ::close(pidfd);
        return {outcome};
    }
    // Finished: nothing the command started outlives its run.
    const auto [status, ended] = endLeftovers(pid, mark, limits.grace);
    const ScopeEnd scopeEnd =
        scope ? endScope(*scope, limits.grace) : ScopeEnd{0, !clearedOrphanSince(shellStart.value_or(0))};
    if (pidfd >= 0)
        ::close(pidfd);
    const QString output = TextUnits::graphemePrefix(QString::fromUtf8(kept), limits.returnedCharacters);
    BodyResult result{Outcome::finished,
                      QStringLiteral("Exit: ") + QString::number(exitStatus(status)) + QLatin1Char('\n') + output};
    result.endedProcesses = ended + scopeEnd.ended;
    result.endUnchecked = !scopeEnd.checked;
    return result;
}

QThreadPool &commandPool()
{
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(16);
        return created;
    }();
    return *pool;
}

} // namespace

namespace ComputerCommand {

const QStringList &removedVariables()
{
    static const QStringList names{QStringLiteral("OPENAI_API_KEY"), QStringLiteral("OPENAI_TOKEN"),
                                   QStringLiteral("CODEX_API_KEY"),  QStringLiteral("CODEX_ACCESS_TOKEN"),
                                   QStringLiteral("CODEX_AUTH"),     QStringLiteral("CHATGPT_ACCESS_TOKEN"),
                                   QStringLiteral("OPENAI_BASE_URL")};
    return names;
}

QCoro::Task<QString> run(QString command, QString folder, Cancellation::Token cancellation, Limits limits)
{
    const Report report = co_await runReporting(std::move(command), std::move(folder), std::move(cancellation), limits);
    co_return report.text;
}

QCoro::Task<Report> runReporting(QString command, QString folder, Cancellation::Token cancellation, Limits limits)
{
    auto box = std::make_shared<CommandBox>();
    runningCommands().add(box);
    // Runs at once when the token is already cancelled, so nothing launches.
    Cancellation::Registration registration = cancellation.onCancel([box] {
        std::lock_guard guard(box->lock);
        box->cancelled = true;
    });
    QFuture<BodyResult> future = QtConcurrent::run(
        &commandPool(), [box, command, folder, limits] { return body(box, command, folder, limits); });
    const BodyResult result = co_await future;
    registration.reset();
    switch (result.outcome) {
    case Outcome::finished: {
        QString text = result.text;
        if (result.endedProcesses > 0) {
            if (!text.endsWith(QLatin1Char('\n')))
                text += QLatin1Char('\n');
            text += L("Processus encore actifs à la fin de la commande, arrêtés : %d", result.endedProcesses) +
                    QLatin1Char('\n');
        }
        if (result.endUnchecked) {
            if (!text.endsWith(QLatin1Char('\n')))
                text += QLatin1Char('\n');
            text += L("La fin de tous les processus de la commande n’a pas pu être vérifiée.") + QLatin1Char('\n');
        }
        co_return Report{text, result.endedProcesses};
    }
    case Outcome::cancelled:
        throw CancellationError();
    case Outcome::timedOut:
        throw BridgeError(L("Le délai de réponse est dépassé."));
    case Outcome::launchFailed:
        break;
    }
    throw BridgeError(
        L("La commande n’a pas pu être lancée : %@", QString::fromLocal8Bit(std::strerror(result.launchError))));
}

void stopAll()
{
    runningCommands().cancelAll();
    // No overall limit: a run's stop may pass its grace more than once (its
    // group, then what left it, then its scope), and a limit shorter than
    // that would let the quit leave its processes running. Each of those
    // steps is bounded, so this wait is too.
    commandPool().waitForDone(-1);
}

} // namespace ComputerCommand
