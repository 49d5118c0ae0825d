/*
 * Converts instants to calendar dates in one time zone and back, so that days, weeks and months
 * follow the local clock. dateOf() guards the range: for an instant it refuses, startOf() gives
 * nothing, startOfDay() returns the instant unchanged and isSameDay() says no.
 */
#include "Tavrel/usage/UsageCalendar.h"

#include "Tavrel/library/RecordDate.h"

#include <QDateTime>
#include <QLocale>

#include <cmath>

namespace {

// Whole milliseconds since 1970 and the fraction below them, so that adding
// days keeps the sub-millisecond part of the instant.
struct Split {
    qint64 msecs;
    double rest;
};

Split split(double instant)
{
    // floor() keeps the rest from being negative before 1970 too: half a millisecond before it
    // becomes -1 ms and a rest of about 0.0005 s.
    const double ms = std::floor(RecordDate::toUnixSeconds(instant) * 1000.0);
    return {qint64(ms), instant - RecordDate::fromUnixSeconds(ms / 1000.0)};
}

double fromMsecs(qint64 msecs)
{
    return RecordDate::fromUnixSeconds(double(msecs) / 1000.0);
}

// Dates far outside what a usage record can hold: QDateTime's range is wider
// than a double's exact milliseconds, and nothing counts there.
bool inRange(double instant)
{
    return std::isfinite(instant) && std::fabs(instant) < 1e14;
}

} // namespace

UsageCalendar::UsageCalendar() : UsageCalendar(QTimeZone::systemTimeZone(), QLocale::system().firstDayOfWeek()) {}

// An invalid zone becomes UTC, so that conversions still have a zone to work in.
UsageCalendar::UsageCalendar(QTimeZone zone, Qt::DayOfWeek firstWeekday)
    : m_zone(zone.isValid() ? std::move(zone) : QTimeZone::utc()), m_firstWeekday(firstWeekday)
{}

QDate UsageCalendar::dateOf(double instant) const
{
    if (!inRange(instant))
        return {};
    return QDateTime::fromMSecsSinceEpoch(split(instant).msecs, m_zone).date();
}

double UsageCalendar::startOfDate(QDate date) const
{
    // The first moment that exists on the date, which is not 00:00 where the clocks skip midnight.
    return fromMsecs(date.startOfDay(m_zone).toMSecsSinceEpoch());
}

double UsageCalendar::startOfDay(double instant) const
{
    const QDate date = dateOf(instant);
    return date.isValid() ? startOfDate(date) : instant;
}

std::optional<double> UsageCalendar::addingDays(double instant, qint64 days) const
{
    if (!inRange(instant))
        return std::nullopt;
    const Split parts = split(instant);
    const QDateTime moved = QDateTime::fromMSecsSinceEpoch(parts.msecs, m_zone).addDays(days);
    if (!moved.isValid())
        return std::nullopt;
    const double result = fromMsecs(moved.toMSecsSinceEpoch()) + parts.rest;
    // Checked again, since the added days can carry a valid instant out of range.
    return inRange(result) ? std::optional<double>(result) : std::nullopt;
}

std::optional<double> UsageCalendar::startOf(Unit unit, double instant) const
{
    const QDate date = dateOf(instant);
    if (!date.isValid())
        return std::nullopt;
    switch (unit) {
    case Unit::day:
        return startOfDate(date);
    case Unit::week:
        // Steps back to the week's first day; adding 7 keeps the remainder from being negative.
        // For a Wednesday (3) and weeks from Sunday (7), (3 - 7 + 7) % 7 goes back 3 days.
        return startOfDate(date.addDays(-((date.dayOfWeek() - int(m_firstWeekday) + 7) % 7)));
    case Unit::month:
        return startOfDate(QDate(date.year(), date.month(), 1));
    }
    return std::nullopt;
}

bool UsageCalendar::isSameDay(double a, double b) const
{
    const QDate first = dateOf(a);
    // Two invalid dates compare equal, so one has to be tested for validity.
    return first.isValid() && first == dateOf(b);
}
