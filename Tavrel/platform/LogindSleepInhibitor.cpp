/*
 * Holds off idle and sleep by keeping a logind file descriptor open between begin() and end().
 * begin() records the wish and sends an asynchronous request, whose reply keeps the descriptor
 * only if the wish still stands. The wish, the pending flag and the descriptor are separate, so
 * begin() and end() may alternate while a reply is on its way.
 */
#include "Tavrel/platform/LogindSleepInhibitor.h"

#include "Tavrel/platform/Localization.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDebug>

#include <fcntl.h>
#include <unistd.h>

LogindSleepInhibitor::LogindSleepInhibitor(QObject *parent) : QObject(parent) {}

LogindSleepInhibitor::~LogindSleepInhibitor()
{
    release();
}

void LogindSleepInhibitor::begin()
{
    m_wanted = true;
    // One request at a time: begin(), end(), begin() before the answer sends a single call, and
    // the reply reads m_wanted as it is by then.
    if (m_fd < 0 && !m_pending)
        request();
}

void LogindSleepInhibitor::end()
{
    // With a reply still due there is nothing to close yet; the cleared flag makes the reply
    // handler drop the lock.
    m_wanted = false;
    release();
}

void LogindSleepInhibitor::release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        // Descriptor numbers are reused, so a second close could hit an unrelated file.
        m_fd = -1;
    }
}

void LogindSleepInhibitor::request()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        if (!m_warned)
            qWarning() << "wake lock: no system bus; idle sleep is not held off";
        m_warned = true;
        Q_EMIT settled();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("idle:sleep") << QStringLiteral("Tavrel") << L("Une tâche de Tavrel est en cours.")
         << QStringLiteral("block");
    m_pending = true;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 25000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        m_pending = false;
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
        if (reply.isError()) {
            if (!m_warned)
                qWarning() << "wake lock: logind refused:" << reply.error().message();
            m_warned = true;
        } else if (m_wanted && m_fd < 0) {
            // The reply's descriptor closes with the reply; keep our own copy.
            const int fd = reply.value().fileDescriptor();
            // The copy is numbered 3 or higher, clear of the standard streams, and closes on exec
            // so that a child process cannot prolong the lock. If copying fails, m_fd is -1 and
            // holds() stays false.
            if (fd >= 0)
                m_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
        // The owners may have gone while logind answered: then let go at once.
        if (!m_wanted)
            release();
        Q_EMIT settled();
    });
}
