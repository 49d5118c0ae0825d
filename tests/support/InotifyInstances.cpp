/*
 * Finds out whether one more inotify instance can be made and, for a failure's message, which
 * programs of this user hold the ones taken. The test makes a real instance and closes it again;
 * the report walks /proc, counts the inotify descriptors of each process it may look into, adds
 * them up by program name and ranks the sums. Nothing is kept between calls, so an answer holds
 * for the moment of the call.
 */
#include "tests/support/InotifyInstances.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace InotifyInstances {

bool usedUp()
{
    const int probe = ::inotify_init1(IN_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
        return false;
    }
    // The kernel also gives EMFILE when this process has run out of file descriptors of its own.
    return errno == EMFILE;
}

QString holders()
{
    struct Holder {
        int instances = 0;
        QStringList pids;
    };
    QMap<QString, Holder> byProgram;
    int taken = 0;
    const uid_t us = ::getuid();
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : processes) {
        bool number = false;
        pid.toInt(&number);
        struct stat owner {};
        if (!number || ::stat(QFile::encodeName(QStringLiteral("/proc/") + pid).constData(), &owner) != 0 ||
            owner.st_uid != us)
            continue;
        const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pid));
        int here = 0;
        // QDir::System is needed: the links to anonymous inodes have no file at their end, and
        // QDir lists such broken links under that filter.
        for (const QString &fd : descriptors.entryList(QDir::System | QDir::NoDotAndDotDot)) {
            // symLinkTarget() puts the folder before a relative target, hence the look at the end
            // alone.
            if (QFileInfo(descriptors.filePath(fd)).symLinkTarget().endsWith(QLatin1String("anon_inode:inotify")))
                ++here;
        }
        if (here == 0)
            continue;
        QFile name(QStringLiteral("/proc/%1/comm").arg(pid));
        const QString program =
            name.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(name.readAll()).trimmed() : QStringLiteral("?");
        Holder &holder = byProgram[program];
        holder.instances += here;
        holder.pids.append(pid);
        taken += here;
    }
    QList<QPair<QString, Holder>> ranked;
    for (auto it = byProgram.cbegin(); it != byProgram.cend(); ++it)
        ranked.append({it.key(), it.value()});
    std::sort(ranked.begin(), ranked.end(),
              [](const auto &a, const auto &b) { return a.second.instances > b.second.instances; });
    QStringList most;
    for (const auto &[program, holder] : ranked.mid(0, 4)) {
        // Of seven pids the first five are shown, followed by an ellipsis.
        const QStringList shown = holder.pids.mid(0, 5);
        most.append(QStringLiteral("%1 (pids %2%3) ×%4")
                        .arg(program, shown.join(QStringLiteral(", ")),
                             holder.pids.size() > shown.size() ? QStringLiteral(", …") : QString())
                        .arg(holder.instances));
    }
    // The limit of this user namespace: fs.inotify.max_user_instances on the host.
    QFile limit(QStringLiteral("/proc/sys/user/max_inotify_instances"));
    const QString allowed =
        limit.open(QIODevice::ReadOnly) ? QString::fromLatin1(limit.readAll()).trimmed() : QStringLiteral("?");
    return QStringLiteral("%1 of %2 inotify instances of this user are taken, most by: %3")
        .arg(taken)
        .arg(allowed, most.isEmpty() ? QStringLiteral("none seen") : most.join(QStringLiteral(", ")));
}

} // namespace InotifyInstances
