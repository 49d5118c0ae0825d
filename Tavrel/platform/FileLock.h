#pragma once

#include <QString>

#include <chrono>

// An exclusive advisory lock (flock) on a lock file shared between processes
// for one read-modify-write. Each lock opens its own descriptor, so two locks
// in one process exclude each other too. Waiting stops at a deadline so that
// a stuck holder never freezes the interface.
class FileLock {
public:
    static constexpr std::chrono::milliseconds defaultDeadline{2000};

    // Opens `path` (created empty with mode 0600, never inherited by a child)
    // and waits for the lock at most `deadline`. Never throws: held() says
    // whether the lock was taken and error() why not.
    explicit FileLock(const QString &path, std::chrono::milliseconds deadline = defaultDeadline);
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    // Releases the lock, then closes the descriptor.
    ~FileLock();

    bool held() const { return m_held; }
    // Not held only because another holder kept it past the deadline.
    bool timedOut() const { return m_timedOut; }
    // The system's description of the failure, or "timed out".
    QString error() const { return m_error; }

private:
    int m_fd = -1;
    bool m_held = false;
    bool m_timedOut = false;
    QString m_error;
};
