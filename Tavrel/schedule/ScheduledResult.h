#pragma once

#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>

// The result of one run of a scheduled task, one JSON file per run.
struct ScheduledResult {
    QUuid id;
    QUuid taskID;
    QString name;
    QString prompt;
    QString text;
    QString engine;
    std::optional<QUuid> agentID;
    std::optional<QString> error;
    bool waitingApproval = false;
    double completedAt = 0;
    // Written in place of the run's own result by a worker that found the
    // run's process gone. The run's result, should it come after all (its
    // process ran where this one could not see it), replaces it.
    bool recovered = false;

    static ScheduledResult fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    bool operator==(const ScheduledResult &) const = default;
};
