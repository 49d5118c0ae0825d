#pragma once

#include "Tavrel/library/RecordDate.h"
#include "Tavrel/usage/ActivityBucket.h"
#include "Tavrel/usage/UsageCalendar.h"
#include "Tavrel/usage/UsageEvent.h"
#include "Tavrel/usage/UsageEventList.h"
#include "Tavrel/usage/UsageGrouping.h"
#include "Tavrel/usage/UsageModelTotal.h"

#include <QHash>
#include <QList>

#include <vector>

// The figures of one statistics period: the last N calendar days for every
// engine or one. Pure arithmetic over values: the same events, arguments,
// clock reading and calendar always give the same result, on any thread.
struct UsageDashboard {
    QList<UsageEvent> events;      // the period's events, filtered and cleaned, in input order
    qint64 previousCalls = 0;      // events of the equally long period just before
    QList<ActivityBucket> days;    // one per calendar day, oldest first
    QList<UsageModelTotal> models; // one per engine and model, most calls first

    // `days` is clamped to 1…366; `provider` "all" keeps every engine, any
    // other text only the engine of exactly that name. Negative counts and
    // durations that are negative or not finite are cleaned away. When the
    // first `sorted` events are known to be in date order, those dated
    // before the previous period are passed over by a search: a short period
    // of a long journal then costs what it holds, not the whole journal.
    static UsageDashboard make(const UsageEventList &events, qint64 days,
                               const QString &provider = QStringLiteral("all"), double now = RecordDate::now(),
                               const UsageCalendar &calendar = UsageCalendar(), qsizetype sorted = 0);

    // Counts `added`, events that came after those make() was given, as a
    // new make() over all of them at `now` would (`events` may then differ
    // in order). Events dated after the clock are kept aside and counted
    // once it passes them. False, with nothing changed, when only a new
    // make() can: the day changed since, or the clock went back.
    bool extend(const QList<UsageEvent> &added, double now, const UsageCalendar &calendar = UsageCalendar());

    // The day buckets merged by day, week or month, oldest first; a merged
    // bucket is dated with the start of its whole week or month.
    QList<ActivityBucket> buckets(UsageGrouping grouping, const UsageCalendar &calendar = UsageCalendar()) const;

    // Each figure is one pass over `events`; nothing is cached.
    qint64 calls() const;
    qint64 failures() const;
    qint64 reported() const; // events with an input or an output count
    qint64 complete() const; // events with both counts
    qint64 input() const;
    qint64 output() const;
    std::optional<qint64> tokens() const;
    // Median duration in seconds of the successful calls that have one.
    std::optional<double> median() const;

private:
    // Whether `event` counts in the period, the previous one, or neither.
    enum class Place { period, previous, outside };
    Place place(const UsageEvent &event) const;

    // What make() counted with, for extend().
    QString m_provider = QStringLiteral("all");
    double m_now = 0;
    double m_todayStart = 0;
    double m_periodStart = 0;
    double m_previousStart = 0;
    // The provider's events dated after m_now, not counted yet.
    QList<UsageEvent> m_ahead;

    // The sums behind `models`, kept so that extend() adds the new calls to
    // them instead of counting the whole period again.
    struct ModelSum {
        UsageModelTotal total;
        qint64 tokens = 0;
        bool reported = false;
        bool overflowed = false;
        void add(std::optional<qint64> count);
    };
    void countModel(const UsageEvent &event);
    void publishModels();
    std::vector<ModelSum> m_modelSums;
    QHash<QString, size_t> m_modelIndex; // "engine|model" → m_modelSums
};
