/*
 * Maps a regular file read-only over a larger region of zeros, and lets reads continue if the file
 * shrinks meanwhile. open() reserves the region, enters its range in a process-wide table, then
 * lays the file over its start. When a read raises SIGBUS, the handler finds the range in that
 * table, puts zero pages in place and sets the flag that wasCut() reports. Each MappedFile owns
 * its region and its table slot, and unmap() gives both back.
 */
#include "Tavrel/platform/MappedFile.h"

#include "Tavrel/platform/FileError.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(int code)
{
    throw FileError(QString::fromLocal8Bit(std::strerror(code)));
}

std::size_t pageSize()
{
    // open() gets here through roundedUp() before it installs the handler, so the value is already
    // set when onBusError() asks for it.
    static const std::size_t size = std::size_t(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t roundedUp(std::size_t size)
{
    const std::size_t page = pageSize();
    // With 4096-byte pages, 1 gives 4096, 4096 stays 4096 and 4097 gives 8192.
    return (size + page - 1) / page * page;
}

// The mappings that a SIGBUS may hit, read by the handler: lock-free.
struct Guarded {
    // `taken` reserves the slot for one mapping, while `live` tells the handler that the range is
    // filled in. A slot is owned before it is ready to be read, hence two flags.
    std::atomic<bool> taken{false};
    std::atomic<bool> live{false};
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> cut{false};
};

// The limit on mappings alive at once in the process; open() throws when no slot is free.
constexpr int guardedCount = 32;
Guarded guarded[guardedCount];
struct sigaction previousAction {};

void onBusError(int signal, siginfo_t *info, void *context)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Guarded &entry : guarded) {
        // Pairs with the release store in guard(): once `live` reads true, the relaxed loads below
        // see that slot's range.
        if (!entry.live.load(std::memory_order_acquire))
            continue;
        const std::uintptr_t start = entry.start.load(std::memory_order_relaxed);
        const std::uintptr_t end = entry.end.load(std::memory_order_relaxed);
        if (address < start || address >= end)
            continue;
        // Past the file's new end: zeros from this page on, and the read
        // that faulted goes on.
        const std::uintptr_t page = address & ~std::uintptr_t(pageSize() - 1);
        // MAP_FIXED replaces the pages in place. For a range from 0x10000 to 0x14000 and a fault
        // at 0x12345 with 4096-byte pages, the 0x2000 bytes from 0x12000 become zeros and the
        // earlier pages still show the file.
        void *zeros = ::mmap(reinterpret_cast<void *>(page), end - page, PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros == MAP_FAILED)
            break;
        entry.cut.store(true, std::memory_order_relaxed);
        return;
    }
    // Not one of ours: as if this handler were not there.
    if (previousAction.sa_flags & SA_SIGINFO) {
        // SA_SIGINFO tells which of the two handler members was set; they may share storage, so
        // only that one may be read.
        if (previousAction.sa_sigaction) {
            previousAction.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
        previousAction.sa_handler(signal);
        return;
    }
    // The default action, taken when the access faults again.
    struct sigaction fallback {};
    // A previous SIG_IGN ends up here too, since ignoring a real fault would not let the read
    // proceed.
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
}

void installHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = &onBusError;
        // SA_SIGINFO supplies the faulting address, and SA_ONSTACK uses the thread's alternate
        // stack if it has one.
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previousAction);
    });
}

int guard(const char *data, std::size_t length)
{
    for (int slot = 0; slot < guardedCount; ++slot) {
        bool expected = false;
        // The exchange succeeds for one thread only, so two concurrent open() calls cannot share a
        // slot.
        if (!guarded[slot].taken.compare_exchange_strong(expected, true))
            continue;
        Guarded &entry = guarded[slot];
        entry.start.store(reinterpret_cast<std::uintptr_t>(data), std::memory_order_relaxed);
        entry.end.store(reinterpret_cast<std::uintptr_t>(data) + length, std::memory_order_relaxed);
        entry.cut.store(false, std::memory_order_relaxed);
        // Stored last: the handler must not see the slot live with the range of its previous user.
        entry.live.store(true, std::memory_order_release);
        return slot;
    }
    return -1;
}

} // namespace

std::optional<MappedFile> MappedFile::open(const QString &path, qint64 cap)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK so that opening a FIFO without a writer returns at once.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        fail(errno);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved first, because close() may change errno.
        const int code = errno;
        ::close(fd);
        fail(code);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    }
    if (info.st_size > cap) {
        ::close(fd);
        fail(EFBIG);
    }
    const auto size = std::size_t(info.st_size);
    // Zeros past the file's last page: reading them never faults.
    const std::size_t length = roundedUp(size + padding);
    // The whole length is reserved as zeros and the file then covers its start. With 4096-byte
    // pages, a 4090-byte file needs 4154 bytes and gets 8192, so the padding runs on into an
    // untouched zero page.
    void *region = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
        const int code = errno;
        ::close(fd);
        fail(code);
    }
    // From here the object owns the region, and soon the slot: when fail() throws, its destructor
    // releases them and only the descriptor is closed by hand.
    MappedFile file;
    file.m_data = static_cast<char *>(region);
    file.m_size = qsizetype(size);
    file.m_length = length;
    // Guarded before the file is mapped: it may be cut at any moment.
    installHandler();
    file.m_slot = guard(file.m_data, length);
    if (file.m_slot < 0) {
        ::close(fd);
        fail(EMFILE);
    }
    // mmap() rejects a length of zero, so an empty file keeps just the zero region.
    if (size > 0) {
        // Populated at once: one call rather than a fault for every few pages.
        void *mapped = ::mmap(region, roundedUp(size), PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0);
        if (mapped == MAP_FAILED) {
            const int code = errno;
            ::close(fd);
            fail(code);
        }
    }
    ::close(fd);
    return file;
}

// The source is left with no region and slot -1, so its destructor releases nothing.
MappedFile::MappedFile(MappedFile &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
      m_length(std::exchange(other.m_length, 0)), m_slot(std::exchange(other.m_slot, -1))
{}

MappedFile &MappedFile::operator=(MappedFile &&other) noexcept
{
    // Moving onto itself would otherwise unmap the very region to be kept.
    if (this != &other) {
        unmap();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_length = std::exchange(other.m_length, 0);
        m_slot = std::exchange(other.m_slot, -1);
    }
    return *this;
}

MappedFile::~MappedFile()
{
    unmap();
}

bool MappedFile::wasCut() const
{
    return m_slot >= 0 && guarded[m_slot].cut.load(std::memory_order_relaxed);
}

void MappedFile::unmap()
{
    if (m_slot >= 0) {
        // The order matters. Clearing `taken` first would let another thread claim the slot, and
        // clearing `live` would then switch off its guard. Both precede munmap(), since a stale
        // range could make the handler overwrite whatever is mapped there next.
        guarded[m_slot].live.store(false, std::memory_order_release);
        guarded[m_slot].taken.store(false, std::memory_order_release);
        m_slot = -1;
    }
    if (m_data)
        ::munmap(m_data, m_length);
    m_data = nullptr;
    m_size = 0;
    m_length = 0;
}
