#pragma once

#include <QDateTime>

// Dates in records are seconds, with their fraction, since 2001-01-01 UTC,
// kept as double so that a write and a read give back the same value.
namespace RecordDate {

inline constexpr double unixOffset = 978307200.0;

double now();
inline double fromUnixSeconds(double seconds)
{
    return seconds - unixOffset;
}
inline double toUnixSeconds(double date)
{
    return date + unixOffset;
}
double fromDateTime(const QDateTime &dateTime);
// Whether a date lies within the calendar that dates are shown and edited
// in (years 1 to 9999): anything outside comes from a damaged or hostile file.
bool isRepresentable(double date);
// An invalid QDateTime for a date that is not representable.
QDateTime toDateTime(double date);

} // namespace RecordDate
