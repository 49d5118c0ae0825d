#pragma once

// QtTest waits at most 5 s for a condition by default: that is a time, not the
// event the test means. On a busy two-core machine under the sanitizers an event
// that a quiet machine sees in 100 ms can take longer. A wait ends as soon as its
// condition holds, so a long limit costs a passing test nothing; tests that mean a
// particular limit still name it with the _WITH_TIMEOUT forms. The waits for a
// window (qWaitForWindowExposed, qWaitForWindowActive) default to 5 s too: they
// are given TAVREL_TEST_WAIT_MS.
#include <QtTest/qtestcase.h>

#define TAVREL_TEST_WAIT_MS 60000

#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_COMPARE
#undef QTRY_COMPARE_EQ
#undef QTRY_COMPARE_NE
#undef QTRY_COMPARE_LT
#undef QTRY_COMPARE_LE
#undef QTRY_COMPARE_GT
#undef QTRY_COMPARE_GE
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, TAVREL_TEST_WAIT_MS)
#define QTRY_VERIFY2(expr, messageExpression) QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, TAVREL_TEST_WAIT_MS)
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, TAVREL_TEST_WAIT_MS)
#define QTRY_COMPARE_EQ(left, right) QTRY_COMPARE_EQ_WITH_TIMEOUT(left, right, TAVREL_TEST_WAIT_MS)
#define QTRY_COMPARE_NE(left, right) QTRY_COMPARE_NE_WITH_TIMEOUT(left, right, TAVREL_TEST_WAIT_MS)
#define QTRY_COMPARE_LT(left, right) QTRY_COMPARE_LT_WITH_TIMEOUT(left, right, TAVREL_TEST_WAIT_MS)
#define QTRY_COMPARE_LE(left, right) QTRY_COMPARE_LE_WITH_TIMEOUT(left, right, TAVREL_TEST_WAIT_MS)
#define QTRY_COMPARE_GT(left, right) QTRY_COMPARE_GT_WITH_TIMEOUT(left, right, TAVREL_TEST_WAIT_MS)
#define QTRY_COMPARE_GE(left, right) QTRY_COMPARE_GE_WITH_TIMEOUT(left, right, TAVREL_TEST_WAIT_MS)
