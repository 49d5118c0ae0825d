#pragma once

#include <QJsonObject>
#include <QString>

// One task that an orchestrator's planner gives one worker, the worker
// named by the text of its identifier.
struct Delegation {
    QString agentID;
    QString task;

    // Both keys required as strings; other keys ignored. Throws DecodingError.
    static Delegation fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    // The generation schema of the on-device planner.
    static QJsonObject generationSchema();
    bool operator==(const Delegation &) const = default;
};
