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

QDateTime toDateTime(double date)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(toUnixSeconds(date) * 1000.0), Qt::UTC);
}

} // namespace RecordDate
