/*
 * Converts a decision between its JSON object and three fields, action, arguments and reply;
 * reading turns the action text into a MacAction, and writing puts its raw value back.
 */
#include "Tavrel/mac/MacDecision.h"

#include "Tavrel/library/RecordJson.h"

using namespace RecordJson;

MacDecision MacDecision::fromJson(const QJsonObject &object)
{
    MacDecision decision;
    const QString raw = requireString(object, QStringLiteral("action"));
    const std::optional<MacAction> action = MacAction::fromRawValue(raw);
    // Unmatched text has to stop here, since dereferencing the empty optional below would be
    // undefined behaviour.
    if (!action)
        throw DecodingError(QStringLiteral("action: unexpected value \"%1\" for MacAction").arg(raw));
    decision.action = *action;
    decision.arguments = requireString(object, QStringLiteral("arguments"));
    decision.reply = requireString(object, QStringLiteral("reply"));
    return decision;
}

QJsonObject MacDecision::toJson() const
{
    return QJsonObject{{QStringLiteral("action"), action.rawValue()},
                       {QStringLiteral("arguments"), arguments},
                       {QStringLiteral("reply"), reply}};
}
