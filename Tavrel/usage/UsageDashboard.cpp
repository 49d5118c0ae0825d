/*
 * Selects a provider's events for a period of days and keeps them with counts per day and per
 * model. make() builds this in one pass; extend() adds later events to it as long as the day is
 * the same. Both clean an event before counting it, and both park events dated after `now` in
 * m_ahead until extend() is called with a later time. Totals such as tokens() and median() are
 * worked out from the kept events at each call.
 */
#include "Tavrel/usage/UsageDashboard.h"

#include "Tavrel/usage/SaturatingCount.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace {

// Impossible values become absent, not zero, so they do not pass for reports or enter the median.
// The event itself stays and still counts as a call.
UsageEvent cleaned(const UsageEvent &event)
{
    UsageEvent result = event;
    if (result.input && *result.input < 0)
        result.input.reset();
    if (result.output && *result.output < 0)
        result.output.reset();
    if (result.seconds && (!std::isfinite(*result.seconds) || *result.seconds < 0))
        result.seconds.reset();
    return result;
}

// A count of 0 is a report, an absent one is not. An event with input 120 and no output adds 120
// to input and 1 to calls, reported and inputReports, and leaves outputReports alone.
void count(ActivityBucket &bucket, const UsageEvent &event)
{
    using SaturatingCount::add;
    bucket.calls = add(bucket.calls, 1);
    bucket.input = add(bucket.input, event.input.value_or(0));
    bucket.output = add(bucket.output, event.output.value_or(0));
    if (event.input || event.output)
        bucket.reported = add(bucket.reported, 1);
    if (event.input)
        bucket.inputReports = add(bucket.inputReports, 1);
    if (event.output)
        bucket.outputReports = add(bucket.outputReports, 1);
}

// The starts of the period's calendar days and of the day after, so that
// each event finds its day by a search instead of a time-zone conversion.
class DayIndex {
public:
    DayIndex(double periodStart, qint64 length, const UsageCalendar &calendar) : m_calendar(calendar)
    {
        const QDate first = calendar.dateOf(periodStart);
        if (!first.isValid())
            return;
        // One more start than days: a 7-day period stores 8, the last of which closes the seventh
        // day. With an invalid first date the list stays empty and each lookup goes to the
        // calendar.
        m_starts.reserve(size_t(length) + 1);
        for (qint64 i = 0; i <= length; ++i)
            m_starts.push_back(calendar.startOfDate(first.addDays(i)));
    }

    double startOfDay(double date) const
    {
        // Answers only between two stored starts. Before the first there is no day to return, and
        // from the last on there is no known end, so the calendar decides.
        const auto after = std::upper_bound(m_starts.begin(), m_starts.end(), date);
        if (after != m_starts.begin() && after != m_starts.end())
            return *(after - 1);
        return m_calendar.startOfDay(date);
    }

private:
    // Held by reference, so the calendar must outlive the index.
    const UsageCalendar &m_calendar;
    std::vector<double> m_starts;
};

} // namespace

// Unlike the day counters, this sum does not stop at the maximum: an overflow is remembered for
// good, and publishModels() then leaves the total out. An absent count changes nothing, so a model
// without reports stays distinct from one that used 0 tokens.
void UsageDashboard::ModelSum::add(std::optional<qint64> count)
{
    if (!count)
        return;
    reported = true;
    const std::optional<qint64> sum = SaturatingCount::checkedAdd(tokens, *count);
    if (sum)
        tokens = *sum;
    else
        overflowed = true;
}

void UsageDashboard::countModel(const UsageEvent &event)
{
    const QString key = event.engine + QLatin1Char('|') + event.model;
    auto found = m_modelIndex.constFind(key);
    if (found == m_modelIndex.constEnd()) {
        // The size before the push is the position the new sum will get: with two sums stored, the
        // key maps to 2. Positions stay right because sums are only appended.
        found = m_modelIndex.insert(key, m_modelSums.size());
        ModelSum sum;
        sum.total.engine = event.engine;
        sum.total.model = event.model;
        m_modelSums.push_back(std::move(sum));
    }
    // Taken after the push, which may move the stored sums.
    ModelSum &sum = m_modelSums[*found];
    sum.total.calls = SaturatingCount::add(sum.total.calls, 1);
    sum.add(event.input);
    sum.add(event.output);
}

// Rebuilds the public list from the running sums, since one more event can change the order or
// make a total absent.
void UsageDashboard::publishModels()
{
    models.clear();
    models.reserve(qsizetype(m_modelSums.size()));
    for (const ModelSum &sum : m_modelSums) {
        models.append(sum.total);
        if (sum.reported && !sum.overflowed)
            models.last().tokens = sum.tokens;
    }
    std::sort(models.begin(), models.end(), [](const UsageModelTotal &a, const UsageModelTotal &b) {
        if (a.calls != b.calls)
            return a.calls > b.calls;
        // Breaks ties by id, so that models with equal calls keep a stable order between rebuilds.
        return a.id() < b.id();
    });
}

// `sorted` is the number of leading events that are in ascending date order; those after it may
// come in any order.
UsageDashboard UsageDashboard::make(const UsageEventList &events, qint64 days, const QString &provider, double now,
                                    const UsageCalendar &calendar, qsizetype sorted)
{
    const qint64 length = std::clamp<qint64>(days, 1, 366);
    const double todayStart = calendar.startOfDay(now);
    // The system calendar always yields these; should it not, the period
    // shrinks to today rather than failing.
    const double periodStart = calendar.addingDays(todayStart, 1 - length).value_or(todayStart);
    // The period before has the same length. For 7 days on 15 March the period starts on 9 March
    // and the previous one on 2 March, ending where the period begins.
    const double previousStart = calendar.addingDays(periodStart, -length).value_or(periodStart);
    const bool everyEngine = provider == QLatin1String("all");

    UsageDashboard dashboard;
    dashboard.m_provider = provider;
    dashboard.m_now = now;
    dashboard.m_todayStart = todayStart;
    dashboard.m_periodStart = periodStart;
    dashboard.m_previousStart = previousStart;
    const DayIndex dayIndex(periodStart, length, calendar);
    std::map<double, ActivityBucket> accumulated;
    // What lies before every bound is neither ahead, nor in either period.
    const double cut = std::min({previousStart, periodStart, now});
    const auto ordered = events.cbegin() + std::clamp<qsizetype>(sorted, 0, events.size());
    // Skips the old events of the sorted part by binary search: if 900 of 1000 sorted events lie
    // before the cut, the loop starts at index 900. The unsorted rest is always read in full, so a
    // too large `sorted` could lose events, a too small one only costs time.
    const auto first =
        std::partition_point(events.cbegin(), ordered, [cut](const UsageEvent &event) { return event.date < cut; });
    for (auto each = first; each != events.cend(); ++each) {
        const UsageEvent &event = *each;
        if (!everyEngine && event.engine != provider)
            continue;
        if (event.date > now) {
            // Kept as it came; extend() cleans it when its time arrives.
            dashboard.m_ahead.append(event);
            continue;
        }
        if (event.date >= previousStart && event.date < periodStart) {
            ++dashboard.previousCalls;
            continue;
        }
        // A NaN date fails every comparison and is dropped here.
        if (!(event.date >= periodStart && event.date <= now))
            continue;
        UsageEvent clean = cleaned(event);
        const double key = dayIndex.startOfDay(clean.date);
        // Creates a bucket dated with the day's start only if the day has none yet.
        auto bucket = accumulated.try_emplace(key, key).first;
        count(bucket->second, clean);
        dashboard.countModel(clean);
        dashboard.events.append(std::move(clean));
    }

    dashboard.days.reserve(length);
    // Walks the whole period, so days without events get an empty bucket and the list runs oldest
    // first.
    for (qint64 i = 0; i < length; ++i) {
        const std::optional<double> date = calendar.addingDays(periodStart, i);
        if (!date)
            continue;
        const auto found = accumulated.find(*date);
        dashboard.days.append(found != accumulated.end() ? found->second : ActivityBucket(*date));
    }
    dashboard.publishModels();
    return dashboard;
}

// Sorts an event by the bounds make() used: the previous period excludes its end, the current one
// includes m_now. An event still ahead is outside.
UsageDashboard::Place UsageDashboard::place(const UsageEvent &event) const
{
    if (m_provider != QLatin1String("all") && event.engine != m_provider)
        return Place::outside;
    if (event.date >= m_previousStart && event.date < m_periodStart)
        return Place::previous;
    if (event.date >= m_periodStart && event.date <= m_now)
        return Place::period;
    return Place::outside;
}

// Returns false, with nothing changed, when the clock went back or the day is another one; the
// caller then needs a new make(). True means up to date, even if no event counted. `added` must
// hold only events not given before, as duplicates are not looked for.
bool UsageDashboard::extend(const QList<UsageEvent> &added, double now, const UsageCalendar &calendar)
{
    // The same bounds only on the same day.
    if (now < m_now || calendar.startOfDay(now) != m_todayStart)
        return false;
    // Has to move before the loop, because place() compares with it.
    m_now = now;
    // Those the clock has passed since come in now.
    QList<UsageEvent> arrived;
    if (!m_ahead.isEmpty()) {
        // Collects and removes in one pass. The arrivals get a list of their own because the loop
        // below may append to m_ahead.
        m_ahead.removeIf([&](const UsageEvent &event) {
            if (event.date > now)
                return false;
            arrived.append(event);
            return true;
        });
    }
    bool counted = false;
    for (const QList<UsageEvent> *list : {static_cast<const QList<UsageEvent> *>(&arrived), &added}) {
        for (const UsageEvent &event : *list) {
            // Tested before the date, so that another provider's future events do not enter
            // m_ahead.
            if (m_provider != QLatin1String("all") && event.engine != m_provider)
                continue;
            if (event.date > now) {
                m_ahead.append(event);
                continue;
            }
            switch (place(event)) {
            case Place::previous:
                ++previousCalls;
                break;
            case Place::period: {
                UsageEvent clean = cleaned(event);
                const double key = calendar.startOfDay(clean.date);
                const auto day = std::find_if(days.begin(), days.end(),
                                              [key](const ActivityBucket &bucket) { return bucket.date == key; });
                if (day != days.end())
                    count(*day, clean);
                countModel(clean);
                events.append(std::move(clean));
                counted = true;
                break;
            }
            case Place::outside:
                break;
            }
        }
    }
    // Sorting the models again is needed only if the period gained an event; previousCalls does
    // not touch them.
    if (counted)
        publishModels();
    return true;
}

// Merges the stored days, not the events, so the cost depends on the length of the period. Thirty
// days ending on 15 March, grouped by month, give one bucket for February and one for March, each
// with only the days inside the period.
QList<ActivityBucket> UsageDashboard::buckets(UsageGrouping grouping, const UsageCalendar &calendar) const
{
    const UsageCalendar::Unit unit = UsageGroupings::component(grouping);
    std::map<double, ActivityBucket> merged;
    for (const ActivityBucket &day : days) {
        const double key = calendar.startOf(unit, day.date).value_or(day.date);
        merged.try_emplace(key, key).first->second.absorb(day);
    }
    QList<ActivityBucket> result;
    result.reserve(qsizetype(merged.size()));
    for (auto &entry : merged)
        result.append(entry.second);
    return result;
}

qint64 UsageDashboard::calls() const
{
    return events.size();
}

qint64 UsageDashboard::failures() const
{
    return std::count_if(events.begin(), events.end(), [](const UsageEvent &event) { return !event.successful; });
}

// Either count is enough here, while complete() wants both: of three events with both, with input
// only and with neither, this gives 2 and complete() gives 1.
qint64 UsageDashboard::reported() const
{
    return std::count_if(events.begin(), events.end(),
                         [](const UsageEvent &event) { return event.input || event.output; });
}

qint64 UsageDashboard::complete() const
{
    return std::count_if(events.begin(), events.end(),
                         [](const UsageEvent &event) { return event.input && event.output; });
}

// Stops at the maximum instead of wrapping, which tokens() recognises and answers with an absent
// total.
qint64 UsageDashboard::input() const
{
    qint64 sum = 0;
    for (const UsageEvent &event : events) {
        if (event.input && *event.input >= 0)
            sum = SaturatingCount::add(sum, *event.input);
    }
    return sum;
}

qint64 UsageDashboard::output() const
{
    qint64 sum = 0;
    for (const UsageEvent &event : events) {
        if (event.output && *event.output >= 0)
            sum = SaturatingCount::add(sum, *event.output);
    }
    return sum;
}

std::optional<qint64> UsageDashboard::tokens() const
{
    if (reported() <= 0)
        return std::nullopt;
    return SaturatingCount::total(input(), output());
}

std::optional<double> UsageDashboard::median() const
{
    std::vector<double> durations;
    for (const UsageEvent &event : events) {
        // Failed calls and those without a usable duration are left out, so the median can rest on
        // fewer events than calls().
        if (event.successful && event.seconds && std::isfinite(*event.seconds) && *event.seconds >= 0)
            durations.push_back(*event.seconds);
    }
    if (durations.empty())
        return std::nullopt;
    // The middle only, not the whole order: a long period holds thousands.
    const size_t n = durations.size();
    const auto middle = durations.begin() + qsizetype(n / 2);
    std::nth_element(durations.begin(), middle, durations.end());
    if (n % 2 == 1)
        return *middle;
    // For an even number, the lower middle value is the largest of those nth_element() left before
    // `middle`. From 4, 1, 3 and 2, `middle` holds 3 and the largest before it is 2, which gives
    // 2.5.
    return (*std::max_element(durations.begin(), middle) + *middle) / 2;
}
