#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <sys/types.h>

// A failure of a child process that callers turn into their own message.
class ChildProcessError : public std::exception {
public:
    enum class Kind {
        launchFailed,   // the program could not be started (systemError says why)
        timedOut,       // the deadline passed; the child was stopped
        outputTooLarge, // the output went past its limit; the child was stopped
        inputFailed,    // the child stopped reading before it got all its input
        ioFailed,       // a poll, read or write of the pipes failed
    };
    ChildProcessError(Kind kind, int systemError = 0);
    Kind kind() const { return m_kind; }
    int systemError() const { return m_systemError; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    Kind m_kind;
    int m_systemError;
    QByteArray m_what;
};

// One child process with pipes on its standard input and output, run in a
// process group of its own so that stopping it also ends what it started.
// Stopping is SIGTERM to the group, a grace, then SIGKILL of the group, and
// the child is always reaped. Every wait has a deadline and wakes at once when
// the token is cancelled (the child is then stopped and CancellationError
// thrown). SIGPIPE is ignored process-wide once a child was started, so a
// child that exits early surfaces as an error instead of killing us.
//
// An object is used by one thread; only the token may be cancelled from
// another. All calls block that thread: run them off the main thread.
class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;
    using Deadline = Clock::time_point;

    struct Options {
        QString program;                        // absolute path; PATH is never searched
        QStringList arguments;                  // without the program itself
        std::optional<QStringList> environment; // "NAME=value" entries; absent inherits ours
        QString workingDirectory;               // empty keeps ours
        bool mergeErrorIntoOutput = false;      // otherwise standard error goes to /dev/null
        std::chrono::milliseconds grace{2000};  // between SIGTERM and SIGKILL
        // After the child itself exited, how long its leftover group members
        // may keep the output open before they are killed.
        std::chrono::milliseconds drain{2000};
    };

    struct Exit {
        int code = -1;  // exit code, or -1 when a signal ended the child
        int signal = 0; // the signal that ended it, or 0
        bool succeeded() const { return signal == 0 && code == 0; }
    };

    enum class OverLimit { fail, truncate };

    struct Result {
        QByteArray output;
        Exit exit;
        bool truncated = false;    // only with OverLimit::truncate
        bool inputComplete = true; // false when the child stopped reading its input early
    };

    // Starts the child, writes `input` and closes its standard input, reads
    // its whole output (at most `outputLimit` bytes) and waits for its exit,
    // all before `deadline`. Throws ChildProcessError or CancellationError;
    // the child is stopped and reaped on every way out.
    static Result run(const Options &options, const QByteArray &input, Deadline deadline, qint64 outputLimit,
                      Cancellation::Token token = {}, OverLimit overLimit = OverLimit::fail);

    // Starts the child; its standard input stays open for write().
    explicit ChildProcess(const Options &options, Cancellation::Token token = {});
    // Stops the child when it still runs and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return m_pid; }

    // Writes all of `data` before the deadline. Output that arrives
    // meanwhile is kept (up to `outputLimit`) for the next read().
    void write(const QByteArray &data, Deadline deadline, qint64 outputLimit = 150'000'000);
    void closeInput();

    // Waits at most `wait` (and never past `deadline`, where it throws
    // timedOut) for output, and appends what came to `buffer`. Returns false
    // once the output has ended. Throws outputTooLarge when `buffer` would go
    // past `outputLimit`.
    bool read(QByteArray &buffer, std::chrono::milliseconds wait, Deadline deadline, qint64 outputLimit);

    // Reads everything until the end of the output, then waits for the exit.
    Result readAll(Deadline deadline, qint64 outputLimit, OverLimit overLimit = OverLimit::fail);

    // Waits for the child's exit; stops it and throws timedOut at the deadline.
    Exit waitForExit(Deadline deadline);

    // SIGTERM to the group, the grace, SIGKILL to the group, reap. Harmless
    // when the child already ended. Returns how it ended.
    Exit stop();

    bool hasExited() const { return m_reaped; }

private:
    struct Wake;

    void throwIfCancelled();
    bool leaderExited();
    void reap(bool killGroup);
    void writeSome(const char *data, qsizetype size, qsizetype &written);
    bool readChunk(QByteArray &buffer, qint64 outputLimit, OverLimit overLimit, bool &truncated);

    Options m_options;
    Cancellation::Token m_token;
    std::shared_ptr<Wake> m_wake;
    Cancellation::Registration m_registration;
    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_input = -1;
    int m_output = -1;
    bool m_reaped = false;
    Exit m_exit;
    QByteArray m_pending;   // output read while writing, handed out by read()
    QByteArray m_inputData; // what run() writes from its reading loop
    qsizetype m_inputWritten = 0;
    bool m_inputWriting = false;
    std::optional<Deadline> m_leaderExitSeen;
};
