/*
 * Runs a shell command in a folder and returns its exit status and output as text, within a time
 * limit and under a cancellation token. The coroutine run hands the blocking work to body on a
 * pool of its own, and both share a CommandBox, through which a cancellation from another thread
 * reaches the process. body spawns the shell in a new session, reads stdout and stderr from one
 * pipe, then settles the outcome under the box's lock. run turns that outcome into the text or an
 * exception.
 */
#include "Tavrel/mac/MacCommand.h"

#include "Tavrel/library/BridgeError.h"
#include "Tavrel/library/Localization.h"
#include "Tavrel/platform/TextUnits.h"

#include <QByteArray>
#include <QFile>
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent>

#include <QCoroFuture>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// State shared by the run's body, the caller's cancellation and the delayed
// kill jobs. Every decision to signal or reap is taken under `lock`, so a
// signal never reaches a process that was already reaped.
struct CommandBox : std::enable_shared_from_this<CommandBox> {
    std::mutex lock;
    pid_t pid = -1; // the shell, leader of its own session and group
    bool reaped = false;
    // The raw wait status, filled in by runningLocked when it reaps; exitStatus decodes it.
    int status = 0;
    bool cancelled = false;
    bool timedOut = false;
    bool done = false; // finished normally: what it left running is no longer ours to stop
    std::chrono::milliseconds grace{2000};

    // Under lock.
    bool runningLocked()
    {
        // Asks without blocking, and reaps the shell if it has ended: this is the one place that
        // does, so the status is taken once and reaped stays true to it.
        if (pid <= 0 || reaped)
            return false;
        int value = 0;
        const pid_t result = ::waitpid(pid, &value, WNOHANG);
        if (result == pid) {
            reaped = true;
            status = value;
        } else if (result < 0 && errno == ECHILD) {
            // No such child is left to wait for, so it counts as ended and status keeps its 0.
            reaped = true;
        }
        return !reaped;
    }

    bool running()
    {
        std::lock_guard guard(lock);
        return runningLocked();
    }

    // Asks the whole group to end with SIGTERM, then sends SIGKILL once the grace period is over.
    // The flag is set even when there is no process yet, since body reads it before it spawns.
    void cancel(bool timeout)
    {
        {
            std::lock_guard guard(lock);
            (timeout ? timedOut : cancelled) = true;
            if (pid <= 0 || done)
                return;
            // The group outlives its leader while a grandchild is in it.
            ::killpg(pid, SIGTERM);
        }
        // The thread holds the box through its own shared pointer, as the run may be over before
        // the grace period is.
        std::thread([box = shared_from_this()] {
            std::this_thread::sleep_for(box->grace);
            std::lock_guard guard(box->lock);
            ::killpg(box->pid, SIGKILL);
        }).detach();
    }

    // The body left without waiting for the exit: reap the shell once it
    // ends, so that no zombie stays behind.
    void reapLater()
    {
        std::thread([box = shared_from_this()] {
            siginfo_t info{};
            // WNOWAIT leaves the ended shell unreaped, so this long wait can go on without the
            // lock; the reaping itself follows under it.
            while (::waitid(P_PID, id_t(box->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
            std::lock_guard guard(box->lock);
            box->runningLocked();
        }).detach();
    }
};

enum class Outcome { finished, cancelled, timedOut, launchFailed };

struct BodyResult {
    Outcome outcome = Outcome::finished;
    QString text;
    int launchError = 0;
};

// Copies the environment without the variables in removedVariables. Names are compared whole and
// with their case; an entry without "=" is taken as a name.
std::vector<QByteArray> cleanEnvironment()
{
    std::vector<QByteArray> entries;
    for (char **entry = environ; entry && *entry; ++entry) {
        const QByteArray text(*entry);
        const qsizetype equals = text.indexOf('=');
        const QString name = QString::fromLocal8Bit(equals < 0 ? text : text.left(equals));
        if (!MacCommand::removedVariables().contains(name))
            entries.push_back(text);
    }
    return entries;
}

// An exit with code 3 gives 3, and an end by signal 9 gives 9, without the 128 that shells add.
int exitStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return WTERMSIG(status);
    return status;
}

// At most 100, so that the reading loop looks at the cancellation and the shell again soon: 2500
// ms left gives 100, 40 gives 40, and a deadline gone by gives 0.
int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 100));
}

BodyResult body(const std::shared_ptr<CommandBox> &box, const QString &command, const QString &folder,
                const MacCommand::Limits &limits)
{
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both ends out of the programs launched; the copies that dup2 makes on
    // stdout and stderr do stay open in the shell.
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
    // Ignored and blocked signals would pass through exec, and a blocked SIGTERM would have no
    // effect on the shell. The new session makes the shell's pid its group's id too, which is what
    // killpg is given.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const QByteArray script = command.toUtf8();
    char *argv[] = {const_cast<char *>(MacCommand::shell), const_cast<char *>("-c"),
                    const_cast<char *>(script.constData()), nullptr};
    // Owns the bytes that envp points into, so it has to live, unchanged, until the spawn; script
    // does the same for argv.
    std::vector<QByteArray> environment = cleanEnvironment();
    std::vector<char *> envp;
    for (QByteArray &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int spawned = 0;
    {
        // The check and the spawn share one hold of the lock: a cancellation either comes first,
        // and nothing is launched, or comes after and finds the pid to signal.
        std::lock_guard guard(box->lock);
        if (box->cancelled) {
            spawned = -1;
            box->done = true;
        } else {
            pid_t pid = -1;
            spawned = ::posix_spawn(&pid, MacCommand::shell, &actions, &attributes, argv, envp.data());
            if (spawned == 0)
                box->pid = pid;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Only the child may hold the write end, or the end of output never comes.
    ::close(pipeFds[1]);
    const int readFd = pipeFds[0];
    if (spawned != 0) {
        ::close(readFd);
        return spawned < 0 ? BodyResult{Outcome::cancelled} : BodyResult{Outcome::launchFailed, {}, spawned};
    }

    // Counted from the launch, so time spent queued for a pool thread is not part of the limit.
    const Clock::time_point deadline = Clock::now() + limits.timeLimit;
    QByteArray kept;
    bool leftEarly = false;
    for (;;) {
        if (Clock::now() >= deadline)
            break;
        {
            std::lock_guard guard(box->lock);
            if (box->cancelled) {
                leftEarly = true;
                break;
            }
        }
        pollfd one{readFd, POLLIN | POLLHUP, 0};
        const int ready = ::poll(&one, 1, millisecondsUntil(deadline));
        if (ready > 0) {
            char buffer[8192];
            ssize_t count;
            do {
                count = ::read(readFd, buffer, sizeof buffer);
            } while (count < 0 && errno == EINTR);
            // End of output: no process holds the write end any more.
            if (count == 0)
                break;
            if (count > 0) {
                // Beyond the cap the output is read and dropped, so the
                // command never blocks on a full pipe.
                const qsizetype room = std::max<qsizetype>(0, limits.keptBytes - kept.size());
                // With keptBytes at 10000 and 8192 bytes kept, room is 1808; a full buffer adds
                // that much and later reads add nothing.
                kept.append(buffer, std::min<qsizetype>(count, room));
            }
        }
        // A process left in the background may hold the pipe open after the shell ends, so a
        // silent wait is enough to stop then. While there is output to read, the loop goes on.
        if (!box->running() && ready <= 0)
            break;
    }

    if (leftEarly) {
        // Cancelled: the output is discarded and the run ends at once; the
        // kill job finishes the group off and the shell is reaped later.
        {
            std::lock_guard guard(box->lock);
            if (box->runningLocked())
                ::killpg(box->pid, SIGTERM);
        }
        ::close(readFd);
        box->reapLater();
        return {Outcome::cancelled};
    }

    if (Clock::now() >= deadline && box->running())
        box->cancel(true);
    ::close(readFd);
    // After a time-out this lasts until the SIGTERM, or the SIGKILL after the grace period, ends
    // the shell.
    while (box->running())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::lock_guard guard(box->lock);
    // A cancellation outranks a time-out, and both outrank the output. done is set under the same
    // hold of the lock, so a cancellation that comes later sends no signal.
    if (box->cancelled)
        return {Outcome::cancelled};
    if (box->timedOut)
        return {Outcome::timedOut};
    box->done = true;
    // Two limits apply in turn: bytes while reading, then characters once decoded.
    const QString output = TextUnits::graphemePrefix(QString::fromUtf8(kept), limits.returnedCharacters);
    return {Outcome::finished,
            QStringLiteral("Exit: ") + QString::number(exitStatus(box->status)) + QLatin1Char('\n') + output};
}

// Each body blocks its thread for the whole command, hence a pool apart from the shared ones.
// Beyond 16 commands at once the next wait their turn; one cancelled while waiting launches
// nothing when its turn comes. The pool is never deleted.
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

namespace MacCommand {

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
    auto box = std::make_shared<CommandBox>();
    box->grace = limits.grace;
    // Runs at once when the token is already cancelled, so nothing launches.
    Cancellation::Registration registration = cancellation.onCancel([box] { box->cancel(false); });
    // The job gets copies of its arguments, so it does not depend on the coroutine's own
    // variables.
    QFuture<BodyResult> future = QtConcurrent::run(
        &commandPool(), [box, command, folder, limits] { return body(box, command, folder, limits); });
    const BodyResult result = co_await future;
    registration.reset();
    switch (result.outcome) {
    case Outcome::finished:
        // A command that fails by itself also ends here: its status is in the text, and no
        // exception is thrown.
        co_return result.text;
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

} // namespace MacCommand
