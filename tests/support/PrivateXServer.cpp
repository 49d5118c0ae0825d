#include "PrivateXServer.h"

#include <QStandardPaths>

#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// The server accepts connections on its socket and is still running.
bool serverReady(pid_t pid, const QByteArray &number)
{
    const QByteArray path = "/tmp/.X11-unix/X" + number;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::waitpid(pid, nullptr, WNOHANG) != 0)
            return false;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
        ::close(fd);
        if (connected)
            return true;
        ::usleep(50'000);
    }
    return false;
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
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        silenceOutput();
        ::execl(program.constData(), program.constData(), "-displayfd", descriptor.constData(), "-screen", "0", screen,
                "-nolisten", "tcp", static_cast<char *>(nullptr));
        ::_exit(127);
    }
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
    if (!serverReady(child, number)) {
        endProcess(child);
        return false;
    }
    m_server = child;
    m_display = ":" + number;
    return true;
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
