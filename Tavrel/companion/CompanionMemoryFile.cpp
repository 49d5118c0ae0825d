/*
 * Loads, saves and erases the companion's memory as one compact JSON file. Loading and saving both
 * pass through the same trimming, with separate text limits, so neither an oversized file nor an
 * oversized memory goes through whole.
 */
#include "Tavrel/companion/CompanionMemoryFile.h"

#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/TextUnits.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace CompanionMemoryFile {

namespace {

CompanionMemory limited(CompanionMemory memory, qsizetype textLimit)
{
    // Cut by grapheme, so an accented letter or emoji built from several code units is not split.
    memory.notes = TextUnits::graphemePrefix(memory.notes, notesLimit);
    // Messages are dropped from the front, which keeps the latest ones.
    if (memory.messages.size() > messagesLimit)
        memory.messages = memory.messages.mid(memory.messages.size() - messagesLimit);
    for (CompanionMessage &message : memory.messages)
        message.text = TextUnits::graphemePrefix(message.text, textLimit);
    return memory;
}

QByteArray encoded(const CompanionMemory &memory)
{
    return QJsonDocument(memory.toJson()).toJson(QJsonDocument::Compact);
}

} // namespace

QString location()
{
    return QDir(DataPaths::dataFolder()).filePath(QStringLiteral("Companion/memory.json"));
}

CompanionMemory load(const QString &path)
{
    const std::optional<QByteArray> bytes = AtomicFile::readCapped(path, readLimit);
    // Without bytes the result is an empty memory; content that does not parse throws instead, so
    // the caller can tell the two apart.
    if (!bytes)
        return {};
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw DecodingError(QStringLiteral("memory.json is not a JSON object"));
    return limited(CompanionMemory::fromJson(document.object()), readTextLimit);
}

void save(const CompanionMemory &memory, const QString &path)
{
    AtomicFile::ensureFolder(QFileInfo(path).absolutePath(), 0700);
    // Trimming works on a copy: the caller's memory still holds what the file leaves out.
    CompanionMemory written = limited(memory, writeTextLimit);
    QByteArray bytes = encoded(written);
    // The byte size is known only after encoding, because escaping and UTF-8 change the length, so
    // each removal encodes again.
    while (bytes.size() > writeLimit && !written.messages.isEmpty()) {
        written.messages.removeFirst();
        bytes = encoded(written);
    }
    AtomicFile::write(path, bytes, 0600);
}

void erase(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // An absent file counts as erased, so erasing twice succeeds.
    if (::unlink(name.constData()) != 0 && errno != ENOENT)
        throw FileError(QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace CompanionMemoryFile
