/*
 * Sets a file aside by renaming it to a dated name in the same folder, and later finds, dates and
 * deletes such copies. The name is the only record: asideName() builds it, copies() matches it and
 * stamp() cuts the time out again, so marker and format have to stay in step. Copies with the
 * earlier marker are still found but no longer made.
 */
#include "Tavrel/platform/DamagedFile.h"

#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/FileError.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace DamagedFile {

namespace {

const QString marker = QStringLiteral(".unreadable-");
const QString stampFormat = QStringLiteral("yyyy-MM-dd-HHmmss");
// The action stores once kept theirs as "<name>.damaged-<yyyyMMdd-HHmmss>".
const QString earlierMarker = QStringLiteral(".damaged-");
const QString earlierStampFormat = QStringLiteral("yyyyMMdd-HHmmss");

} // namespace

QString asideName(const QString &path)
{
    const QString stem = path + marker + QDateTime::currentDateTime().toString(stampFormat);
    QString target = stem;
    // A second copy within the same second gets "-2" at its end, the next "-3".
    for (int attempt = 2; AtomicFile::exists(target); ++attempt)
        target = stem + QLatin1Char('-') + QString::number(attempt);
    return target;
}

// Returns an empty string when the path cannot be examined, for instance because nothing is there.
// A symbolic link is moved itself, not its target.
QString moveAside(const QString &path)
{
    const QByteArray source = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(source.constData(), &info) != 0)
        return {};
    const QString target = asideName(path);
    const QByteArray destination = QFile::encodeName(target);
    if (::rename(source.constData(), destination.constData()) != 0)
        throw FileError(QString::fromLocal8Bit(std::strerror(errno)));
    // A FIFO or device kept aside keeps its own mode; only files are narrowed.
    if (S_ISREG(info.st_mode))
        ::chmod(destination.constData(), 0600);
    return target;
}

QStringList copies(const QString &path)
{
    const QFileInfo file(path);
    const QDir folder = file.absoluteDir();
    QStringList found;
    const QStringList patterns{file.fileName() + marker + QLatin1Char('*'),
                               file.fileName() + earlierMarker + QLatin1Char('*')};
    // System adds FIFOs, devices and broken links, which moveAside() may have moved too.
    const QStringList names = folder.entryList(patterns, QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
    for (const QString &name : names)
        found.append(folder.filePath(name));
    return found;
}

QString stamp(const QString &copy)
{
    const QString name = QFileInfo(copy).fileName();
    // The last marker counts, as the original name may contain one. The fixed length drops a
    // trailing "-2".
    if (const qsizetype at = name.lastIndexOf(marker); at >= 0)
        return name.mid(at + marker.size(), stampFormat.size());
    if (const qsizetype at = name.lastIndexOf(earlierMarker); at >= 0)
        return name.mid(at + earlierMarker.size(), earlierStampFormat.size());
    return {};
}

// Gives an invalid time when the name carries no readable stamp.
QDateTime keptAt(const QString &copy)
{
    const QString name = QFileInfo(copy).fileName();
    const QString format = name.lastIndexOf(marker) >= 0 ? stampFormat : earlierStampFormat;
    return QDateTime::fromString(stamp(copy), format);
}

void removeCopies(const QString &path)
{
    for (const QString &copy : copies(path)) {
        const QByteArray name = QFile::encodeName(copy);
        // A copy that has vanished meanwhile counts as removed; any other failure ends the loop
        // and leaves the rest in place.
        if (::unlink(name.constData()) != 0 && errno != ENOENT)
            throw FileError(QString::fromLocal8Bit(std::strerror(errno)));
    }
}

} // namespace DamagedFile
