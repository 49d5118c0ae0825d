#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

// A process held by a pidfd opened while it was known to run. Its signals
// and its end concern that process alone: process ids come round again
// within minutes on a busy machine, so a bare pid kept since may name
// another test's process (or the user's) by the time it is used.
class HeldProcess {
public:
    HeldProcess() = default;
    // The caller knows `pid` runs now (an unreaped child of ours, or one
    // that cannot have ended yet).
    explicit HeldProcess(qint64 pid) : m_fd(pid > 0 ? int(::syscall(SYS_pidfd_open, pid_t(pid), 0)) : -1) {}
    // For a pid read from a file, which may be stale: held only when the
    // process, once its pidfd is open, still names `text` in its command
    // line or environment. A process that got the id since would not.
    static HeldProcess ifItNames(qint64 pid, const QByteArray &text)
    {
        HeldProcess held(pid);
        if (held.held() && !names(pid, text))
            held = HeldProcess();
        return held;
    }
    HeldProcess(HeldProcess &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    HeldProcess &operator=(HeldProcess &&other) noexcept
    {
        if (this != &other) {
            close();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    HeldProcess(const HeldProcess &) = delete;
    HeldProcess &operator=(const HeldProcess &) = delete;
    ~HeldProcess() { close(); }

    bool held() const { return m_fd >= 0; }
    // Exited, whether its parent reaped it yet or not.
    bool ended() const
    {
        if (m_fd < 0)
            return true;
        pollfd one{m_fd, POLLIN, 0};
        return ::poll(&one, 1, 0) > 0;
    }
    bool signal(int number) const
    {
        return m_fd >= 0 && ::syscall(SYS_pidfd_send_signal, m_fd, number, nullptr, 0) == 0;
    }

private:
    static bool names(qint64 pid, const QByteArray &text)
    {
        for (const char *part : {"cmdline", "environ"}) {
            QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(part)));
            if (file.open(QIODevice::ReadOnly) && file.read(1024 * 1024).contains(text))
                return true;
        }
        return false;
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    int m_fd = -1;
};
