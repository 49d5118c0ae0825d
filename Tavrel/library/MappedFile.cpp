#include "Tavrel/library/MappedFile.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The range a thread reads under guard, and where to go back to when a page
// of it is lost. Plain values: the signal handler reads them.
struct Guard {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    sigjmp_buf back;
};

thread_local Guard *activeGuard = nullptr;

struct sigaction previousAction {};

// Any other fault is the previous handler's, or ends the process as it would have.
void onBusError(int signal, siginfo_t *info, void *context)
{
    Guard *guard = activeGuard;
    const auto address = reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr);
    if (guard && address >= guard->from && address < guard->to)
        siglongjmp(guard->back, 1);
    if (previousAction.sa_flags & SA_SIGINFO) {
        if (previousAction.sa_sigaction) {
            previousAction.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
        previousAction.sa_handler(signal);
        return;
    }
    // The faulting access runs again, now without us.
    ::sigaction(SIGBUS, &previousAction, nullptr);
}

bool installHandler()
{
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = &onBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &previousAction) == 0;
    }();
    return installed;
}

} // namespace

std::optional<MappedFile> MappedFile::open(const QString &path, qint64 cap, std::size_t padding)
{
    if (!installHandler())
        return std::nullopt;
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK so that opening a FIFO without a writer returns at once.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    const long page = ::sysconf(_SC_PAGESIZE);
    std::optional<MappedFile> result;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 && info.st_size <= cap && page > 0) {
        const auto size = std::size_t(info.st_size);
        const std::size_t mapped = (size + std::size_t(page) - 1) / std::size_t(page) * std::size_t(page);
        // Past the end, the last page reads as zeros.
        if (mapped - size >= padding) {
            void *data = ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (data != MAP_FAILED)
                result = MappedFile(static_cast<const char *>(data), qsizetype(size), mapped);
        }
    }
    ::close(fd);
    return result;
}

MappedFile::MappedFile(MappedFile &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
      m_mapped(std::exchange(other.m_mapped, 0))
{}

MappedFile &MappedFile::operator=(MappedFile &&other) noexcept
{
    if (this != &other) {
        MappedFile gone(std::move(*this));
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_mapped = std::exchange(other.m_mapped, 0);
    }
    return *this;
}

MappedFile::~MappedFile()
{
    if (m_data)
        ::munmap(const_cast<char *>(m_data), m_mapped);
}

bool MappedFile::guarded(const std::function<void()> &read) const
{
    Guard guard;
    guard.from = reinterpret_cast<std::uintptr_t>(m_data);
    guard.to = guard.from + m_mapped;
    Guard *const outer = activeGuard;
    // The signal mask is restored on the way back (the handler's own
    // signal would stay blocked otherwise).
    if (sigsetjmp(guard.back, 1) != 0) {
        activeGuard = outer;
        return false;
    }
    activeGuard = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    try {
        read();
    } catch (...) {
        activeGuard = outer;
        throw;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    activeGuard = outer;
    return true;
}
