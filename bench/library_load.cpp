// Not a benchmark program itself: bench/library_load.sh starts it once per
// measure, so that every load meets a fresh process's memory as the launch
// does. Loads the library at <path> as the launch does (the preload, taken),
// then prints the process's processor time in ms (every thread), its peak
// resident memory and its resident memory once the load's leftovers are
// given back, in kB.
//   library_load <path>

#include "Tavrel/library/Library.h"
#include "Tavrel/library/LibraryPreload.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>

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
    LibraryPreload::start(path);
    const std::optional<Library> library = LibraryPreload::take(path);
    if (!library)
        return 1;
    // The preload gives its buffers back on its own thread, joined here.
    LibraryPreload::start(QString());
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const long cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    std::printf("%ld %ld %ld %lld\n", cpu, usage.ru_maxrss, residentKb(),
                static_cast<long long>(library->conversations.size()));
    return 0;
}
