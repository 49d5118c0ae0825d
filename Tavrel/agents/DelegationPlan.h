#pragma once

#include "Tavrel/agents/Delegation.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>

// The plan of an orchestrator: the assignments in the order the planner
// wrote them. Validation against the workers is the orchestrator's.
struct DelegationPlan {
    QList<Delegation> assignments;

    // "assignments" required as an array of delegations. Throws DecodingError.
    static DelegationPlan fromJson(const QJsonObject &object);
    // Parses JSON bytes first; throws DecodingError for malformed JSON or
    // anything but an object.
    static DelegationPlan fromJsonBytes(const QByteArray &bytes);
    QJsonObject toJson() const;
    static QJsonObject generationSchema();
    bool operator==(const DelegationPlan &) const = default;
};
