#pragma once

#include <QString>

#include <optional>

// The calls and tokens of one engine and model within a statistics period.
struct UsageModelTotal {
    QString engine;
    QString model;
    qint64 calls = 0;
    // Input plus output tokens the calls reported; absent when none reported
    // a count, or when the sum leaves the 64-bit range.
    std::optional<qint64> tokens;

    // "engine|model": identifies the total in lists.
    QString id() const;

    bool operator==(const UsageModelTotal &other) const = default;
};
