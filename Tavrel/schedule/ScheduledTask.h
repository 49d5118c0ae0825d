#pragma once

#include "Tavrel/library/CodexRunSettings.h"
#include "Tavrel/library/RecordJson.h"

#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>

// One scheduled question: what to ask, which engine or agent answers, from
// when it is due, how it repeats and how its latest run went.
struct ScheduledTask {
    QUuid id = QUuid::createUuid();
    QString name;
    QString prompt;
    QString engine = QStringLiteral("apple");
    QString model = QStringLiteral("apple");
    std::optional<CodexRunSettings> codexSettings;
    std::optional<QUuid> agentID;
    double nextRun = 0;
    QString recurrence = QStringLiteral("once");
    bool enabled = true;
    bool actions = false;
    std::optional<double> lastRun;
    std::optional<QString> lastState;
    std::optional<QUuid> runID;
    // The local time of day (seconds after midnight) a daily or weekly task
    // keeps, written by its claims: on the day a clock change skips that
    // time the run comes at the shifted moment, and the next ones come back
    // to it. Absent in files of earlier builds; ignored when `nextRun` no
    // longer falls at it (the task's date was changed since).
    std::optional<double> localTimeOfDay;
    // The process that claimed the latest run, and its start time (clock
    // ticks after boot): a run whose process is gone is recovered at once
    // rather than after the stale delay. Absent in files of earlier builds.
    std::optional<double> workerProcess;
    std::optional<double> workerStarted;
    // Where that process id names that process: the claiming machine
    // ("/etc/machine-id"), its boot id and its PID namespace (the inode of
    // "/proc/self/ns/pid"). A claim made elsewhere, on another machine
    // sharing the data folder or in a container, cannot be judged by its
    // process. Absent in files of earlier builds.
    std::optional<QString> workerMachine;
    std::optional<QString> workerBoot;
    std::optional<double> workerPIDNamespace;

    // A new task, due five minutes from now.
    ScheduledTask(QString name, QString prompt);
    explicit ScheduledTask(BlankRecord) : id() {}

    // Marks a run as started at `now`, gives it a new run id and moves the
    // task to its next occurrence after `now` (a one-time task is switched
    // off instead). Missed occurrences are skipped, never caught up.
    void claim(double now);

    static ScheduledTask fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
};
