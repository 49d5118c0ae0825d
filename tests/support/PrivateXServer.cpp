#include "PrivateXServer.h"

#include "tests/support/TestWaits.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QStandardPaths>

#include <xcb/xcb.h>

#include <vector>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void endProcess(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

void silenceOutput()
{
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
}

bool serverReady(pid_t pid, const QByteArray &display)
{
    // It wrote its number once its sockets were made: the first try is the
    // usual answer, the limit only for a starved machine.
    const QDeadlineTimer deadline(TAVREL_TEST_WAIT_MS);
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (PrivateXServer::answers(display))
            return true;
        if (deadline.hasExpired())
            return false;
        ::usleep(50'000);
    }
    return false;
}

// Xvfb's messages go to a file in the test's temporary folder, which the
// launcher keeps when the test fails.
int serverLog()
{
    static int made = 0;
    const QByteArray path =
        QDir(QDir::tempPath()).filePath(QStringLiteral("xvfb-%1-%2.log").arg(::getpid()).arg(++made)).toLocal8Bit();
    return ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

} // namespace

std::optional<QByteArray> PrivateXServer::start(PrivateXServer &server, const char *screen)
{
    // Servers started beside ours may race for a display number: try again.
    for (int attempt = 0; attempt < 3; ++attempt)
        if (server.startOnce(screen))
            return server.m_display;
    return std::nullopt;
}

bool PrivateXServer::startOnce(const char *screen)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        return false;
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const QByteArray program = xvfb.toLocal8Bit();
    const QByteArray descriptor = QByteArray::number(fds[1]);
    const int log = serverLog();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        silenceOutput();
        if (log >= 0)
            ::dup2(log, STDERR_FILENO);
        // No reset when the last client leaves: a reset remakes the socket
        // file when it is gone, and a server that did so stops answering new
        // clients. Servers starting and ending beside ours remove that file.
        ::execl(program.constData(), program.constData(), "-displayfd", descriptor.constData(), "-screen", "0", screen,
                "-nolisten", "tcp", "-noreset", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    if (log >= 0)
        ::close(log);
    ::close(fds[1]);
    // Xvfb writes the number and the newline apart, and ends on a failed
    // write: the pipe stays open until the newline is in.
    QByteArray written;
    while (!written.contains('\n') && written.size() < 32) {
        char buffer[32];
        const ssize_t length = ::read(fds[0], buffer, sizeof(buffer));
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            break;
        written.append(buffer, int(length));
    }
    ::close(fds[0]);
    if (child < 0)
        return false;
    const QByteArray number = written.trimmed();
    if (!written.contains('\n') || number.isEmpty()) {
        endProcess(child);
        return false;
    }
    const QByteArray display = ":" + number;
    if (!serverReady(child, display)) {
        endProcess(child);
        return false;
    }
    m_server = child;
    m_display = display;
    return true;
}

// The socket file alone proves nothing: a server ending on the same number
// beside ours can remove it.
bool PrivateXServer::answers(const QByteArray &display)
{
    xcb_connection_t *connection = xcb_connect(display.constData(), nullptr);
    bool answered = false;
    if (xcb_connection_has_error(connection) == 0) {
        xcb_get_input_focus_reply_t *reply =
            xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
        answered = reply != nullptr;
        std::free(reply);
    }
    xcb_disconnect(connection);
    return answered;
}

PrivateXServer::~PrivateXServer()
{
    for (pid_t pid : std::as_const(m_programs))
        endProcess(pid);
    endProcess(m_server);
}

pid_t PrivateXServer::launch(const QString &program, const QStringList &arguments)
{
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty() || m_display.isEmpty())
        return 0;
    QList<QByteArray> words{path.toLocal8Bit()};
    for (const QString &argument : arguments)
        words.append(argument.toLocal8Bit());
    const QByteArray display = m_display;
    const pid_t child = ::fork();
    if (child == 0) {
        silenceOutput();
        ::setenv("DISPLAY", display.constData(), 1);
        std::vector<char *> argv;
        for (QByteArray &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (child < 0)
        return 0;
    m_programs.append(child);
    return child;
}

void PrivateXServer::end(pid_t pid)
{
    if (m_programs.removeAll(pid) > 0)
        endProcess(pid);
}
