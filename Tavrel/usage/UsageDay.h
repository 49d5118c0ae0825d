#pragma once

#include <QtGlobal>

// The totals of one day, or of one week or month of days. Counters stop at
// the 64-bit maximum rather than wrap.
struct UsageDay {
    double date = 0; // start of the day or bucket, seconds since 2001
    qint64 input = 0;
    qint64 output = 0;
    qint64 requests = 0;

    double id() const { return date; }
    bool operator==(const UsageDay &) const = default;
};
