/*
 * Checks how usage events are added up into days and into larger buckets. The calendar is fixed to
 * Paris and each test passes its own `now`, so neither the zone nor the clock of the machine
 * matters. Events come from usageAt(), and most results are compared as one line made by text(),
 * which shows the start, input, output and request count of each bucket.
 */
#include "Tavrel/usage/UsageAggregation.h"

#include <QTest>

namespace {

const UsageCalendar paris(QTimeZone("Europe/Paris"), Qt::Monday);

// Date and time are Paris wall-clock time, so summer time is already taken into account in the
// result.
double at(QDate date, QTime time)
{
    return RecordDate::fromDateTime(QDateTime(date, time, paris.timeZone()));
}

// Counts left out are unknown, not zero. Each event gets a new id, so two with the same figures
// remain separate events.
UsageEvent usageAt(double date, std::optional<qint64> input = std::nullopt, std::optional<qint64> output = std::nullopt,
                   bool successful = true)
{
    return UsageEvent(QStringLiteral("gpt"), QStringLiteral("gpt-5"), input, output, std::nullopt, std::nullopt,
                      successful, QUuid::createUuid(), date);
}

QString text(const QList<UsageDay> &days)
{
    QStringList parts;
    // One day reads like "2026-03-10 00:00 10/12/3". The hour is printed so that a bucket not
    // starting at Paris midnight shows up in the comparison.
    for (const UsageDay &day : days)
        parts << QStringLiteral("%1 %2/%3/%4")
                     .arg(RecordDate::toDateTime(day.date)
                              .toTimeZone(paris.timeZone())
                              .toString(QStringLiteral("yyyy-MM-dd hh:mm")))
                     .arg(day.input)
                     .arg(day.output)
                     .arg(day.requests);
    return parts.join(QStringLiteral("; "));
}

} // namespace

class UsageAggregationTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sevenDaysEndWithToday();
    void midnightBelongsToTheDayItStarts();
    void countsAndRequests();
    void monthBucketsAtTheWindowStart();
    void dayBucketsAreTheDays();
    void summerTimeDay();
    void sumsStopAtTheMaximum();
};

void UsageAggregationTest::sevenDaysEndWithToday()
{
    const double now = at(QDate(2026, 3, 10), QTime(15, 0));
    // Days without events are still returned: an empty list gives seven entries, 4 to 10 March,
    // with today included.
    const QList<UsageDay> days = UsageAggregation::days({}, 7, now, paris);
    QCOMPARE(days.size(), 7);
    QCOMPARE(days.first().date, at(QDate(2026, 3, 4), QTime(0, 0)));
    QCOMPARE(days.last().date, at(QDate(2026, 3, 10), QTime(0, 0)));
    // A period of zero days gives nothing, even with an event at `now`.
    QVERIFY(UsageAggregation::days({usageAt(now)}, 0, now, paris).isEmpty());
}

void UsageAggregationTest::midnightBelongsToTheDayItStarts()
{
    const double now = at(QDate(2026, 3, 10), QTime(15, 0));
    // The start of a day is inclusive: an event at exactly 00:00 on the 10th counts for the 10th,
    // not for the 9th.
    const QList<UsageDay> days = UsageAggregation::days({usageAt(at(QDate(2026, 3, 10), QTime(0, 0)))}, 2, now, paris);
    QCOMPARE(text(days), QStringLiteral("2026-03-09 00:00 0/0/0; 2026-03-10 00:00 0/0/1"));
}

void UsageAggregationTest::countsAndRequests()
{
    const double now = at(QDate(2026, 3, 10), QTime(15, 0));
    // Input is 10 and output 5 + 7 = 12. Requests are 3, since the event without counts and the
    // failed one count too. The last two events, two days ahead and thirty days back, fall outside
    // the single day.
    const QList<UsageEvent> events{usageAt(now - 60, 10, 5), usageAt(now - 120),
                                   usageAt(now - 180, std::nullopt, 7, false), usageAt(now + 86400 * 2, 100, 100),
                                   usageAt(now - 86400 * 30, 100, 100)};
    QCOMPARE(text(UsageAggregation::days(events, 1, now, paris)), QStringLiteral("2026-03-10 00:00 10/12/3"));
}

void UsageAggregationTest::monthBucketsAtTheWindowStart()
{
    const double now = at(QDate(2026, 2, 13), QTime(12, 0));
    // Thirty days ending on 13 February begin on 15 January (17 days of January and 13 of
    // February), so the 1000 on 14 January must be left out.
    const QList<UsageEvent> events{usageAt(at(QDate(2026, 1, 14), QTime(12, 0)), 1000),
                                   usageAt(at(QDate(2026, 1, 15), QTime(12, 0)), 1),
                                   usageAt(at(QDate(2026, 2, 1), QTime(0, 0)), 2)};
    // The January bucket is dated the 1st although the window only opens on the 15th; its sum
    // holds just the part inside the window.
    QCOMPARE(text(UsageAggregation::buckets(events, 30, UsageGrouping::month, now, paris)),
             QStringLiteral("2026-01-01 00:00 1/0/1; 2026-02-01 00:00 2/0/1"));
}

void UsageAggregationTest::dayBucketsAreTheDays()
{
    const double now = at(QDate(2026, 3, 10), QTime(15, 0));
    // One event three days back and one today, so the comparison also covers the empty days
    // between and before them.
    const QList<UsageEvent> events{usageAt(now - 86400 * 3, 4, 4), usageAt(now, 1, 1)};
    QCOMPARE(UsageAggregation::buckets(events, 7, UsageGrouping::day, now, paris),
             UsageAggregation::days(events, 7, now, paris));
}

void UsageAggregationTest::summerTimeDay()
{
    // 29 March 2026 has 23 hours in Paris: the next day still starts at midnight.
    const double now = at(QDate(2026, 3, 30), QTime(9, 0));
    // Stepping by a fixed 24 hours from midnight on the 29th would reach 01:00 on the 30th, and
    // this 23:30 event would sit close to a wrong boundary.
    const QList<UsageEvent> events{usageAt(at(QDate(2026, 3, 29), QTime(23, 30)), 1)};
    QCOMPARE(text(UsageAggregation::days(events, 2, now, paris)),
             QStringLiteral("2026-03-29 00:00 1/0/1; 2026-03-30 00:00 0/0/0"));
}

void UsageAggregationTest::sumsStopAtTheMaximum()
{
    const double now = at(QDate(2026, 3, 10), QTime(15, 0));
    const qint64 max = std::numeric_limits<qint64>::max();
    // max + 5 does not fit in a qint64, and signed overflow is undefined in C++. The sum must stay
    // at the maximum, while both events are still counted as requests.
    const QList<UsageDay> days = UsageAggregation::days({usageAt(now - 1, max), usageAt(now - 2, 5)}, 1, now, paris);
    QCOMPARE(days.first().input, max);
    QCOMPARE(days.first().requests, qint64(2));
}

// No widgets are used here, so a core application without a display is enough.
QTEST_GUILESS_MAIN(UsageAggregationTest)
#include "UsageAggregationTest.moc"
