/*
 * Renames a file that can no longer be used to a dated name beside it and narrows its permissions
 * to its owner.
 */
#include "Tavrel/platform/UnreadableFile.h"

#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/FileError.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace UnreadableFile {

QString moveAside(const QString &path)
{
    const QString stem = path + QStringLiteral(".unreadable-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmmss"));
    QString target = stem;
    // rename() would silently replace an existing target, so a free name is looked for first: with
    // the stem and "-2" both taken, the loop ends at "-3".
    for (int attempt = 2; AtomicFile::exists(target); ++attempt)
        target = stem + QLatin1Char('-') + QString::number(attempt);
    const QByteArray to = QFile::encodeName(target);
    if (::rename(QFile::encodeName(path).constData(), to.constData()) != 0)
        throw FileError(QString::fromLocal8Bit(std::strerror(errno)));
    ::chmod(to.constData(), 0600);
    return target;
}

} // namespace UnreadableFile
