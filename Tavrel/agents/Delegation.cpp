/*
 * Converts one assignment to and from JSON and builds the JSON schema that asks a model for the
 * same shape. The two key names are spelled out separately in the reader, the writer and the
 * schema, so a rename has to reach all three.
 */
#include "Tavrel/agents/Delegation.h"

#include "Tavrel/library/RecordJson.h"

#include <QJsonArray>

Delegation Delegation::fromJson(const QJsonObject &object)
{
    Delegation delegation;
    delegation.agentID = RecordJson::requireString(object, QStringLiteral("agentID"));
    delegation.task = RecordJson::requireString(object, QStringLiteral("task"));
    return delegation;
}

QJsonObject Delegation::toJson() const
{
    return QJsonObject{{QStringLiteral("agentID"), agentID}, {QStringLiteral("task"), task}};
}

// Stricter than fromJson: the schema forbids extra keys, while the reader ignores them.
QJsonObject Delegation::generationSchema()
{
    const QJsonObject text{{QStringLiteral("type"), QStringLiteral("string")}};
    return QJsonObject{
        {QStringLiteral("title"), QStringLiteral("Delegation")},
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"), QJsonObject{{QStringLiteral("agentID"), text}, {QStringLiteral("task"), text}}},
        {QStringLiteral("required"), QJsonArray{QStringLiteral("agentID"), QStringLiteral("task")}},
        {QStringLiteral("additionalProperties"), false}};
}
