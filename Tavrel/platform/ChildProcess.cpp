/*
 * Starts a program in a process group of its own and exchanges data with it over two non-blocking
 * pipes. The constructor sets up the pipes, an eventfd that a cancellation writes to and, where
 * the kernel offers it, a pidfd; write(), read(), readAll() and waitForExit() then sleep in poll()
 * on these, with timeouts cut from the deadline. A passed deadline, a cancellation or a failed
 * poll leads to stop(), which ends the group and reaps the child before the exception leaves. The
 * child is collected in reap() alone, which sets m_reaped and m_exit; until then its pid stays
 * reserved and may be signalled.
 */
#include "Tavrel/platform/ChildProcess.h"

#include "Tavrel/platform/ProcessTree.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr qsizetype chunkSize = 65536;

// With the signal ignored, writing to a pipe nobody reads fails with EPIPE, which writeSome()
// turns into inputFailed.
void ignoreBrokenPipes()
{
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Rounds up, so 0.3 ms left gives 1 and not 0: callers take 0 to mean that the deadline has
// passed. The cap keeps a far deadline within an int; waiting loops ask again after each poll.
int millisecondsUntil(ChildProcess::Deadline deadline)
{
    const auto left = deadline - ChildProcess::Clock::now();
    if (left <= ChildProcess::Clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return int(std::min<long long>(ms, 1'000'000));
}

// Leaves -1 behind, so closing twice does nothing and the tests for an open pipe (m_output >= 0,
// m_input < 0) stay true to its state.
void closeDescriptor(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The flag belongs to one end of a pipe only, so the child's own ends keep blocking as programs
// expect.
void setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// argv and envp as the C arrays posix_spawn wants, kept alive together.
class CStrings {
public:
    explicit CStrings(const QStringList &items)
    {
        m_storage.reserve(items.size());
        for (const QString &item : items)
            m_storage.push_back(QFile::encodeName(item));
    }
    // This process's environment, byte for byte.
    static CStrings inherited()
    {
        CStrings result({});
        for (char **entry = environ; entry && *entry; ++entry)
            result.m_storage.emplace_back(*entry);
        return result;
    }
    void append(const QByteArray &item) { m_storage.push_back(item); }
    // Builds the null-terminated array anew from the stored strings. The pointers hold until the
    // next append() or the end of this object, so it has to outlive the posix_spawn call.
    char **data()
    {
        m_pointers.clear();
        for (QByteArray &item : m_storage)
            m_pointers.push_back(item.data());
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

private:
    std::vector<QByteArray> m_storage;
    std::vector<char *> m_pointers;
};

QString describe(ChildProcessError::Kind kind, int systemError)
{
    QString text;
    switch (kind) {
    case ChildProcessError::Kind::launchFailed:
        text = QStringLiteral("launch failed");
        break;
    case ChildProcessError::Kind::timedOut:
        text = QStringLiteral("timed out");
        break;
    case ChildProcessError::Kind::outputTooLarge:
        text = QStringLiteral("output too large");
        break;
    case ChildProcessError::Kind::inputFailed:
        text = QStringLiteral("input not delivered");
        break;
    case ChildProcessError::Kind::ioFailed:
        text = QStringLiteral("pipe failure");
        break;
    }
    // With ENOENT, for example, the text becomes "launch failed: " followed by the system's
    // message; without a system error it ends after the first part.
    if (systemError != 0)
        text += QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(systemError));
    return text;
}

} // namespace

ChildProcessError::ChildProcessError(Kind kind, int systemError)
    : m_kind(kind), m_systemError(systemError), m_what(describe(kind, systemError).toUtf8())
{}

// The wake-up descriptor a cancellation writes to. Shared with the callback,
// which may still run on another thread after the process object is gone.
struct ChildProcess::Wake {
    // Nothing reads this descriptor, so once signalled it stays readable and every later poll() on
    // it returns at once.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Wake()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void signal() const
    {
        // An eventfd takes exactly eight bytes, a number it adds to its counter.
        const quint64 one = 1;
        if (fd >= 0) [[maybe_unused]]
            auto ignored = ::write(fd, &one, sizeof one);
    }
};

ChildProcess::ChildProcess(const Options &options, Cancellation::Token token)
    : m_options(options), m_token(std::move(token)), m_wake(std::make_shared<Wake>())
{
    ignoreBrokenPipes();
    // The callback must not keep the descriptor alive for as long as the token lives. While it
    // runs, the locked pointer does keep it open, so the write cannot land in a descriptor closed
    // and reused meanwhile.
    std::weak_ptr<Wake> weak = m_wake;
    m_registration = m_token.onCancel([weak] {
        if (auto wake = weak.lock())
            wake->signal();
    });
    // Checked after registering, so a cancellation that comes between the two steps is not missed.
    // No process exists yet, so there is nothing to stop.
    m_token.throwIfCancelled();
    if (m_wake->fd < 0)
        throw ChildProcessError(ChildProcessError::Kind::launchFailed, errno);

    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other children started at the same time; one
    // holding a copy of the write end would delay the end of file. The dup2 actions below give
    // this child its copies without the flag.
    if (::pipe2(input, O_CLOEXEC) != 0)
        throw ChildProcessError(ChildProcessError::Kind::launchFailed, errno);
    if (::pipe2(output, O_CLOEXEC) != 0) {
        // Kept before the close calls, which may overwrite errno.
        const int code = errno;
        ::close(input[0]);
        ::close(input[1]);
        throw ChildProcessError(ChildProcessError::Kind::launchFailed, code);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // Merged error text goes through the same pipe, so it counts toward the output limit too.
    if (options.mergeErrorIntoOutput)
        posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const QByteArray folder = QFile::encodeName(options.workingDirectory);
    // The folder changes in the child only; the working directory of this process is shared by its
    // threads and stays as it is.
    if (!options.workingDirectory.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.constData());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own group, default signal handling (we ignore SIGPIPE, it must not)
    // and an empty mask, whatever this process has.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Group 0 means a new group whose id is the child's own pid, which is why killpg() can be
    // given m_pid everywhere below.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    CStrings argv(QStringList{options.program} + options.arguments);
    // The run mark goes wherever the child and what it starts go, also out
    // of its group: an end of ours recognises them by it.
    CStrings envp = options.environment ? CStrings(*options.environment) : CStrings::inherited();
    envp.append(ProcessTree::runMark());
    const QByteArray program = QFile::encodeName(options.program);
    // posix_spawn returns the error number itself, so the failure branch uses this value and not
    // errno.
    const int spawned =
        ::posix_spawn(&m_pid, program.constData(), &actions, &attributes, argv.data(), envp.data());
    // The child's pipe ends are closed here whether or not it started. If this process kept the
    // write end of the output, read() would never report its end.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(input[1]);
        ::close(output[0]);
        m_pid = -1;
        m_reaped = true;
        throw ChildProcessError(ChildProcessError::Kind::launchFailed, spawned);
    }
    m_input = input[1];
    m_output = output[0];
    setNonBlocking(m_input);
    setNonBlocking(m_output);
    // A pidfd becomes readable when the process ends, so poll() can wait for the exit together
    // with the pipes. If the call fails, m_pidfd is -1 and the waits look for the exit in short
    // steps instead.
    m_pidfd = int(::syscall(SYS_pidfd_open, m_pid, 0));
    // Cancelled while it was being launched. No destructor runs for an
    // object whose constructor throws: its descriptors are closed here.
    if (m_token.isCancelled()) {
        stop();
        closeDescriptor(m_input);
        closeDescriptor(m_output);
        closeDescriptor(m_pidfd);
        throw CancellationError();
    }
}

// May block for the whole grace when the child is still running.
ChildProcess::~ChildProcess()
{
    if (!m_reaped)
        stop();
    closeDescriptor(m_input);
    closeDescriptor(m_output);
    closeDescriptor(m_pidfd);
    m_registration.reset();
}

// Stops first, so the child is already reaped when the caller sees the exception.
void ChildProcess::throwIfCancelled()
{
    if (m_token.isCancelled()) {
        stop();
        throw CancellationError();
    }
}

void ChildProcess::closeInput()
{
    closeDescriptor(m_input);
}

// Asks without collecting: WNOWAIT leaves the ended child as a zombie, so its pid and group id
// cannot be reused before reap(). When it still runs, waitid() also returns 0 but leaves si_pid at
// the 0 set here, hence the second test.
bool ChildProcess::leaderExited()
{
    if (m_reaped)
        return true;
    siginfo_t info{};
    const int result = ::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return result == 0 && info.si_pid == m_pid;
}

// Waits without a deadline, so call it only once the child has ended or has been sent SIGKILL.
void ChildProcess::reap(bool killGroup)
{
    if (m_reaped)
        return;
    // The unreaped leader keeps the group id reserved, so this reaches only
    // what the child left behind.
    if (killGroup)
        ::killpg(m_pid, SIGKILL);
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(m_pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    m_reaped = true;
    closeDescriptor(m_pidfd);
    // A child that returns 3 gives code 3 and signal 0; one ended by SIGTERM gives code -1 and
    // signal 15.
    if (result == m_pid && WIFEXITED(status)) {
        m_exit = Exit{WEXITSTATUS(status), 0};
    } else if (result == m_pid && WIFSIGNALED(status)) {
        m_exit = Exit{-1, WTERMSIG(status)};
    } else {
        // The status could not be collected. Reporting a kill makes sure succeeded() is false.
        m_exit = Exit{-1, SIGKILL};
    }
}

// Can be called repeatedly: once the child is reaped it only returns the stored exit. Closing the
// input first lets a child that reads to the end of its input finish by itself.
ChildProcess::Exit ChildProcess::stop()
{
    if (m_reaped)
        return m_exit;
    closeInput();
    // A child that has already exited gets no SIGTERM and no grace; what is left of its group is
    // killed in reap().
    if (!leaderExited()) {
        ::killpg(m_pid, SIGTERM);
        ::kill(m_pid, SIGTERM); // in case it left its group
        const Deadline graceEnd = Clock::now() + m_options.grace;
        while (!leaderExited()) {
            const int left = millisecondsUntil(graceEnd);
            if (left <= 0)
                break;
            // The pidfd ends the wait as soon as the child exits. Without it the loop sleeps at
            // most 20 ms between checks.
            if (m_pidfd >= 0) {
                pollfd one{m_pidfd, POLLIN, 0};
                ::poll(&one, 1, left);
            } else {
                ::poll(nullptr, 0, std::min(left, 20));
            }
        }
        ::kill(m_pid, SIGKILL);
    }
    // The grace lasts only as long as the child itself: if it obeys SIGTERM after 50 ms, group
    // members still running are killed then, not after the full grace.
    reap(true);
    return m_exit;
}

// Does one read, meant to follow a poll() that reported the output. True means more may come, even
// if nothing was there this time; false means the output is over and m_output is closed.
bool ChildProcess::readChunk(QByteArray &buffer, qint64 outputLimit, OverLimit overLimit, bool &truncated)
{
    char chunk[chunkSize];
    const qint64 room = std::max<qint64>(0, outputLimit - buffer.size());
    // Asks for one byte more than fits, to tell full from too large. With a limit of 100 and 98
    // bytes held, room is 2 and want is 3: three bytes are over the limit, two just fit, and the
    // next call asks for one byte and may still find the end.
    const size_t want = size_t(std::min<qint64>(chunkSize, room + 1));
    ssize_t count;
    do {
        count = ::read(m_output, chunk, want);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        const int code = errno;
        stop();
        throw ChildProcessError(ChildProcessError::Kind::ioFailed, code);
    }
    if (count == 0) {
        closeDescriptor(m_output);
        return false;
    }
    if (count > room) {
        if (overLimit == OverLimit::fail) {
            stop();
            throw ChildProcessError(ChildProcessError::Kind::outputTooLarge);
        }
        // Fills the buffer exactly to the limit. The child is of no more use then, and stop()
        // leaves its exit in m_exit for readAll().
        buffer.append(chunk, qsizetype(room));
        truncated = true;
        closeDescriptor(m_output);
        stop();
        return false;
    }
    buffer.append(chunk, qsizetype(count));
    return true;
}

// Writes one piece at most and moves `written` on by what the pipe took, which may be less. A full
// pipe changes nothing, and the caller polls again.
void ChildProcess::writeSome(const char *data, qsizetype size, qsizetype &written)
{
    ssize_t count;
    do {
        count = ::write(m_input, data + written, size_t(std::min<qsizetype>(size - written, chunkSize)));
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        const int code = errno;
        // The input is closed on every real failure. EPIPE means that no reader is left, which
        // callers may tolerate; other errors count as a broken pipe mechanism.
        closeInput();
        throw ChildProcessError(
            code == EPIPE ? ChildProcessError::Kind::inputFailed : ChildProcessError::Kind::ioFailed, code);
    }
    written += count;
}

// Reads output while it writes. Otherwise a child blocked on a full output pipe would stop taking
// input, and both sides would wait until the deadline.
void ChildProcess::write(const QByteArray &data, Deadline deadline, qint64 outputLimit)
{
    if (m_input < 0)
        throw ChildProcessError(ChildProcessError::Kind::inputFailed, EPIPE);
    qsizetype written = 0;
    bool truncated = false;
    while (written < data.size()) {
        throwIfCancelled();
        const int left = millisecondsUntil(deadline);
        if (left <= 0) {
            stop();
            throw ChildProcessError(ChildProcessError::Kind::timedOut);
        }
        // The output comes last so that a count of 2 leaves it out once it has ended. The wake-up
        // slot needs no check of its own: the next turn of the loop tests the token.
        pollfd fds[3] = {{m_input, POLLOUT, 0}, {m_wake->fd, POLLIN, 0}, {m_output, POLLIN, 0}};
        const nfds_t count = m_output >= 0 ? 3 : 2;
        const int ready = ::poll(fds, count, std::min(left, 1000));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            stop();
            throw ChildProcessError(ChildProcessError::Kind::ioFailed, code);
        }
        if (count == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)))
            readChunk(m_pending, outputLimit, OverLimit::fail, truncated);
        // When the reader has gone, poll() reports an error and not room to write; trying the
        // write then yields the EPIPE that names the cause.
        if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
            try {
                writeSome(data.constData(), data.size(), written);
            } catch (...) {
                stop();
                throw;
            }
        }
    }
}

bool ChildProcess::read(QByteArray &buffer, std::chrono::milliseconds wait, Deadline deadline, qint64 outputLimit)
{
    bool truncated = false;
    // Output gathered by write() is handed out first, without waiting, even if the pipe has closed
    // since.
    if (!m_pending.isEmpty()) {
        if (buffer.size() + m_pending.size() > outputLimit) {
            stop();
            throw ChildProcessError(ChildProcessError::Kind::outputTooLarge);
        }
        buffer += m_pending;
        m_pending.clear();
        return true;
    }
    if (m_output < 0)
        return false;
    throwIfCancelled();
    const int left = millisecondsUntil(deadline);
    if (left <= 0) {
        stop();
        throw ChildProcessError(ChildProcessError::Kind::timedOut);
    }
    pollfd fds[2] = {{m_output, POLLIN, 0}, {m_wake->fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, int(std::min<long long>(left, wait.count())));
    if (ready < 0) {
        // True with nothing appended also covers an interrupted or expired wait, so callers should
        // look at the buffer and call again.
        if (errno == EINTR)
            return true;
        const int code = errno;
        stop();
        throw ChildProcessError(ChildProcessError::Kind::ioFailed, code);
    }
    if (fds[1].revents & POLLIN)
        throwIfCancelled();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
        return readChunk(buffer, outputLimit, OverLimit::fail, truncated);
    return true;
}

// Does not read the output. A child with more to say than the pipe holds would block and run into
// the deadline, so drain the output first, as readAll() does.
ChildProcess::Exit ChildProcess::waitForExit(Deadline deadline)
{
    while (!m_reaped) {
        if (leaderExited()) {
            // Also kills whatever the child left running in its group.
            reap(true);
            break;
        }
        throwIfCancelled();
        const int left = millisecondsUntil(deadline);
        if (left <= 0) {
            stop();
            throw ChildProcessError(ChildProcessError::Kind::timedOut);
        }
        pollfd fds[2] = {{m_wake->fd, POLLIN, 0}, {m_pidfd, POLLIN, 0}};
        ::poll(fds, m_pidfd >= 0 ? 2 : 1, m_pidfd >= 0 ? std::min(left, 1000) : std::min(left, 20));
    }
    return m_exit;
}

ChildProcess::Result ChildProcess::readAll(Deadline deadline, qint64 outputLimit, OverLimit overLimit)
{
    Result result;
    if (m_pending.size() > outputLimit) {
        stop();
        throw ChildProcessError(ChildProcessError::Kind::outputTooLarge);
    }
    result.output = std::exchange(m_pending, QByteArray());
    // Set once the leftover group has been killed. With a drain of 2000 ms and the exit seen at 0
    // s, the kill comes at about 2 s and the output is given up at about 4 s, unless it ends
    // earlier.
    std::optional<Deadline> killAt;
    while (m_output >= 0) {
        throwIfCancelled();
        const int left = millisecondsUntil(deadline);
        if (left <= 0) {
            stop();
            throw ChildProcessError(ChildProcessError::Kind::timedOut);
        }
        // Once the child itself is gone, what it left in its group gets a
        // drain period to finish writing, then is killed; after a second
        // period the output is taken as ended even if someone holds it.
        if (!m_leaderExitSeen && leaderExited())
            m_leaderExitSeen = Clock::now();
        if (m_leaderExitSeen && !killAt && Clock::now() >= *m_leaderExitSeen + m_options.drain) {
            ::killpg(m_pid, SIGKILL);
            killAt = Clock::now();
        }
        if (killAt && Clock::now() >= *killAt + m_options.drain) {
            closeDescriptor(m_output);
            break;
        }
        // poll() skips entries whose descriptor is -1 and clears their revents, so each slot keeps
        // its index whether used or not.
        pollfd fds[4] = {{m_output, POLLIN, 0}, {m_wake->fd, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        if (m_input >= 0 && m_inputWriting)
            fds[2] = {m_input, POLLOUT, 0};
        // Left out once the exit was seen: the pidfd stays readable from then on and would turn
        // the loop into a busy one.
        if (m_pidfd >= 0 && !m_leaderExitSeen)
            fds[3] = {m_pidfd, POLLIN, 0};
        // Without a pidfd nothing wakes the loop at the exit, so it looks every 100 ms.
        const int cap = (m_pidfd >= 0 || m_leaderExitSeen) ? 1000 : 100;
        int timeout = std::min(left, cap);
        // Wakes just after a short drain has run out: a drain of 300 ms gives 301 instead of the
        // usual 1000.
        if (m_leaderExitSeen)
            timeout = std::min(timeout, int(m_options.drain.count()) + 1);
        const int ready = ::poll(fds, 4, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            stop();
            throw ChildProcessError(ChildProcessError::Kind::ioFailed, code);
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            try {
                writeSome(m_inputData.constData(), m_inputData.size(), m_inputWritten);
                if (m_inputWritten >= m_inputData.size()) {
                    // The child sees the end of its input only when this end is closed, and many
                    // programs answer only then.
                    closeInput();
                    m_inputWriting = false;
                }
            } catch (const ChildProcessError &error) {
                // The child stopped reading: it may still answer, so keep
                // reading, and let the caller judge the missing input.
                m_inputWriting = false;
                result.inputComplete = false;
                if (error.kind() != ChildProcessError::Kind::inputFailed) {
                    stop();
                    throw;
                }
            }
        }
        // A hang-up also leads to a read, since data may still be in the pipe; a read of 0 bytes
        // then marks the end.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!readChunk(result.output, outputLimit, overLimit, result.truncated))
                break;
        }
    }
    if (m_inputWriting) {
        // The output ended before the child took all its input.
        result.inputComplete = false;
        m_inputWriting = false;
    }
    // Matters after a plain write(), where the input may still be open: a child waiting for its
    // end would not exit.
    closeInput();
    // A truncated result comes from a child already stopped and reaped, so its exit is taken as it
    // is.
    result.exit = result.truncated ? m_exit : waitForExit(deadline);
    return result;
}

// Hands the input to the loop in readAll() instead of calling write(), so a child that stops
// reading early yields inputComplete = false and its answer, not an exception. If anything throws,
// the destructor stops the child.
ChildProcess::Result ChildProcess::run(const Options &options, const QByteArray &input, Deadline deadline,
                                       qint64 outputLimit, Cancellation::Token token, OverLimit overLimit)
{
    ChildProcess child(options, std::move(token));
    child.m_inputData = input;
    child.m_inputWritten = 0;
    child.m_inputWriting = !input.isEmpty();
    if (input.isEmpty())
        child.closeInput();
    return child.readAll(deadline, outputLimit, overLimit);
}
