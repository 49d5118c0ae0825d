#include "Tavrel/sync/SyncFiles.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/sync/SyncEnvelope.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<qint64> sizeOverride{0};

const QString prefix = QStringLiteral("zefra-state-");
const QString suffix = QStringLiteral(".json");

[[noreturn]] void failFile(int code)
{
    throw FileError(QString::fromLocal8Bit(std::strerror(code)));
}

[[noreturn]] void tooLarge()
{
    throw BridgeError(L("Le fichier de synchronisation est trop volumineux."));
}

QStringList matchingNames(const QString &folder)
{
    DIR *listing = ::opendir(QFile::encodeName(folder).constData());
    if (!listing)
        failFile(errno);
    QStringList names;
    errno = 0;
    while (const dirent *entry = ::readdir(listing)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (SyncFiles::isSyncFileName(name))
            names.append(name);
        errno = 0;
    }
    const int code = errno;
    ::closedir(listing);
    if (code != 0)
        failFile(code);
    return names;
}

// Merges one file's records; false when the file brought nothing although it
// is there (a file gone since the listing lost nothing). The folder may be
// shared with other accounts: only this user's regular files are trusted,
// links are not followed (SyncFiles::read checks the file it opened).
bool readInto(SyncFiles::Fetched &fetched, const QString &path, qint64 acceptedUpTo)
{
    SyncEnvelope envelope;
    try {
        envelope = SyncEnvelope::decode(SyncFiles::read(path));
    } catch (const BridgeError &) {
        return false;
    } catch (const FileError &) {
        return !AtomicFile::exists(path);
    } catch (const DecodingError &) {
        return false;
    }
    if (envelope.schema != 1)
        return false;
    // A record whose clock is past the bound is refused alone. One that no
    // computer issues makes the file one that could not be read whole; one
    // that a computer could issue is only counted.
    bool whole = true;
    const qint64 bound = std::min(acceptedUpTo, SyncCodec::acceptedClock);
    envelope.records.removeIf([&](const SyncRecord &record) {
        if (record.clock > SyncCodec::maximumClock)
            whole = false;
        else if (record.clock > bound)
            ++fetched.advanced;
        return record.clock > bound;
    });
    fetched.records = SyncCodec::merged(fetched.records, envelope.records);
    return whole;
}

} // namespace

namespace SyncFiles {

qint64 maximumSize()
{
    const qint64 configured = sizeOverride.load();
    return configured > 0 ? configured : defaultMaximumSize;
}

void setMaximumSizeForTesting(qint64 bytes)
{
    sizeOverride.store(bytes);
}

bool isSyncFileName(const QString &name)
{
    return name.startsWith(prefix) && name.endsWith(suffix);
}

QString fileName(const QString &peer)
{
    return prefix + peer + suffix;
}

QByteArray read(const QString &path)
{
    const qint64 cap = maximumSize();
    std::optional<QByteArray> bytes;
    try {
        bytes = AtomicFile::readOwnCapped(path, cap);
    } catch (const FileError &) {
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > cap)
            tooLarge();
        throw;
    }
    if (!bytes)
        failFile(ENOENT);
    return std::move(*bytes);
}

void write(const QByteArray &bytes, const QString &path, const Cancellation::Token &token)
{
    token.throwIfCancelled();
    if (bytes.size() > maximumSize())
        tooLarge();
    AtomicFile::write(path, bytes, 0600);
}

Fetched fetch(const QString &folder, const Cancellation::Token &token, const std::function<void()> &afterFile,
              qint64 acceptedUpTo)
{
    Fetched fetched;
    QStringList names = matchingNames(folder);
    if (names.size() > maximumFiles) {
        fetched.skipped += int(names.size() - maximumFiles);
        fetched.unreadable += names.mid(maximumFiles);
        names.resize(maximumFiles);
    }
    const QString base = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    for (const QString &name : std::as_const(names)) {
        token.throwIfCancelled();
        if (!readInto(fetched, base + name, acceptedUpTo)) {
            ++fetched.skipped;
            fetched.unreadable.append(name);
        }
        if (afterFile)
            afterFile();
    }
    return fetched;
}

} // namespace SyncFiles
