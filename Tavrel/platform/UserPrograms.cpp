/*
 * Launches a program for the user and reports its process id. `start` settles the folder, then
 * goes through systemd-run when `managerRuns` finds a manager answering on its socket. When there
 * is no manager or that route yields nothing, it launches a detached QProcess with the same
 * folder, arguments and extra environment. The systemd route runs up to two child processes one
 * after the other, each given a deadline of 20 seconds.
 */
#include "Tavrel/platform/UserPrograms.h"

#include "Tavrel/platform/ChildProcess.h"
#include "Tavrel/platform/DataPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUuid>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString systemdRun = QStringLiteral("/usr/bin/systemd-run");
const QString systemctl = QStringLiteral("/usr/bin/systemctl");

// Turns an exception into nullopt so that the callers have one case for "could not be run". A
// program that ran and failed still comes back as a result, so its exit has to be looked at
// separately.
std::optional<ChildProcess::Result> runQuietly(const QString &program, const QStringList &arguments)
{
    ChildProcess::Options options;
    options.program = program;
    options.arguments = arguments;
    options.mergeErrorIntoOutput = true;
    try {
        return ChildProcess::run(options, {}, ChildProcess::Clock::now() + std::chrono::seconds(20), 64 * 1024, {},
                                 ChildProcess::OverLimit::truncate);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// nullopt sends `start` on to its detached launch, while 0 means the unit was started but no
// process id could be read. The two must stay distinct: nullopt for a program that merely ended
// quickly would launch it a second time.
std::optional<qint64> startAsService(const UserPrograms::Program &program, const QString &folder)
{
    // A fresh UUID for each launch keeps the unit names apart when the same program is opened
    // twice.
    const QString unit = QStringLiteral("tavrel-open-") + QUuid::createUuid().toString(QUuid::WithoutBraces) +
                         QStringLiteral(".service");
    // The unit lasts while anything the program started runs, so a program
    // that hands over to a forked process and exits is not stopped with it.
    QStringList arguments{QStringLiteral("--user"), QStringLiteral("--collect"), QStringLiteral("--quiet"),
                          QStringLiteral("--unit=") + unit, QStringLiteral("--property=ExitType=cgroup"),
                          QStringLiteral("--working-directory=") + folder};
    // The manager's own environment may predate the session's display.
    const QProcessEnvironment ours = QProcessEnvironment::systemEnvironment();
    for (const QString &name : {QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"),
                                QStringLiteral("XAUTHORITY"), QStringLiteral("DBUS_SESSION_BUS_ADDRESS")}) {
        // A variable we do not have is left out rather than passed empty, which would override the
        // manager's own value.
        if (ours.contains(name))
            arguments.append(QStringLiteral("--setenv=") + name + QLatin1Char('=') + ours.value(name));
    }
    for (const QString &entry : program.environment)
        arguments.append(QStringLiteral("--setenv=") + entry);
    // The "--" ends systemd-run's options, so a program argument that begins with a dash reaches
    // the program.
    arguments += QStringList{QStringLiteral("--"), program.program} + program.arguments;
    const std::optional<ChildProcess::Result> started = runQuietly(systemdRun, arguments);
    if (!started || !started->exit.succeeded())
        return std::nullopt;
    const std::optional<ChildProcess::Result> shown =
        runQuietly(systemctl, {QStringLiteral("--user"), QStringLiteral("show"), QStringLiteral("-p"),
                               QStringLiteral("MainPID"), QStringLiteral("--value"), unit});
    // Stays false when systemctl could not be run or printed something other than a number; both
    // cases end as 0, since the program has been started by then.
    bool number = false;
    const qint64 pid = shown ? QString::fromUtf8(shown->output).trimmed().toLongLong(&number) : 0;
    return number ? pid : 0;
}

} // namespace

namespace UserPrograms {

bool managerRuns()
{
    if (!QFileInfo(systemdRun).isExecutable())
        return false;
    // A socket file outlives a manager that ended: only one that accepts a
    // connection counts. A local connect does not wait.
    const QByteArray path = QFile::encodeName(DataPaths::runtimeFolder() + QStringLiteral("/systemd/private"));
    sockaddr_un address{};
    // One byte must remain for the terminating zero, which the zeroed address provides: with
    // Linux's 108-byte sun_path, a path of 107 bytes fits and one of 108 is refused.
    if (path.size() >= qsizetype(sizeof address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

std::optional<qint64> start(const Program &program)
{
    // An empty or missing folder gives way to the home folder instead of failing the launch.
    const QString folder = !program.workingDirectory.isEmpty() && QFileInfo(program.workingDirectory).isDir()
                               ? program.workingDirectory
                               : QDir::homePath();
    if (managerRuns()) {
        // Tests whether there is an id, not its value: 0 is a successful start and returns here
        // too.
        if (const std::optional<qint64> pid = startAsService(program, folder))
            return pid;
    }
    QProcess process;
    process.setProgram(program.program);
    process.setArguments(program.arguments);
    process.setWorkingDirectory(folder);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &entry : program.environment) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        // The first '=' splits the entry, so "A=b=c" sets A to "b=c"; "=x" and "x" have no name
        // before a sign and are skipped.
        if (equals > 0)
            environment.insert(entry.left(equals), entry.mid(equals + 1));
    }
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid) || pid <= 0)
        return std::nullopt;
    return pid;
}

} // namespace UserPrograms
