#include "TestGroupRegistry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {
std::map<std::string, TavrelTestGroup::Entry> &testEntries()
{
    static std::map<std::string, TavrelTestGroup::Entry> entries;
    return entries;
}
} // namespace

bool TavrelTestGroup::add(const char *testClass, Entry entry)
{
    testEntries()[testClass] = entry;
    return true;
}

int main(int argc, char *argv[])
{
    const auto found = argc > 1 ? testEntries().find(argv[1]) : testEntries().end();
    if (found == testEntries().end()) {
        std::fprintf(stderr, "Usage: %s <test class> [QtTest options]\nTest classes:\n", argv[0]);
        for (const auto &[name, entry] : testEntries())
            std::fprintf(stderr, "  %s\n", name.c_str());
        return 2;
    }
    // A test that runs itself again (on a private bus) names its class again.
    setenv("TAVREL_TEST_GROUP_CLASS", argv[1], 1);
    // The test sees the usual command line: the program, then its own options.
    argv[1] = argv[0];
    return found->second(argc - 1, argv + 1);
}
