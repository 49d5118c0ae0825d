#include "Tavrel/library/LibraryPreload.h"

#include "Tavrel/library/LibraryReader.h"
#include "Tavrel/library/MappedFile.h"
#include "Tavrel/library/UnansweredReplies.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/FileStamp.h"
#include "Tavrel/platform/StartupTrace.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QtConcurrent/QtConcurrentMap>

#include <future>
#include <memory>
#include <malloc.h>
#include <mutex>

namespace {

struct PreloadedLibrary {
    FileStamp stamp;
    Library library;
};

struct Preload {
    QString path;
    std::future<std::optional<PreloadedLibrary>> result;
    QFuture<void> landed;
};

std::mutex &preloadMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<Preload> &pendingPreload()
{
    static std::optional<Preload> preload;
    return preload;
}

// The thread of the last preload, joined when the next starts or at exit.
std::future<void> &preloadThread()
{
    static std::future<void> thread;
    return thread;
}

std::optional<PreloadedLibrary> readAhead(const QString &path)
{
    try {
        const std::optional<FileStamp> before = FileStamp::of(path);
        if (!before)
            return std::nullopt;
        std::optional<Library> decoded;
        // Where the system's cache holds the file, its pages are read there:
        // a copy would cost fresh memory as large as the library.
        if (std::optional<MappedFile> opened =
                MappedFile::open(path, LibraryPreload::fileCap, LibraryReader::padding)) {
            StartupTrace::mark("preload: mapped");
            // Held by the messages left to be built, and let go with the last.
            decoded = LibraryReader::libraryAtLaunch(std::make_shared<const MappedFile>(std::move(*opened)));
            // Left to the store, which reads the file and words its faults.
            if (!decoded)
                return std::nullopt;
        } else {
            const std::optional<QByteArray> bytes = AtomicFile::readCapped(path, LibraryPreload::fileCap);
            if (!bytes)
                return std::nullopt;
            StartupTrace::mark("preload: read");
            decoded = Library::decode(*bytes);
        }
        Library library = std::move(*decoded);
        // Here rather than on the interface thread, which would otherwise
        // look through every message before the window shows.
        // (A list the reader left to be built drops its own as it is built.)
        QtConcurrent::blockingMap(&BackgroundPool::shared(), library.conversations,
                                  [](Conversation &conversation) { UnansweredReplies::dropFrom(conversation); });
        StartupTrace::mark("preload: decoded");
        // Bytes read while the file was being replaced are not the file.
        if (FileStamp::of(path) != before)
            return std::nullopt;
        return PreloadedLibrary{*before, std::move(library)};
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

namespace LibraryPreload {

void start(const QString &path, QFuture<void> readAfter)
{
    const std::lock_guard lock(preloadMutex());
    if (pendingPreload())
        return;
    // A thread of its own rather than the global pool: it runs before the
    // application exists. Once the library is handed over, the parser's
    // buffers and the builders' leftovers are given back on it, rather than
    // on the interface thread or before the store can take the library.
    auto result = std::make_shared<std::promise<std::optional<PreloadedLibrary>>>();
    QFutureInterface<void> landed;
    landed.reportStarted();
    pendingPreload() = Preload{path, result->get_future(), landed.future()};
    preloadThread() = std::async(std::launch::async, [result, path, landed, readAfter]() mutable {
        readAfter.waitForFinished();
        result->set_value(readAhead(path));
        landed.reportFinished();
        LibraryReader::releaseMemory();
        ::malloc_trim(0);
    });
}

std::optional<QFuture<void>> landing(const QString &path)
{
    const std::lock_guard lock(preloadMutex());
    if (!pendingPreload() || pendingPreload()->path != path)
        return std::nullopt;
    return pendingPreload()->landed;
}

std::optional<Library> take(const QString &path)
{
    std::optional<Preload> preload;
    {
        const std::lock_guard lock(preloadMutex());
        if (!pendingPreload() || pendingPreload()->path != path)
            return std::nullopt;
        preload = std::move(pendingPreload());
        pendingPreload().reset();
    }
    std::optional<PreloadedLibrary> preloaded = preload->result.get();
    if (!preloaded || FileStamp::of(path) != preloaded->stamp)
        return std::nullopt;
    return std::move(preloaded->library);
}

} // namespace LibraryPreload
