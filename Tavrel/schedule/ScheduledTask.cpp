#include "Tavrel/schedule/ScheduledTask.h"

#include "Tavrel/library/RecordDate.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

using namespace RecordJson;

namespace {

constexpr double hour = 3600;
constexpr double day = 86400;

// The moment of `date`'s local calendar day at `timeOfDay` milliseconds
// after midnight. A time the clock skips that day comes out shifted by the
// skipped length (read with the offset in force before the change); a time
// the clock shows twice is its first occurrence.
std::optional<qint64> atTimeOfDay(const QDate &date, qint64 timeOfDay)
{
    const QDateTime wall(date, QTime::fromMSecsSinceStartOfDay(int(timeOfDay)), Qt::UTC);
    if (!wall.isValid())
        return std::nullopt;
    const qint64 asUtc = wall.toMSecsSinceEpoch();
    constexpr qint64 dayMsecs = qint64(day) * 1000;
    // Offsets a day either side: clock changes are months apart.
    const int before = QDateTime::fromMSecsSinceEpoch(asUtc - dayMsecs, Qt::LocalTime).offsetFromUtc();
    const int after = QDateTime::fromMSecsSinceEpoch(asUtc + dayMsecs, Qt::LocalTime).offsetFromUtc();
    auto holds = [](qint64 moment, int offset) {
        return QDateTime::fromMSecsSinceEpoch(moment, Qt::LocalTime).offsetFromUtc() == offset;
    };
    const qint64 first = asUtc - qint64(before) * 1000;
    const qint64 second = asUtc - qint64(after) * 1000;
    const bool firstHolds = holds(first, before);
    const bool secondHolds = holds(second, after);
    if (firstHolds && secondHolds)
        return std::min(first, second);
    if (secondHolds && !firstHolds)
        return second;
    // In force, or skipped that day: read with the earlier offset.
    return first;
}

// One calendar step of `days` days in the local time zone from `date`, at
// the local time of day `timeOfDay` (milliseconds after midnight); nothing
// when the calendar yields no date.
std::optional<double> addDays(double date, qint64 days, qint64 timeOfDay)
{
    const double unixMsecs = std::floor(RecordDate::toUnixSeconds(date) * 1000);
    // Far outside any calendar (and outside what a 64-bit count holds).
    if (!(std::abs(unixMsecs) < 1e17))
        return std::nullopt;
    const qint64 msecs = qint64(unixMsecs);
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime);
    if (!start.isValid())
        return std::nullopt;
    const std::optional<qint64> next = atTimeOfDay(start.date().addDays(days), timeOfDay);
    if (!next)
        return std::nullopt;
    // Added to the stored value, so its fraction of a second survives.
    return date + double(*next - msecs) / 1000;
}

// The local time of day the task keeps, in milliseconds after midnight:
// the recorded one while `date` still falls at it (shifted or not), else
// the time of day of `date` itself. Nothing outside any calendar.
std::optional<qint64> keptTimeOfDay(double date, const std::optional<double> &recorded)
{
    const double unixMsecs = std::floor(RecordDate::toUnixSeconds(date) * 1000);
    if (!(std::abs(unixMsecs) < 1e17))
        return std::nullopt;
    const qint64 msecs = qint64(unixMsecs);
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime);
    if (!start.isValid())
        return std::nullopt;
    if (recorded && *recorded >= 0 && *recorded < day) {
        const qint64 kept = std::llround(*recorded * 1000);
        if (atTimeOfDay(start.date(), kept) == msecs)
            return kept;
    }
    return start.time().msecsSinceStartOfDay();
}

} // namespace

ScheduledTask::ScheduledTask(QString name, QString prompt)
    : name(std::move(name)), prompt(std::move(prompt)), nextRun(RecordDate::now() + 300)
{}

void ScheduledTask::claim(double now)
{
    lastRun = now;
    lastState = QStringLiteral("running");
    runID = QUuid::createUuid();
    if (recurrence == QLatin1String("once")) {
        enabled = false;
        return;
    }
    double candidate = nextRun;
    if (recurrence == QLatin1String("hourly")) {
        // Absolute hours: the clock change does not move an hourly task.
        if (candidate <= now)
            candidate += hour * std::floor((now - candidate) / hour);
        // So far back that the jump lost its precision: as if no date.
        if (candidate < now - hour)
            candidate = now + day;
        while (candidate <= now)
            candidate += hour;
        nextRun = candidate;
        return;
    }
    const qint64 stepDays = recurrence == QLatin1String("weekly") ? 7 : 1;
    // Each step starts from the task's own time of day, never from a moment
    // a clock change shifted.
    const std::optional<qint64> timeOfDay = keptTimeOfDay(candidate, localTimeOfDay);
    while (candidate <= now) {
        // A long way behind, whole steps are added at once: a calendar day is
        // 23 to 25 hours, so one step fewer than the gap never passes `now`.
        const double behind = std::floor((now - candidate) / (day * double(stepDays))) - 1;
        const qint64 steps = behind > 1 ? qint64(std::min(behind, 1e7)) : 1;
        const std::optional<double> next =
            timeOfDay ? addDays(candidate, steps * stepDays, *timeOfDay) : std::optional<double>();
        candidate = next ? *next : now + day;
    }
    nextRun = candidate;
    if (timeOfDay)
        localTimeOfDay = double(*timeOfDay) / 1000;
}

ScheduledTask ScheduledTask::fromJson(const QJsonObject &object)
{
    ScheduledTask task{BlankRecord()};
    task.id = requireUuid(object, QStringLiteral("id"));
    task.name = requireString(object, QStringLiteral("name"));
    task.prompt = requireString(object, QStringLiteral("prompt"));
    task.engine = shared(requireString(object, QStringLiteral("engine")));
    task.model = shared(requireString(object, QStringLiteral("model")));
    if (const auto settings = optional(object, QStringLiteral("codexSettings")))
        task.codexSettings = CodexRunSettings::fromJson(requireObject(*settings, QStringLiteral("codexSettings")));
    task.agentID = optionalUuid(object, QStringLiteral("agentID"));
    task.nextRun = requireDate(object, QStringLiteral("nextRun"));
    task.recurrence = shared(requireString(object, QStringLiteral("recurrence")));
    task.enabled = requireBool(object, QStringLiteral("enabled"));
    task.actions = requireBool(object, QStringLiteral("actions"));
    task.lastRun = optionalDate(object, QStringLiteral("lastRun"));
    task.lastState = optionalString(object, QStringLiteral("lastState"));
    task.runID = optionalUuid(object, QStringLiteral("runID"));
    task.localTimeOfDay = optionalNumber(object, QStringLiteral("localTimeOfDay"));
    task.workerProcess = optionalNumber(object, QStringLiteral("workerProcess"));
    task.workerStarted = optionalNumber(object, QStringLiteral("workerStarted"));
    task.workerMachine = optionalString(object, QStringLiteral("workerMachine"));
    task.workerBoot = optionalString(object, QStringLiteral("workerBoot"));
    task.workerPIDNamespace = optionalNumber(object, QStringLiteral("workerPIDNamespace"));
    return task;
}

QJsonObject ScheduledTask::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), uuidText(id)},       {QStringLiteral("name"), name},
                       {QStringLiteral("prompt"), prompt},         {QStringLiteral("engine"), engine},
                       {QStringLiteral("model"), model},           {QStringLiteral("nextRun"), nextRun},
                       {QStringLiteral("recurrence"), recurrence}, {QStringLiteral("enabled"), enabled},
                       {QStringLiteral("actions"), actions}};
    if (codexSettings)
        object.insert(QStringLiteral("codexSettings"), codexSettings->toJson());
    putUuid(object, QStringLiteral("agentID"), agentID);
    put(object, QStringLiteral("lastRun"), lastRun);
    put(object, QStringLiteral("lastState"), lastState);
    putUuid(object, QStringLiteral("runID"), runID);
    put(object, QStringLiteral("localTimeOfDay"), localTimeOfDay);
    put(object, QStringLiteral("workerProcess"), workerProcess);
    put(object, QStringLiteral("workerStarted"), workerStarted);
    put(object, QStringLiteral("workerMachine"), workerMachine);
    put(object, QStringLiteral("workerBoot"), workerBoot);
    put(object, QStringLiteral("workerPIDNamespace"), workerPIDNamespace);
    return object;
}
