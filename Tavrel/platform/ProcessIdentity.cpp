#include "Tavrel/platform/ProcessIdentity.h"

#include "Tavrel/platform/ProcessTree.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first line of a small system file, or nothing.
std::optional<QString> firstLine(const QString &path, const QRegularExpression &form)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString line = QString::fromLatin1(file.read(128)).section(QLatin1Char('\n'), 0, 0).trimmed();
    if (!form.match(line).hasMatch())
        return std::nullopt;
    return line;
}

// Whether /proc numbers the processes of our own PID namespace: a /proc
// mounted for a parent namespace (a container without its own) lists, for
// us, one id per namespace from its own down to ours.
bool procNumbersOurs()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = status.read(16384).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("NSpid:"))
            return line.mid(6).simplified().split(' ').size() == 1;
    }
    // Kernels before 4.1 do not say; /proc's name for us then tells.
    return QFile::symLinkTarget(QStringLiteral("/proc/self")).section(QLatin1Char('/'), -1) ==
           QString::number(::getpid());
}

ProcessIdentity::Place readPlace()
{
    static const QRegularExpression machineForm(QStringLiteral("^[0-9a-f]{32}$"));
    static const QRegularExpression bootForm(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    ProcessIdentity::Place place;
    place.machine = firstLine(QStringLiteral("/etc/machine-id"), machineForm);
    if (!place.machine)
        place.machine = firstLine(QStringLiteral("/var/lib/dbus/machine-id"), machineForm);
    place.boot = firstLine(QStringLiteral("/proc/sys/kernel/random/boot_id"), bootForm);
    struct stat info {};
    if (procNumbersOurs() && ::stat("/proc/self/ns/pid", &info) == 0 && info.st_ino > 0)
        place.pidNamespace = qint64(info.st_ino);
    return place;
}

} // namespace

const ProcessIdentity::Place &ProcessIdentity::here()
{
    static const Place place = readPlace();
    return place;
}

std::optional<ProcessIdentity> ProcessIdentity::of(qint64 pid)
{
    if (pid <= 0)
        return std::nullopt;
    const std::optional<ProcessTree::Stat> stat = ProcessTree::stat(pid_t(pid));
    if (!stat || stat->zombie())
        return std::nullopt;
    return ProcessIdentity{pid, qint64(stat->startTime)};
}

std::optional<ProcessIdentity> ProcessIdentity::self()
{
    if (!here().pidNamespace)
        return std::nullopt;
    return of(qint64(::getpid()));
}

bool ProcessIdentity::running() const
{
    return of(pid) == *this;
}
