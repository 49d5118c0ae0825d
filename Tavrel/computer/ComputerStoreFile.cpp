/*
 * Loads and replaces a whole JSON array on disk; a missing file leaves the result without array or
 * damage mark, so a caller can tell "nothing stored yet" from "stored but unusable".
 */
#include "Tavrel/computer/ComputerStoreFile.h"

#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/FileError.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

namespace ComputerStoreFile {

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
    // A top-level object such as {} parses without error but still counts as damaged.
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        loaded.damaged = true;
        return loaded;
    }
    loaded.array = document.array();
    return loaded;
}

void writeArray(const QString &path, const QJsonArray &array)
{
    AtomicFile::ensureFolder(QFileInfo(path).absolutePath(), 0700);
    AtomicFile::write(path, QJsonDocument(array).toJson(QJsonDocument::Compact), 0600);
}

} // namespace ComputerStoreFile
