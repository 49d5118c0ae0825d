/*
 * Carries a signal out of its handler into the event loop through a socket pair. The handler
 * writes the signal number to one end; the notifier watches the other and has readPipe() emit
 * received() and quit. The descriptors and the current instance are file-wide because a plain
 * signal handler gets no object.
 */
#include "Tavrel/app/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int pipeEnds[2] = {-1, -1};
TerminationSignals *currentSignals = nullptr;
int last = 0;

void onSignal(int signalNumber)
{
    // The handler can interrupt code about to read errno, and write() may change it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[0], &byte, 1);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals()
{
    m_notifier = new QSocketNotifier(pipeEnds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
}

TerminationSignals::~TerminationSignals()
{
    // The default actions come back before the descriptors close, so the handler cannot write to a
    // closed one.
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        std::signal(signalNumber, SIG_DFL);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
    if (currentSignals == this)
        currentSignals = nullptr;
}

TerminationSignals *TerminationSignals::instance()
{
    return currentSignals;
}

bool TerminationSignals::installed()
{
    return currentSignals != nullptr;
}

int TerminationSignals::lastSignal()
{
    return last;
}

void TerminationSignals::install()
{
    if (currentSignals)
        return;
    // Non-blocking on both ends: the handler never waits on a full buffer, and the read loop stops
    // once the buffer is empty.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeEnds) != 0)
        return;
    currentSignals = new TerminationSignals;
    currentSignals->setParent(QCoreApplication::instance());
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signalNumber, &action, nullptr);
}

void TerminationSignals::readPipe()
{
    unsigned char byte = 0;
    bool any = false;
    // Drains everything waiting, so two signals that arrive together give one received(), with the
    // later number.
    while (::read(pipeEnds[1], &byte, 1) == 1) {
        last = byte;
        any = true;
    }
    if (!any)
        return;
    Q_EMIT received(last);
    QCoreApplication::quit();
}
