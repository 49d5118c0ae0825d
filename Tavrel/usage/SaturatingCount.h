#pragma once

#include <QtGlobal>

#include <limits>
#include <optional>

// Token sums over a whole history can pass the 64-bit range: a plain counter
// stops at the maximum, and a total that no longer holds its true value is
// given as absent rather than wrong.
namespace SaturatingCount {

inline constexpr qint64 maximum = std::numeric_limits<qint64>::max();

inline qint64 add(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? maximum : std::numeric_limits<qint64>::min();
}

// The sum, absent when it overflows.
inline std::optional<qint64> checkedAdd(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return std::nullopt;
    return sum;
}

// The total of two counters that may have stopped at the maximum: absent
// when either did, or when their sum overflows.
inline std::optional<qint64> total(qint64 a, qint64 b)
{
    if (a == maximum || b == maximum)
        return std::nullopt;
    return checkedAdd(a, b);
}

} // namespace SaturatingCount
