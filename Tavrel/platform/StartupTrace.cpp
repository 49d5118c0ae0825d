#include "Tavrel/platform/StartupTrace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <sys/syscall.h>

namespace {

// The process's start, in the boot clock's milliseconds, from /proc.
double processStartMs()
{
    FILE *file = std::fopen("/proc/self/stat", "r");
    if (!file)
        return 0;
    char buffer[1024] = {};
    const size_t read = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[read] = 0;
    const char *cursor = std::strrchr(buffer, ')');
    if (!cursor)
        return 0;
    // Field 22 (starttime); the text after ')' starts at field 3.
    int field = 2;
    while (*cursor && field < 22) {
        if (*cursor == ' ')
            ++field;
        ++cursor;
    }
    return std::strtod(cursor, nullptr) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

double bootClockMs()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

} // namespace

namespace StartupTrace {

void mark(const char *step)
{
    static const bool enabled = std::getenv("TAVREL_STARTUP_TRACE") != nullptr;
    if (!enabled)
        return;
    static const double start = processStartMs();
    // The calling thread's own processor time: what it did, apart from waiting.
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    // And the whole process's, every thread's so far.
    timespec all{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &all);
    std::fprintf(stderr, "startup %8.1f ms [%ld] %s (thread cpu %.1f ms, process cpu %.1f ms)\n", bootClockMs() - start,
                 long(syscall(SYS_gettid)), step, double(used.tv_sec) * 1000.0 + double(used.tv_nsec) / 1e6,
                 double(all.tv_sec) * 1000.0 + double(all.tv_nsec) / 1e6);
}

} // namespace StartupTrace
