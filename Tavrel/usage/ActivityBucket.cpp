/*
 * Merges activity counters and derives their token total: a counter that absorb() has stopped at
 * the maximum makes tokens() give nothing.
 */
#include "Tavrel/usage/ActivityBucket.h"

#include "Tavrel/usage/SaturatingCount.h"

std::optional<qint64> ActivityBucket::tokens() const
{
    // Without a report, zeros in the sums mean unknown, not unused.
    if (reported <= 0)
        return std::nullopt;
    return SaturatingCount::total(input, output);
}

void ActivityBucket::absorb(const ActivityBucket &other)
{
    using SaturatingCount::add;
    calls = add(calls, other.calls);
    input = add(input, other.input);
    output = add(output, other.output);
    reported = add(reported, other.reported);
    inputReports = add(inputReports, other.inputReports);
    outputReports = add(outputReports, other.outputReports);
}
