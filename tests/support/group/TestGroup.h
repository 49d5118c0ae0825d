#pragma once

// Compiled ahead of every source of a folder's shared test program: each
// QTEST_MAIN and its variants register the test's entry point under its class
// name instead of defining main(); the program runs the class its first
// argument names.
#include "TestGroupRegistry.h"

#include <QtTest/qtest.h>

#undef QTEST_MAIN_WRAPPER
#define TAVREL_TEST_ENTRY(TestObject, id, ...)                                                                         \
    static int tavrelTestEntry##id(int argc, char *argv[])                                                             \
    {                                                                                                                  \
        TESTLIB_SELFCOVERAGE_START(#TestObject)                                                                        \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                                             \
        __VA_ARGS__                                                                                                    \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }                                                                                                                  \
    [[maybe_unused]] static const bool tavrelTestAdded##id = TavrelTestGroup::add(#TestObject, &tavrelTestEntry##id);
#define TAVREL_TEST_ENTRY_NUMBERED(TestObject, id, ...) TAVREL_TEST_ENTRY(TestObject, id, __VA_ARGS__)
#define QTEST_MAIN_WRAPPER(TestObject, ...) TAVREL_TEST_ENTRY_NUMBERED(TestObject, __COUNTER__, __VA_ARGS__)
