/*
 * Checks how usage calls are counted into a dashboard of days, models and totals, and how that
 * dashboard is brought up to date without counting again. The counting tests build events in
 * memory and pass them to UsageDashboard::make with a period length, a provider, a clock reading
 * and a calendar. The clock is thus an argument, and results depend neither on the day the tests
 * run nor on the machine's time zone. The tests of extend take a new make over the same events as
 * their reference, so a change to make alone or to extend alone shows up as a difference between
 * the two.
 */
#include "Tavrel/usage/UsageDashboard.h"

#include <QTest>

#include <algorithm>
#include <limits>

namespace {

using Counts = std::optional<qint64>;
// Largest value a token count can hold; the overflow cases build their inputs just under it.
constexpr qint64 max = std::numeric_limits<qint64>::max();

// Day bounds fall on UTC midnights, whatever zone the machine is set to.
const UsageCalendar utc(QTimeZone::utc(), Qt::Monday);

// Turns a wall-clock time in a zone into an instant in seconds, the unit of event dates, so the
// tests can shift an instant by 86400 for a day in UTC.
double at(QDate date, QTime time, const QTimeZone &zone = QTimeZone::utc())
{
    return RecordDate::fromDateTime(QDateTime(date, time, zone));
}

// Tuesday 10 March 2026, 15:00 UTC.
const double now = at(QDate(2026, 3, 10), QTime(15, 0));

const QString gpt = QStringLiteral("gpt");
const QString gpt5 = QStringLiteral("gpt-5");

// Builds one event, by default a successful call that reported neither token counts nor a
// duration. A missing count is nullopt, which the dashboard keeps apart from a reported zero. The
// new identifier on each call keeps two events with equal fields distinct, and lets lists be
// compared after sorting by id.
UsageEvent call(double date, QString engine = gpt, QString model = gpt5, Counts input = std::nullopt,
                Counts output = std::nullopt, std::optional<double> seconds = std::nullopt, bool successful = true)
{
    return UsageEvent(std::move(engine), std::move(model), input, output, std::nullopt, seconds, successful,
                      QUuid::createUuid(), date);
}

} // namespace

// Lets lists of events be columns of the test tables, which store their cells as meta types. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(UsageEvent)

class UsageDashboardTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QTest calls a slot ending in _data first, then runs the slot of the same name once for each
    // row it added.
    void periodEdges_data();
    void periodEdges();
    void periodLength_data();
    void periodLength();
    void providerFilter_data();
    void providerFilter();
    void cleansCounts();
    void median_data();
    void median();
    void modelOrderAndCollision();
    void weekAcrossSummerTime();
    void ninetyDaysByMonth();
    void sumsNearTheMaximum();
    void groupingRawValues();
    void extendCountsAsANewMake_data();
    void extendCountsAsANewMake();
    void extendKeepsModelTotals_data();
    void extendKeepsModelTotals();
};

// Both ends of the period are inclusive: a call at its first midnight counts, and so does one at
// the clock's reading. The previous period ends just before the current one starts, so a call a
// millisecond before 4 March belongs to the previous seven days and to no other.
void UsageDashboardTest::periodEdges_data()
{
    QTest::addColumn<double>("date");
    QTest::addColumn<qint64>("calls");
    QTest::addColumn<qint64>("previous");

    // Seven days: 4 March 00:00 to now; the previous period starts 25 February.
    const double periodStart = at(QDate(2026, 3, 4), QTime(0, 0));
    const double previousStart = at(QDate(2026, 2, 25), QTime(0, 0));
    QTest::newRow("at the period start") << periodStart << qint64(1) << qint64(0);
    QTest::newRow("at now") << now << qint64(1) << qint64(0);
    QTest::newRow("one second after now") << now + 1 << qint64(0) << qint64(0);
    QTest::newRow("just before the period start") << periodStart - 0.001 << qint64(0) << qint64(1);
    QTest::newRow("at the previous start") << previousStart << qint64(0) << qint64(1);
    QTest::newRow("before the previous start") << previousStart - 1 << qint64(0) << qint64(0);
}

// Counts a single event, so the expected numbers are 0 or 1. The day buckets must add up to the
// same number of calls as the total, which catches an event that is counted but lands in no day,
// or the reverse.
void UsageDashboardTest::periodEdges()
{
    QFETCH(double, date);
    QFETCH(qint64, calls);
    QFETCH(qint64, previous);
    const UsageDashboard dashboard =
        UsageDashboard::make({call(date, gpt, gpt5, 3, 4)}, 7, QStringLiteral("all"), now, utc);
    QCOMPARE(dashboard.calls(), calls);
    QCOMPARE(dashboard.previousCalls, previous);
    qint64 bucketCalls = 0;
    for (const ActivityBucket &day : dashboard.days)
        bucketCalls += day.calls;
    QCOMPARE(bucketCalls, calls);
    // The one event carries 3 and 4 tokens, so 7 when it counts. Outside the period the answer is
    // no value, not zero.
    QCOMPARE(dashboard.tokens(), calls ? Counts(7) : Counts());
}

// The requested length is held between 1 and 366 days: 0 and -3 both give one day, and 400 gives
// 366.
void UsageDashboardTest::periodLength_data()
{
    QTest::addColumn<qint64>("requested");
    QTest::addColumn<int>("length");

    QTest::newRow("zero days") << qint64(0) << 1;
    QTest::newRow("negative") << qint64(-3) << 1;
    QTest::newRow("a week") << qint64(7) << 7;
    QTest::newRow("a leap year") << qint64(366) << 366;
    QTest::newRow("400 days") << qint64(400) << 366;
}

// A dashboard of no events still has a bucket for every day of the period, ending with today. For
// a length of 7 the first day is 10 March plus (1 - 7) days, that is 4 March.
void UsageDashboardTest::periodLength()
{
    QFETCH(qint64, requested);
    QFETCH(int, length);
    const UsageDashboard dashboard = UsageDashboard::make({}, requested, QStringLiteral("all"), now, utc);
    QCOMPARE(dashboard.days.size(), length);
    QCOMPARE(dashboard.days.last().date, at(QDate(2026, 3, 10), QTime(0, 0)));
    QCOMPARE(dashboard.days.first().date, at(QDate(2026, 3, 10).addDays(1 - length), QTime(0, 0)));
    for (const ActivityBucket &day : dashboard.days) {
        QCOMPARE(day.calls, 0);
        // A day without calls has no token count at all rather than a count of zero.
        QCOMPARE(day.tokens(), Counts());
    }
    QCOMPARE(dashboard.median(), std::optional<double>());
}

// Only the exact text "all" stands for every engine. "All" is matched as an engine name, here that
// of one event, and "Claude" does not match "claude".
void UsageDashboardTest::providerFilter_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<qint64>("calls");
    QTest::addColumn<qint64>("previous");
    QTest::addColumn<int>("models");

    QTest::newRow("all") << "all" << qint64(3) << qint64(2) << 2;
    QTest::newRow("claude") << "claude" << qint64(2) << qint64(1) << 1;
    QTest::newRow("All with a capital") << "All" << qint64(1) << qint64(0) << 1;
    QTest::newRow("Claude with a capital") << "Claude" << qint64(0) << qint64(0) << 0;
}

void UsageDashboardTest::providerFilter()
{
    QFETCH(QString, provider);
    QFETCH(qint64, calls);
    QFETCH(qint64, previous);
    QFETCH(int, models);
    // Ten days back is 28 February, inside the previous seven days (25 February to 3 March), so
    // these events raise previousCalls but add no model to the list. That is why "all" shows two
    // models and not three.
    const double earlier = now - 10 * 86400.0;
    const QList<UsageEvent> events{call(now - 60, QStringLiteral("claude"), QStringLiteral("opus")),
                                   call(now - 120, QStringLiteral("claude"), QStringLiteral("opus")),
                                   call(now - 180, QStringLiteral("All"), QStringLiteral("x")),
                                   call(earlier, QStringLiteral("claude"), QStringLiteral("opus")),
                                   call(earlier, QStringLiteral("gpt"), QStringLiteral("gpt-5"))};
    const UsageDashboard dashboard = UsageDashboard::make(events, 7, provider, now, utc);
    QCOMPARE(dashboard.calls(), calls);
    QCOMPARE(dashboard.previousCalls, previous);
    QCOMPARE(dashboard.models.size(), models);
    // The counted events lie within three minutes of the clock, so today's bucket must hold all of
    // them.
    QCOMPARE(dashboard.days.last().calls, calls);
}

// Negative counts and durations are treated as not reported, without losing the call or its other
// count.
void UsageDashboardTest::cleansCounts()
{
    const double today = at(QDate(2026, 3, 10), QTime(9, 0));
    const double yesterday = at(QDate(2026, 3, 9), QTime(9, 0));
    const QList<UsageEvent> events{call(today, gpt, gpt5, -5, 10, -1.0),
                                   call(yesterday, gpt, gpt5, std::nullopt, std::nullopt, 2.0, false)};
    const UsageDashboard dashboard = UsageDashboard::make(events, 7, QStringLiteral("all"), now, utc);

    // The cleaning reaches the events the dashboard keeps, not just its sums.
    QCOMPARE(dashboard.events.first().input, Counts());
    QCOMPARE(dashboard.events.first().seconds, std::optional<double>());
    // Today's call still counts as reported because its output of 10 is valid, but not as complete
    // because its input was dropped. Yesterday's call is neither, having no counts.
    QCOMPARE(dashboard.reported(), 1);
    QCOMPARE(dashboard.complete(), 0);
    QCOMPARE(dashboard.input(), 0);
    QCOMPARE(dashboard.output(), 10);
    QCOMPARE(dashboard.tokens(), Counts(10));
    QCOMPARE(dashboard.failures(), 1);

    const ActivityBucket &todayBucket = dashboard.days.last();
    QCOMPARE(todayBucket, ActivityBucket(at(QDate(2026, 3, 10), QTime(0, 0)), 1, 0, 10, 1, 0, 1));
    // A day whose calls reported nothing has calls but no tokens.
    const ActivityBucket &yesterdayBucket = dashboard.days.at(dashboard.days.size() - 2);
    QCOMPARE(yesterdayBucket.calls, 1);
    QCOMPARE(yesterdayBucket.tokens(), Counts());

    // With only the silent call left, the total and the model's tokens must both be missing. A sum
    // started at zero and returned as it stands would wrongly show 0 here.
    const UsageDashboard silent = UsageDashboard::make({events.last()}, 7, QStringLiteral("all"), now, utc);
    QCOMPARE(silent.tokens(), Counts());
    QCOMPARE(silent.models.first().tokens, Counts());
}

// An even number of durations gives the mean of the middle two: 1, 2, 3, 4 gives 2.5. In the third
// row only 3 and 1 remain once the negative, infinite and NaN values and the failed calls are left
// out, giving 2. NaN has to go before any sort, since it has no place in an ordering.
void UsageDashboardTest::median_data()
{
    QTest::addColumn<QList<double>>("successful");
    QTest::addColumn<QList<double>>("failed");
    QTest::addColumn<std::optional<double>>("median");
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    QTest::newRow("odd count") << QList<double>{3, 1, 2} << QList<double>{} << std::optional<double>(2);
    QTest::newRow("even count") << QList<double>{4, 1, 3, 2} << QList<double>{} << std::optional<double>(2.5);
    QTest::newRow("failures and bad durations ignored")
        << QList<double>{3, -1, inf, nan, 1} << QList<double>{100, 200} << std::optional<double>(2);
    QTest::newRow("only failures") << QList<double>{} << QList<double>{5} << std::optional<double>();
}

void UsageDashboardTest::median()
{
    QFETCH(QList<double>, successful);
    QFETCH(QList<double>, failed);
    QFETCH(std::optional<double>, median);
    QList<UsageEvent> events;
    for (double seconds : successful)
        events.append(call(now - 60, gpt, gpt5, std::nullopt, std::nullopt, seconds));
    for (double seconds : failed)
        events.append(call(now - 60, gpt, gpt5, std::nullopt, std::nullopt, seconds, false));
    // Were a missing duration taken as 0, the odd row would become 0, 1, 2, 3 and its median 1.5
    // instead of 2.
    events.append(call(now - 60)); // no duration at all
    QCOMPARE(UsageDashboard::make(events, 1, QStringLiteral("all"), now, utc).median(), median);
}

// Models are told apart by the identifier "engine|model", not by the pair of names. "a|b" with "c"
// and "a" with "b|c" both read "a|b|c", so their two calls share one total.
void UsageDashboardTest::modelOrderAndCollision()
{
    const QList<UsageEvent> events{call(now - 50, QStringLiteral("gpt"), QStringLiteral("x"), 1, 1),
                                   call(now - 40, QStringLiteral("claude"), QStringLiteral("x")),
                                   call(now - 30, QStringLiteral("a|b"), QStringLiteral("c"), 2, std::nullopt),
                                   call(now - 20, QStringLiteral("a"), QStringLiteral("b|c"), std::nullopt, 3),
                                   call(now - 10, QStringLiteral("Z"), QStringLiteral("x"))};
    const UsageDashboard dashboard = UsageDashboard::make(events, 1, QStringLiteral("all"), now, utc);
    QStringList order;
    for (const UsageModelTotal &total : dashboard.models)
        order << total.id();
    // Most calls first; equal calls by identifier, capitals before small letters.
    QCOMPARE(order, (QStringList{"a|b|c", "Z|x", "claude|x", "gpt|x"}));
    const UsageModelTotal &shared = dashboard.models.first();
    // The shared total takes its names from the first of the two events in the list.
    QCOMPARE(shared.engine, QStringLiteral("a|b"));
    QCOMPARE(shared.model, QStringLiteral("c"));
    QCOMPARE(shared.calls, 2);
    // One call reported only an input of 2, the other only an output of 3; the total adds what is
    // known and gives 5.
    QCOMPARE(shared.tokens, Counts(5));
    QCOMPARE(dashboard.models.last().tokens, Counts(2));
    QCOMPARE(dashboard.models.at(1).tokens, Counts());
}

// Days are calendar days, not spans of 86400 seconds. 29 March lasts 23 hours in Paris, so adding
// 86400 seconds to its midnight would give 01:00 on 30 March and put the call made at 00:00 that
// day on the wrong side.
void UsageDashboardTest::weekAcrossSummerTime()
{
    // Summer time begins in Paris on Sunday 29 March 2026 at 02:00.
    const QTimeZone paris("Europe/Paris");
    QVERIFY(paris.isValid());
    const UsageCalendar calendar(paris, Qt::Monday);
    const double parisNow = at(QDate(2026, 4, 1), QTime(12, 0), paris);
    const QList<UsageEvent> events{call(at(QDate(2026, 3, 29), QTime(1, 30), paris), gpt, gpt5, 1, 1),
                                   call(at(QDate(2026, 3, 29), QTime(23, 30), paris), gpt, gpt5, 2, 2),
                                   call(at(QDate(2026, 3, 30), QTime(0, 0), paris), gpt, gpt5, 4, 4),
                                   call(at(QDate(2026, 3, 22), QTime(23, 59), paris), gpt, gpt5, 8, 8)};
    const UsageDashboard dashboard = UsageDashboard::make(events, 14, QStringLiteral("all"), parisNow, calendar);

    QCOMPARE(dashboard.days.size(), 14);
    // Fourteen days ending on 1 April begin on 19 March, and each bucket must start at local
    // midnight on both sides of the change.
    for (qsizetype i = 0; i < dashboard.days.size(); ++i)
        QCOMPARE(dashboard.days.at(i).date, at(QDate(2026, 3, 19).addDays(i), QTime(0, 0), paris));
    // Finds the bucket that starts at local midnight of a date. The date must lie within the
    // fourteen days, as the result is read without testing for a miss.
    const auto dayOf = [&](QDate date) {
        return *std::find_if(dashboard.days.begin(), dashboard.days.end(),
                             [&](const ActivityBucket &bucket) { return bucket.date == at(date, QTime(0, 0), paris); });
    };
    // The short day holds both of its events.
    QCOMPARE(dayOf(QDate(2026, 3, 29)).calls, 2);
    QCOMPARE(dayOf(QDate(2026, 3, 29)).tokens(), Counts(6));
    QCOMPARE(dayOf(QDate(2026, 3, 30)).calls, 1);

    // The period starts on Thursday 19 March, but its first week is dated by its Monday, 16 March.
    // It holds the call of Sunday 22 March at 23:59, one minute before the next week opens.
    const QList<ActivityBucket> weeks = dashboard.buckets(UsageGrouping::week, calendar);
    QCOMPARE(weeks.size(), 3);
    QCOMPARE(weeks.at(0).date, at(QDate(2026, 3, 16), QTime(0, 0), paris)); // before the period start
    QCOMPARE(weeks.at(1).date, at(QDate(2026, 3, 23), QTime(0, 0), paris));
    QCOMPARE(weeks.at(2).date, at(QDate(2026, 3, 30), QTime(0, 0), paris));
    QCOMPARE(weeks.at(0).calls, 1);
    QCOMPARE(weeks.at(1).calls, 2);
    QCOMPARE(weeks.at(1).tokens(), Counts(6));
    QCOMPARE(weeks.at(2).calls, 1);
    QCOMPARE(dashboard.buckets(UsageGrouping::day, calendar), dashboard.days);

    // With Sunday first, the short day opens a week of its own.
    const UsageCalendar sundayFirst(paris, Qt::Sunday);
    // The first weekday is taken from the calendar passed to buckets, not the one given to make,
    // so the same days can be grouped again. The last week now begins on 29 March and gathers that
    // day's two calls and the one of 30 March.
    const QList<ActivityBucket> sundayWeeks = dashboard.buckets(UsageGrouping::week, sundayFirst);
    QCOMPARE(sundayWeeks.last().date, at(QDate(2026, 3, 29), QTime(0, 0), paris));
    QCOMPARE(sundayWeeks.last().calls, 3);
}

// Ninety days ending on 15 May begin on 15 February, so they touch four months. The clock reads
// 20:00 in New York, which is already 16 May in UTC: days taken in UTC would shift the whole
// period by one.
void UsageDashboardTest::ninetyDaysByMonth()
{
    const QTimeZone newYork("America/New_York");
    QVERIFY(newYork.isValid());
    const UsageCalendar calendar(newYork, Qt::Sunday);
    const double newYorkNow = at(QDate(2026, 5, 15), QTime(20, 0), newYork);
    const QList<UsageEvent> events{call(at(QDate(2026, 2, 15), QTime(0, 0), newYork)),
                                   call(at(QDate(2026, 3, 31), QTime(23, 59), newYork)),
                                   call(at(QDate(2026, 4, 1), QTime(0, 0), newYork))};
    const UsageDashboard dashboard = UsageDashboard::make(events, 90, QStringLiteral("all"), newYorkNow, calendar);
    QCOMPARE(dashboard.days.first().date, at(QDate(2026, 2, 15), QTime(0, 0), newYork));
    const QList<ActivityBucket> months = dashboard.buckets(UsageGrouping::month, calendar);
    QCOMPARE(months.size(), 4);
    // A month is dated by its first day even when the period starts in the middle of it.
    QCOMPARE(months.at(0).date, at(QDate(2026, 2, 1), QTime(0, 0), newYork));
    QCOMPARE(months.at(1).date, at(QDate(2026, 3, 1), QTime(0, 0), newYork));
    QCOMPARE(months.at(2).date, at(QDate(2026, 4, 1), QTime(0, 0), newYork));
    QCOMPARE(months.at(3).date, at(QDate(2026, 5, 1), QTime(0, 0), newYork));
    QCOMPARE(months.at(0).calls, 1);
    QCOMPARE(months.at(1).calls, 1);
    QCOMPARE(months.at(2).calls, 1);
    // A month without calls keeps its bucket, so the series has no gap.
    QCOMPARE(months.at(3).calls, 0);
}

// A single sum that would overflow stops at the maximum: max - 1 plus 5 gives max. Input and
// output together would then be max + 1, which no qint64 holds, so the combined count is missing
// rather than wrapped or capped. The total, the day and the model must agree on this.
void UsageDashboardTest::sumsNearTheMaximum()
{
    const QList<UsageEvent> events{call(now - 30, gpt, gpt5, max - 1, 0), call(now - 20, gpt, gpt5, 5, 1)};
    const UsageDashboard dashboard = UsageDashboard::make(events, 1, QStringLiteral("all"), now, utc);
    QCOMPARE(dashboard.input(), max);
    QCOMPARE(dashboard.output(), 1);
    QCOMPARE(dashboard.tokens(), Counts());
    QCOMPARE(dashboard.days.last().input, max);
    QCOMPARE(dashboard.days.last().tokens(), Counts());
    QCOMPARE(dashboard.models.first().tokens, Counts());

    // One below the edge stays exact.
    const UsageDashboard below =
        UsageDashboard::make({call(now - 30, gpt, gpt5, max - 2, 1)}, 1, QStringLiteral("all"), now, utc);
    QCOMPARE(below.tokens(), Counts(max - 1));
    QCOMPARE(below.models.first().tokens, Counts(max - 1));
    QCOMPARE(below.days.last().tokens(), Counts(max - 1));
}

// Raw values match by exact case, and unknown or empty text gives no grouping. The order of
// allCases is checked along with the names.
void UsageDashboardTest::groupingRawValues()
{
    QCOMPARE(UsageGroupings::fromRawValue(u"week"), std::optional<UsageGrouping>(UsageGrouping::week));
    QCOMPARE(UsageGroupings::fromRawValue(u"Week"), std::optional<UsageGrouping>());
    QCOMPARE(UsageGroupings::fromRawValue(u""), std::optional<UsageGrouping>());
    QStringList all;
    for (UsageGrouping grouping : UsageGroupings::allCases)
        all << UsageGroupings::rawValue(grouping);
    QCOMPARE(all, (QStringList{"day", "week", "month"}));
}

// The last column is what extend must return: true when it could add the calls to the existing
// count, false when the clock has reached another day. Several rows date a call after the later
// clock reading; such a call must wait without being counted.
void UsageDashboardTest::extendCountsAsANewMake_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QList<UsageEvent>>("added");
    QTest::addColumn<double>("later");
    QTest::addColumn<bool>("extended");

    const QString claude = QStringLiteral("claude");
    QTest::newRow("a call now") << "all" << QList<UsageEvent>{call(now + 30, gpt, gpt5, 4, 5, 2.0)} << now + 30 << true;
    QTest::newRow("a failure and a call of a new model")
        << "all"
        << QList<UsageEvent>{call(now + 10, gpt, gpt5, std::nullopt, 7, 1.0, false),
                             call(now + 20, claude, QStringLiteral("opus"), -3, 2, -1.0)}
        << now + 20 << true;
    QTest::newRow("another engine than the one shown")
        << "claude" << QList<UsageEvent>{call(now + 10, gpt, gpt5, 1, 1), call(now + 20, claude, claude, 2, 2)}
        << now + 20 << true;
    // Eight days back is 2 March, in the previous period, so previousCalls rises by one; thirty
    // days back is before both periods and changes nothing.
    QTest::newRow("a late call of the previous period and one too old")
        << "all" << QList<UsageEvent>{call(now - 86400 * 8), call(now - 86400 * 30)} << now + 5 << true;
    QTest::newRow("a call after the clock's reading")
        << "all" << QList<UsageEvent>{call(now + 3600, gpt, gpt5, 1, 1)} << now + 60 << true;
    QTest::newRow("calls after the clock's reading, one of another engine")
        << "claude"
        << QList<UsageEvent>{call(now + 1800, QStringLiteral("claude"), claude, 3, 4, 2.0), call(now + 600),
                             call(now + 30, QStringLiteral("claude"), claude, 1, 1, 1.0)}
        << now + 60 << true;
    // The period has moved on: only a new count is right.
    QTest::newRow("the next day") << "all" << QList<UsageEvent>{call(now + 86400, gpt, gpt5, 1, 1)} << now + 86400
                                  << false;
}

void UsageDashboardTest::extendCountsAsANewMake()
{
    QFETCH(QString, provider);
    QFETCH(QList<UsageEvent>, added);
    QFETCH(double, later);
    QFETCH(bool, extended);
    // Not in date order, with one call nine days old in the previous period, so the starting
    // dashboard already holds both a current and a previous count.
    const QList<UsageEvent> earlier{
        call(now - 86400 * 6, gpt, gpt5, 10, 20, 3.0),
        call(now - 86400 * 2, QStringLiteral("claude"), QStringLiteral("claude"), 1, 2, 1.0),
        call(now - 86400 * 9, gpt, gpt5, 1, 1), call(now - 60, gpt, gpt5, 2, 3, 5.0)};
    UsageDashboard dashboard = UsageDashboard::make(earlier, 7, provider, now, utc);
    QCOMPARE(dashboard.extend(added, later, utc), extended);
    const UsageDashboard fresh = UsageDashboard::make(earlier + added, 7, provider, later, utc);
    // A refused extend must leave the dashboard as it was, so that the caller can still show it
    // until a new make replaces it.
    if (!extended) {
        QCOMPARE(dashboard.calls(), UsageDashboard::make(earlier, 7, provider, now, utc).calls());
        return;
    }
    QCOMPARE(dashboard.events, fresh.events);
    QCOMPARE(dashboard.days, fresh.days);
    QCOMPARE(dashboard.models, fresh.models);
    QCOMPARE(dashboard.previousCalls, fresh.previousCalls);
    QCOMPARE(dashboard.tokens(), fresh.tokens());
    QCOMPARE(dashboard.median(), fresh.median());
    // An event counted once is not counted again: the next call extends the
    // same way, an event dated after the clock included.
    const QList<UsageEvent> next{call(later + 1, gpt, gpt5, 1, 1)};
    // For a row whose call is dated an hour ahead, that call is still waiting here. Extending
    // again must neither drop it nor count it early.
    QVERIFY(dashboard.extend(next, later + 1, utc));
    const UsageDashboard both = UsageDashboard::make(earlier + added + next, 7, provider, later + 1, utc);
    QCOMPARE(dashboard.days, both.days);
    QCOMPARE(dashboard.events, both.events);
    // Once the clock passed every event, those dated after it count too.
    double passed = later + 1;
    for (const UsageEvent &event : added)
        passed = std::max(passed, event.date);
    // An extend with no new events still has work to do: it moves the clock and takes in the
    // waiting calls whose time has come. In these rows the clock stays on 10 March, so it has to
    // succeed.
    QVERIFY(dashboard.extend({}, passed, utc));
    const UsageDashboard all = UsageDashboard::make(earlier + added + next, 7, provider, passed, utc);
    QCOMPARE(dashboard.days, all.days);
    QCOMPARE(dashboard.models, all.models);
    QCOMPARE(dashboard.previousCalls, all.previousCalls);
    QCOMPARE(dashboard.tokens(), all.tokens());
    QCOMPARE(dashboard.median(), all.median());
    // Waiting calls join the dashboard's events when the clock reaches them, perhaps after calls
    // that were appended later. The two lists must hold the same events, but their order may
    // differ from that of a new make.
    const auto byId = [](QList<UsageEvent> events) {
        std::sort(events.begin(), events.end(), [](const UsageEvent &a, const UsageEvent &b) { return a.id < b.id; });
        return events;
    };
    QCOMPARE(byId(dashboard.events), byId(all.events));
}

void UsageDashboardTest::extendKeepsModelTotals_data()
{
    QTest::addColumn<QList<UsageEvent>>("earlier");
    QTest::addColumn<QList<UsageEvent>>("appended");

    const QString claude = QStringLiteral("claude");
    const QString opus = QStringLiteral("opus");
    // The first appended call brings both models to two calls, and the tie puts "claude|opus"
    // before "gpt|gpt-5". After the last two they stand at three each, in the same order.
    QTest::newRow("a model overtakes another, equal calls between")
        << QList<UsageEvent>{call(now - 300, gpt, gpt5, 1, 1), call(now - 200, gpt, gpt5, 2, 2),
                             call(now - 100, claude, opus, 5, 5)}
        << QList<UsageEvent>{call(now + 1, claude, opus, 1, 1), call(now + 2, claude, opus, std::nullopt, 3),
                             call(now + 3, gpt, gpt5)};
    // The second call pushes the model's tokens past the maximum, so its total goes missing. Later
    // calls, small or without counts, must not bring a number back.
    QTest::newRow("a sum leaves the range and stays out of it")
        << QList<UsageEvent>{call(now - 100, gpt, gpt5, max - 1, 0)}
        << QList<UsageEvent>{call(now + 1, gpt, gpt5, 5, 1), call(now + 2, gpt, gpt5, 1, 1),
                             call(now + 3, gpt, gpt5, std::nullopt, std::nullopt)};
    // Negative counts leave the model without a total through the first step. Only the last two
    // calls report something valid, 6 and 4, for a total of 10.
    QTest::newRow("a model reports its first count, negative counts cleaned")
        << QList<UsageEvent>{call(now - 100, claude, opus), call(now - 50, claude, opus, -4, std::nullopt)}
        << QList<UsageEvent>{call(now + 1, claude, opus, -2, -2), call(now + 2, claude, opus, std::nullopt, 6),
                             call(now + 3, claude, opus, 4, std::nullopt)};
    // "Z" and "z" are separate engines, while the first two calls share "a|b|c". In the end "Z|x"
    // and "a|b|c" have two calls each, and the capital puts "Z|x" first although it appeared
    // later.
    QTest::newRow("names that read alike, new models, none before")
        << QList<UsageEvent>{}
        << QList<UsageEvent>{call(now + 1, QStringLiteral("a|b"), QStringLiteral("c"), 2, std::nullopt),
                             call(now + 2, QStringLiteral("a"), QStringLiteral("b|c"), std::nullopt, 3),
                             call(now + 3, QStringLiteral("Z"), QStringLiteral("x")),
                             call(now + 4, QStringLiteral("z"), QStringLiteral("x"), 1, 1),
                             call(now + 5, QStringLiteral("Z"), QStringLiteral("x"), 0, 0)};
    QTest::newRow("calls of the previous period and after the clock")
        << QList<UsageEvent>{call(now - 100, gpt, gpt5, 1, 1)}
        << QList<UsageEvent>{call(now - 86400 * 8, claude, opus, 9, 9), call(now + 3600, claude, opus, 2, 2),
                             call(now + 4, gpt, gpt5, 3, 3)};
}

// Extends one dashboard step after step and compares it with a new make after every step, so an
// error carried from one extend into the next is caught where it first appears.
void UsageDashboardTest::extendKeepsModelTotals()
{
    QFETCH(QList<UsageEvent>, earlier);
    QFETCH(QList<UsageEvent>, appended);
    UsageDashboard dashboard = UsageDashboard::make(earlier, 7, QStringLiteral("all"), now, utc);
    QList<UsageEvent> all = earlier;
    double clock = now;
    // One call at a time, as the journal tells them, the last two at once.
    for (qsizetype i = 0; i < appended.size();) {
        // Three appended calls are sent as one and then two; five as one, one, one and two. Both
        // the single call and the group are thus covered.
        const qsizetype n = i + 2 == appended.size() ? 2 : 1;
        const QList<UsageEvent> added = appended.mid(i, n);
        i += n;
        all += added;
        for (const UsageEvent &event : added) {
            // The clock follows the calls but not one dated an hour ahead, which has to stay
            // waiting. Taking the maximum keeps a late call of the previous period from turning
            // the clock back.
            if (event.date < now + 60)
                clock = std::max(clock, event.date);
        }
        QVERIFY(dashboard.extend(added, clock, utc));
        const UsageDashboard fresh = UsageDashboard::make(all, 7, QStringLiteral("all"), clock, utc);
        QCOMPARE(dashboard.models, fresh.models);
        QCOMPARE(dashboard.days, fresh.days);
        QCOMPARE(dashboard.tokens(), fresh.tokens());
    }
    // Those dated after the clock count once it passes them.
    double passed = clock;
    for (const UsageEvent &event : all)
        passed = std::max(passed, event.date);
    QVERIFY(dashboard.extend({}, passed, utc));
    QCOMPARE(dashboard.models, UsageDashboard::make(all, 7, QStringLiteral("all"), passed, utc).models);
}

// The dashboard is plain counting, so the tests run with a core application and need no display.
QTEST_GUILESS_MAIN(UsageDashboardTest)
#include "UsageDashboardTest.moc"
