/*
 * Settles, through environment variables, which platform and session bus the process will use, and
 * ends the bus it started on destruction.
 */
#include "bench/support/UsageBenchScreen.h"

#include <QByteArray>
#include <QtGlobal>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/types.h>

UsageBenchScreen::UsageBenchScreen()
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qgetenv("QT_QPA_PLATFORM") != "xcb" || qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        return;
    // The daemon forks away; it prints its address, then its process id.
    FILE *daemon = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!daemon)
        return;
    char address[512] = {};
    char pid[32] = {};
    const bool read = fgets(address, sizeof address, daemon) && fgets(pid, sizeof pid, daemon);
    pclose(daemon);
    if (!read)
        return;
    // fgets() keeps the line's newline, which must not become part of the address.
    address[strcspn(address, "\n")] = '\0';
    m_busPid = atoll(pid);
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
}

UsageBenchScreen::~UsageBenchScreen()
{
    // m_busPid stays 0 unless a process id was read, and kill() with 0 would signal this whole
    // process group.
    if (m_busPid > 0)
        kill(pid_t(m_busPid), SIGTERM);
}
