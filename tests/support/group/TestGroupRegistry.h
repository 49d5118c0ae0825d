#pragma once

// Where the tests of a folder's shared program register their entry points.
namespace TavrelTestGroup {
using Entry = int (*)(int argc, char *argv[]);
bool add(const char *testClass, Entry entry);
} // namespace TavrelTestGroup
