// Not a benchmark program itself: bench/library_load.sh starts it once per
// measure, so that every load meets a fresh process's memory as the launch
// does. Loads the library at <path> as the launch does (the preload, taken),
// then prints the process's processor time in ms (every thread), its peak
// resident memory and its resident memory once the load's leftovers are
// given back, in kB; then the heap allocations the load made (every thread),
// the messages read and the size of one message record in bytes; last, the
// processor time once every message left to be built is built.
//   library_load <path>

#include "Tavrel/library/Library.h"
#include "Tavrel/library/LibraryPreload.h"
#include "Tavrel/library/PendingMessages.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>

// Every allocation of the process goes through these (glibc's own behind
// them), counted from the load's start.
std::atomic<long long> allocations{0};
std::atomic<bool> counting{false};

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);

void *malloc(std::size_t size)
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size)
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size)
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
}

namespace {

long residentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: library_load <path>\n");
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    counting = true;
    LibraryPreload::start(path);
    const std::optional<Library> library = LibraryPreload::take(path);
    counting = false;
    if (!library)
        return 1;
    // The preload gives its buffers back on its own thread, joined here.
    LibraryPreload::start(QString());
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const long cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    long long messages = 0;
    for (const Conversation &conversation : library->conversations)
        messages += conversation.messages.size();
    const long resident = residentKb();
    // Then every message built, as the store does in the background once it
    // has the library: what the launch left for after the window.
    QList<Conversation> conversations = library->conversations;
    PendingMessages::build(conversations, Cancellation::Token());
    rusage built{};
    ::getrusage(RUSAGE_SELF, &built);
    const long builtCpu = (built.ru_utime.tv_sec + built.ru_stime.tv_sec) * 1000 +
                          (built.ru_utime.tv_usec + built.ru_stime.tv_usec) / 1000;
    std::printf("%ld %ld %ld %lld %lld %lld %zu %ld\n", cpu, usage.ru_maxrss, resident,
                static_cast<long long>(library->conversations.size()), allocations.load(), messages,
                sizeof(ChatMessage), builtCpu);
    return 0;
}
