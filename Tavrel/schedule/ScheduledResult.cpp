/*
 * Converts a scheduled run's result to a JSON object and back. Both directions name their keys
 * separately, so a new field has to be added to both with the same key and the same choice between
 * required and optional.
 */
#include "Tavrel/schedule/ScheduledResult.h"

#include "Tavrel/library/RecordJson.h"

using namespace RecordJson;

ScheduledResult ScheduledResult::fromJson(const QJsonObject &object)
{
    ScheduledResult result;
    result.id = requireUuid(object, QStringLiteral("id"));
    result.taskID = requireUuid(object, QStringLiteral("taskID"));
    result.name = requireString(object, QStringLiteral("name"));
    result.prompt = requireString(object, QStringLiteral("prompt"));
    result.text = requireString(object, QStringLiteral("text"));
    result.engine = requireString(object, QStringLiteral("engine"));
    result.agentID = optionalUuid(object, QStringLiteral("agentID"));
    result.error = optionalString(object, QStringLiteral("error"));
    result.waitingApproval = requireBool(object, QStringLiteral("waitingApproval"));
    result.completedAt = requireNumber(object, QStringLiteral("completedAt"));
    // A record without this key counts as not recovered, which fits toJson() leaving it out.
    result.recovered = optionalBool(object, QStringLiteral("recovered")).value_or(false);
    return result;
}

QJsonObject ScheduledResult::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), uuidText(id)},
                       {QStringLiteral("taskID"), uuidText(taskID)},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("prompt"), prompt},
                       {QStringLiteral("text"), text},
                       {QStringLiteral("engine"), engine},
                       {QStringLiteral("waitingApproval"), waitingApproval},
                       {QStringLiteral("completedAt"), completedAt}};
    // These two are optional when read, so they are kept apart from the fields that go into every
    // object.
    putUuid(object, QStringLiteral("agentID"), agentID);
    put(object, QStringLiteral("error"), error);
    // Written only when true, so the object of an ordinary run has no such key.
    if (recovered)
        object.insert(QStringLiteral("recovered"), true);
    return object;
}
