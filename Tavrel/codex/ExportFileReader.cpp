/*
 * Loads a conversation export into memory, under a size cap and by one of two ways chosen from the
 * file name. The archive way finds the entry, checks its declared size, then inflates it in chunks
 * that watch both the cap and the token. The plain way checks the file size and leaves the reading
 * to AtomicFile. Both treat the cap as the first refused size.
 */
#include "Tavrel/codex/ExportFileReader.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/LazyLibrary.h"
#include "Tavrel/platform/SystemLibraries.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/LargePages.h"

#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <zip.h>

namespace {

// The summed length of the entry names we look through: an archive whose
// directory alone is this large is not an export.
constexpr qint64 listingCap = 5'000'000;
const QString entryName = QStringLiteral("conversations.json");

[[noreturn]] void tooLarge()
{
    throw BridgeError(L("Le fichier est trop volumineux."));
}
[[noreturn]] void unreadable()
{
    throw BridgeError(L("Impossible de lire l’export."));
}

// The members take their types from the libzip header through decltype, which never evaluates its
// operand. A function used here needs a member and a matching assignment in the loader below.
struct Zip {
    decltype(&::zip_open) zip_open;
    decltype(&::zip_get_num_entries) zip_get_num_entries;
    decltype(&::zip_get_name) zip_get_name;
    decltype(&::zip_stat_init) zip_stat_init;
    decltype(&::zip_stat_index) zip_stat_index;
    decltype(&::zip_fopen_index) zip_fopen_index;
    decltype(&::zip_fread) zip_fread;
    decltype(&::zip_fclose) zip_fclose;
    decltype(&::zip_discard) zip_discard;
};

const LazyLibrary::Functions<Zip> zipFunctions(SystemLibraries::zip, [](LazyLibrary &library, Zip &functions) {
    functions.zip_open = TAVREL_LAZY_FUNCTION(library, zip_open);
    functions.zip_get_num_entries = TAVREL_LAZY_FUNCTION(library, zip_get_num_entries);
    functions.zip_get_name = TAVREL_LAZY_FUNCTION(library, zip_get_name);
    functions.zip_stat_init = TAVREL_LAZY_FUNCTION(library, zip_stat_init);
    functions.zip_stat_index = TAVREL_LAZY_FUNCTION(library, zip_stat_index);
    functions.zip_fopen_index = TAVREL_LAZY_FUNCTION(library, zip_fopen_index);
    functions.zip_fread = TAVREL_LAZY_FUNCTION(library, zip_fread);
    functions.zip_fclose = TAVREL_LAZY_FUNCTION(library, zip_fclose);
    functions.zip_discard = TAVREL_LAZY_FUNCTION(library, zip_discard);
});

// Opened at the first archive: without it no archive can be read.
const Zip &zip()
{
    if (const Zip *functions = zipFunctions.get())
        return *functions;
    unreadable();
}

// Owns the libzip handles, so that each throw in readArchive releases them. The entry is read
// through the archive and is therefore closed first. zip_discard closes without writing anything
// back.
struct Archive {
    zip_t *handle = nullptr;
    zip_file_t *entry = nullptr;
    ~Archive()
    {
        // Something was opened only when the library was there.
        if (entry)
            zipFunctions.get()->zip_fclose(entry);
        if (handle)
            zipFunctions.get()->zip_discard(handle);
    }
};

QByteArray readArchive(const QString &path, qint64 cap, const Cancellation::Token &token)
{
    Archive archive;
    int error = 0;
    archive.handle = zip().zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
    if (!archive.handle) {
        // Trouble with the file itself becomes a FileError with the system's text; other codes,
        // such as that for a file that is not an archive, mean an unreadable export.
        if (error == ZIP_ER_NOENT || error == ZIP_ER_OPEN || error == ZIP_ER_READ)
            throw FileError(QString::fromLocal8Bit(std::strerror(error == ZIP_ER_NOENT ? ENOENT : EIO)));
        unreadable();
    }

    const zip_int64_t count = zip().zip_get_num_entries(archive.handle, 0);
    qint64 listed = 0;
    std::optional<zip_uint64_t> chosen;
    // Stateless, so each name is decoded on its own and a sequence cut off at the end of one does
    // not run into the next.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    for (zip_int64_t index = 0; index < count; ++index) {
        const char *raw = zip().zip_get_name(archive.handle, zip_uint64_t(index), ZIP_FL_ENC_GUESS);
        if (!raw)
            continue;
        const QByteArray bytes(raw);
        // The extra byte per name makes empty names count too, so a directory of very many short
        // names also reaches the cap.
        listed += bytes.size() + 1;
        if (listed >= listingCap)
            tooLarge();
        // The decoding happens in this conversion to QString, so hasError() has a meaning only
        // after it.
        const QString name = decoder.decode(bytes);
        if (decoder.hasError())
            throw BridgeError(L("L’export ZIP ne contient pas conversations.json."));
        // Compared as a plain name: "[", "*" or "?" in it mean nothing special.
        if (name.section(QLatin1Char('/'), -1) == entryName) {
            // The first match wins. "export/conversations.json" matches by its last part,
            // "old-conversations.json" does not.
            chosen = zip_uint64_t(index);
            break;
        }
    }
    if (!chosen)
        throw BridgeError(L("L’export ZIP ne contient pas conversations.json."));

    zip_stat_t info;
    zip().zip_stat_init(&info);
    if (zip().zip_stat_index(archive.handle, *chosen, 0, &info) != 0)
        unreadable();
    // The size field means something only when its flag is set. This test must come before the
    // reserve below, which would otherwise allocate whatever size the archive declares.
    if ((info.valid & ZIP_STAT_SIZE) && info.size >= zip_uint64_t(cap))
        tooLarge();
    archive.entry = zip().zip_fopen_index(archive.handle, *chosen, 0);
    if (!archive.entry)
        unreadable();

    QByteArray content;
    // Room past the end, as AtomicFile::readCapped leaves: the JSON parser
    // reads the entry where it lies instead of in a padded copy.
    if (info.valid & ZIP_STAT_SIZE) {
        content.reserve(qsizetype(info.size) + 64);
        LargePages::advise(content.constData(), std::size_t(info.size));
    }
    char chunk[65536];
    for (;;) {
        // Checked before each chunk, so a cancellation waits for at most one read of 65536 bytes.
        token.throwIfCancelled();
        const zip_int64_t read = zip().zip_fread(archive.entry, chunk, sizeof chunk);
        if (read < 0)
            unreadable();
        if (read == 0)
            break;
        // The declared size may lie: the cap holds while inflating too.
        if (content.size() + read >= cap)
            tooLarge();
        // With a cap of 150000, two full chunks make 131072 bytes; a third of 18928 would reach
        // the cap and is refused before it is appended.
        content.append(chunk, qsizetype(read));
    }
    return content;
}

QByteArray readJson(const QString &path, qint64 cap)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        throw FileError(QString::fromLocal8Bit(std::strerror(errno)));
    // Only a regular file has a size that can be judged beforehand; anything else goes straight to
    // the capped read.
    if (S_ISREG(info.st_mode) && info.st_size >= cap)
        throw BridgeError(L("Cet export dépasse 150 Mo."));
    try {
        // The limit passed is the largest accepted size, one byte below the cap, to agree with the
        // test above.
        const std::optional<QByteArray> content = AtomicFile::readCapped(path, cap - 1);
        if (!content)
            throw FileError(QString::fromLocal8Bit(std::strerror(ENOENT)));
        return *content;
    } catch (const FileError &) {
        // It grew past the cap between the size check and the read.
        if (::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= cap)
            throw BridgeError(L("Cet export dépasse 150 Mo."));
        throw;
    }
}

} // namespace

namespace ExportFileReader {

QByteArray read(const QString &path, qint64 cap, const Cancellation::Token &token)
{
    // The name alone decides, in any letter case; the content is not probed, so an archive without
    // this suffix is read as plain JSON.
    if (path.toLower().endsWith(QStringLiteral(".zip")))
        return readArchive(path, cap, token);
    return readJson(path, cap);
}

} // namespace ExportFileReader
