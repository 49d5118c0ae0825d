#include "tests/support/PrivateDBusDaemon.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>

namespace {

QString daemonProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
}

} // namespace

PrivateDBusDaemon::PrivateDBusDaemon() = default;

PrivateDBusDaemon::~PrivateDBusDaemon()
{
    stop();
}

bool PrivateDBusDaemon::installed()
{
    return !daemonProgram().isEmpty();
}

QString PrivateDBusDaemon::start()
{
    stop();
    const QString program = daemonProgram();
    if (program.isEmpty())
        return {};
    m_process = std::make_unique<QProcess>();
    m_process->start(program, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                               QStringLiteral("--print-address=1")});
    if (!m_process->waitForStarted(10000))
        return {};
    // The first line on its output is the address; a loaded machine may be
    // slow to print it, a daemon that died never will.
    const QDeadlineTimer deadline(10000);
    while (!m_process->canReadLine()) {
        if (!m_process->waitForReadyRead(int(deadline.remainingTime())))
            return {};
    }
    m_address = QString::fromUtf8(m_process->readLine()).trimmed();
    return m_address;
}

void PrivateDBusDaemon::stop()
{
    m_address.clear();
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }
    m_process.reset();
}

bool PrivateDBusDaemon::running() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}
