#include "Tavrel/library/RecordDate.h"

#include <chrono>

namespace RecordDate {

double now()
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return fromUnixSeconds(double(micros) / 1e6);
}

double fromDateTime(const QDateTime &dateTime)
{
    return fromUnixSeconds(double(dateTime.toMSecsSinceEpoch()) / 1000.0);
}

bool isRepresentable(double date)
{
    // 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z, in seconds since 1970.
    constexpr double first = -62135596800.0;
    constexpr double last = 253402300799.0;
    // Written so that NaN fails too.
    const double seconds = toUnixSeconds(date);
    return seconds >= first && seconds <= last;
}

QDateTime toDateTime(double date)
{
    // Converting a double outside qint64's range is undefined: check first.
    if (!isRepresentable(date))
        return {};
    return QDateTime::fromMSecsSinceEpoch(qint64(toUnixSeconds(date) * 1000.0), Qt::UTC);
}

} // namespace RecordDate
