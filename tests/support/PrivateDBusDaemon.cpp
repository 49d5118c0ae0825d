#include "tests/support/PrivateDBusDaemon.h"

#include <QDeadlineTimer>
#include <QDir>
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
    // The session bus's rules without its service folders: a name that no
    // test serves stays unowned rather than starting the machine's own
    // program for it (the desktop portal, once a desktop is installed, would
    // answer in place of the test's fake or of nobody).
    m_config = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/dbus-XXXXXX.conf"));
    if (!m_config->open())
        return {};
    m_config->write(QStringLiteral(
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig>\n"
                        "  <type>session</type>\n"
                        "  <keep_umask/>\n"
                        "  <listen>unix:tmpdir=%1</listen>\n"
                        "  <auth>EXTERNAL</auth>\n"
                        "  <policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n"
                        "</busconfig>\n")
                        .arg(QDir::tempPath().toHtmlEscaped())
                        .toUtf8());
    m_config->flush();
    m_process = std::make_unique<QProcess>();
    m_process->start(program, {QStringLiteral("--config-file=") + m_config->fileName(), QStringLiteral("--nofork"),
                               QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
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
