/*
 * Opens the lock file and polls a non-blocking flock until it is taken, fails or the deadline
 * passes. All the waiting happens in the constructor, on the calling thread.
 */
#include "Tavrel/platform/FileLock.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

FileLock::FileLock(const QString &path, std::chrono::milliseconds deadline)
{
    do
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    const auto giveUp = std::chrono::steady_clock::now() + deadline;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_held = true;
            return;
        }
        // EWOULDBLOCK means another holder and EINTR a signal; both are worth another try, any
        // other error is final.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        // Checked after the attempt, so a deadline of zero still tries once.
        if (std::chrono::steady_clock::now() >= giveUp) {
            m_timedOut = true;
            m_error = QStringLiteral("timed out");
            return;
        }
        std::this_thread::sleep_for(pause);
        // Pauses run 1, 2, 4, 8, 16, then 20 ms, so the wait can overrun the deadline by about one
        // pause.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

FileLock::~FileLock()
{
    if (m_held)
        ::flock(m_fd, LOCK_UN);
    if (m_fd >= 0)
        ::close(m_fd);
}
