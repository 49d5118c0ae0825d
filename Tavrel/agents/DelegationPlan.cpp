/*
 * Turns a planner's JSON into a list of assignments and back, and builds the matching schema. Raw
 * bytes pass the syntax and object checks in fromJsonBytes, then fromJson hands the elements to
 * Delegation::fromJson; the writer and the schema likewise nest Delegation's own output.
 */
#include "Tavrel/agents/DelegationPlan.h"

#include "Tavrel/library/RecordJson.h"

#include <QJsonArray>
#include <QJsonDocument>

DelegationPlan DelegationPlan::fromJson(const QJsonObject &object)
{
    DelegationPlan plan;
    const QString key = QStringLiteral("assignments");
    plan.assignments = RecordJson::decodeList<Delegation>(
        RecordJson::requireArray(object, key), key, [](const QJsonObject &item) { return Delegation::fromJson(item); });
    return plan;
}

DelegationPlan DelegationPlan::fromJsonBytes(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Tested before the object check, because a failed parse also yields a document that is no
    // object and the parser's message would be lost. Well-formed JSON such as [] passes here and
    // is refused below.
    if (error.error != QJsonParseError::NoError)
        throw DecodingError(error.errorString());
    if (!document.isObject())
        throw DecodingError(QStringLiteral("DelegationPlan: expected an object"));
    return fromJson(document.object());
}

QJsonObject DelegationPlan::toJson() const
{
    QJsonArray array;
    for (const Delegation &delegation : assignments)
        array.append(delegation.toJson());
    return QJsonObject{{QStringLiteral("assignments"), array}};
}

// The array has no length limit here, so a plan of four assignments still satisfies the schema.
QJsonObject DelegationPlan::generationSchema()
{
    return QJsonObject{{QStringLiteral("title"), QStringLiteral("DelegationPlan")},
                       {QStringLiteral("type"), QStringLiteral("object")},
                       {QStringLiteral("properties"),
                        QJsonObject{{QStringLiteral("assignments"),
                                     QJsonObject{{QStringLiteral("type"), QStringLiteral("array")},
                                                 {QStringLiteral("items"), Delegation::generationSchema()}}}}},
                       {QStringLiteral("required"), QJsonArray{QStringLiteral("assignments")}},
                       {QStringLiteral("additionalProperties"), false}};
}
