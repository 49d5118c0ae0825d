/*
 * Converts a planner step between its JSON object and the struct, using the same three keys both
 * ways.
 */
#include "Tavrel/computer/ComputerDecision.h"

#include "Tavrel/library/RecordJson.h"

using namespace RecordJson;

ComputerDecision ComputerDecision::fromJson(const QJsonObject &object)
{
    ComputerDecision decision;
    const QString raw = requireString(object, QStringLiteral("action"));
    const std::optional<ComputerAction> action = ComputerAction::fromRawValue(raw);
    // An unknown action stops the decoding here, before the other two keys are read; the message
    // quotes the rejected text.
    if (!action)
        throw DecodingError(QStringLiteral("action: unexpected value \"%1\" for MacAction").arg(raw));
    decision.action = *action;
    // Kept as plain text: its content is not parsed here, so malformed JSON inside it passes.
    decision.arguments = requireString(object, QStringLiteral("arguments"));
    decision.reply = requireString(object, QStringLiteral("reply"));
    return decision;
}

QJsonObject ComputerDecision::toJson() const
{
    return QJsonObject{{QStringLiteral("action"), action.rawValue()},
                       {QStringLiteral("arguments"), arguments},
                       {QStringLiteral("reply"), reply}};
}
