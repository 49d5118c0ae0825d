#pragma once

#include <QTimeZone>

#include <optional>

// The calendar the statistics count in: a time zone and the weekday weeks
// begin on. Instants are seconds since 2001-01-01 UTC, like the records, so
// results read back exactly; a start of day, week or month is a whole
// millisecond and loses nothing either.
class UsageCalendar {
public:
    enum class Unit { day, week, month };

    // The user's current calendar: the system's time zone and the first
    // weekday of the system locale.
    UsageCalendar();
    UsageCalendar(QTimeZone zone, Qt::DayOfWeek firstWeekday);

    const QTimeZone &timeZone() const { return m_zone; }
    Qt::DayOfWeek firstWeekday() const { return m_firstWeekday; }

    double startOfDay(double instant) const;
    // The same time of day `days` calendar days later (earlier when
    // negative); a time that does not exist on that day moves forward as the
    // zone's rules say. Nothing outside the dates the calendar can hold.
    std::optional<double> addingDays(double instant, qint64 days) const;
    // The start of the day, week or month that holds `instant`.
    std::optional<double> startOf(Unit unit, double instant) const;
    bool isSameDay(double a, double b) const;

    // The calendar date of an instant and the first moment of a date.
    QDate dateOf(double instant) const;
    double startOfDate(QDate date) const;

private:
    QTimeZone m_zone;
    Qt::DayOfWeek m_firstWeekday;
};
