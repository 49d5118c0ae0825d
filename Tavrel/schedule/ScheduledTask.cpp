#include "Tavrel/schedule/ScheduledTask.h"

#include "Tavrel/library/RecordDate.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

using namespace RecordJson;

namespace {

constexpr double hour = 3600;
constexpr double day = 86400;

// One calendar step of `days` days in the local time zone from `date`,
// read afresh each time; nothing when the calendar yields no date.
std::optional<double> addDays(double date, qint64 days)
{
    const double unixMsecs = std::floor(RecordDate::toUnixSeconds(date) * 1000);
    // Far outside any calendar (and outside what a 64-bit count holds).
    if (!(std::abs(unixMsecs) < 1e17))
        return std::nullopt;
    const qint64 msecs = qint64(unixMsecs);
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime);
    const QDateTime next = start.addDays(days);
    if (!start.isValid() || !next.isValid())
        return std::nullopt;
    // Added to the stored value, so its fraction of a second survives.
    return date + double(next.toMSecsSinceEpoch() - msecs) / 1000;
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
    while (candidate <= now) {
        // A long way behind, whole steps are added at once: a calendar day is
        // 23 to 25 hours, so one step fewer than the gap never passes `now`.
        const double behind = std::floor((now - candidate) / (day * double(stepDays))) - 1;
        const qint64 steps = behind > 1 ? qint64(std::min(behind, 1e7)) : 1;
        const std::optional<double> next = addDays(candidate, steps * stepDays);
        candidate = next ? *next : now + day;
    }
    nextRun = candidate;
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
    return object;
}
