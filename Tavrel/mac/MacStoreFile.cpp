/*
 * Reads and writes a JSON array file, and renames a file aside so that its content survives.
 * Loading reports damage through a flag instead of throwing, which lets the caller tell an absent
 * file from an unusable one.
 */
#include "Tavrel/mac/MacStoreFile.h"

#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/FileError.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace MacStoreFile {

Loaded loadArray(const QString &path)
{
    Loaded loaded;
    std::optional<QByteArray> bytes;
    try {
        bytes = AtomicFile::readCapped(path, readCap);
    } catch (const FileError &) {
        loaded.damaged = true;
        return loaded;
    }
    if (!bytes)
        return loaded;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    // Valid JSON of another shape, such as {}, counts as damaged too.
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        loaded.damaged = true;
        return loaded;
    }
    loaded.array = document.array();
    return loaded;
}

std::optional<QString> moveAside(const QString &path)
{
    const QByteArray source = QFile::encodeName(path);
    struct stat info {};
    // lstat examines the link itself, so a symbolic link whose target is gone can still be moved.
    if (::lstat(source.constData(), &info) != 0)
        return std::nullopt;
    const QString stem =
        path + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = stem;
    // A second file moved within the same second gets the suffix -2, the next -3, so rename does
    // not replace an earlier copy.
    for (int attempt = 2; AtomicFile::exists(target); ++attempt)
        target = stem + QLatin1Char('-') + QString::number(attempt);
    if (::rename(source.constData(), QFile::encodeName(target).constData()) != 0)
        throw FileError(QString::fromLocal8Bit(std::strerror(errno)));
    return target;
}

void writeArray(const QString &path, const QJsonArray &array)
{
    // The folder must exist before the write; both modes give access to the owner only.
    AtomicFile::ensureFolder(QFileInfo(path).absolutePath(), 0700);
    AtomicFile::write(path, QJsonDocument(array).toJson(QJsonDocument::Compact), 0600);
}

} // namespace MacStoreFile
