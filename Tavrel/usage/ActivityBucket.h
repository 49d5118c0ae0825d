#pragma once

#include <QtGlobal>

#include <optional>

// The activity of one day, week or month of a statistics period. The
// counters stop at the 64-bit maximum rather than wrap.
struct ActivityBucket {
    double date = 0; // first moment of the day, week or month
    qint64 calls = 0;
    qint64 input = 0;
    qint64 output = 0;
    qint64 reported = 0;      // events with an input count, an output count or both
    qint64 inputReports = 0;  // events with an input count
    qint64 outputReports = 0; // events with an output count

    ActivityBucket() = default;
    explicit ActivityBucket(double date, qint64 calls = 0, qint64 input = 0, qint64 output = 0, qint64 reported = 0,
                            qint64 inputReports = 0, qint64 outputReports = 0)
        : date(date), calls(calls), input(input), output(output), reported(reported), inputReports(inputReports),
          outputReports(outputReports)
    {}

    double id() const { return date; }
    // Input plus output; absent when nothing was reported, or when the sum
    // no longer fits.
    std::optional<qint64> tokens() const;
    // Adds every counter of `other` (the date stays).
    void absorb(const ActivityBucket &other);

    bool operator==(const ActivityBucket &other) const = default;
};
