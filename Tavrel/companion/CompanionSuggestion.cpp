#include "Tavrel/companion/CompanionSuggestion.h"

#include "Tavrel/library/DecodingError.h"

#include <QJsonArray>

QJsonObject CompanionSuggestion::schema()
{
    QJsonArray names;
    for (CompanionIntent intent : {CompanionIntent::rest, CompanionIntent::walk, CompanionIntent::wave,
                                   CompanionIntent::hop, CompanionIntent::climb, CompanionIntent::sleep})
        names.append(CompanionIntents::name(intent));
    const QJsonObject intent{{QStringLiteral("type"), QStringLiteral("string")}, {QStringLiteral("enum"), names}};
    const QJsonObject greeting{
        {QStringLiteral("type"), QStringLiteral("string")},
        {QStringLiteral("description"),
         QStringLiteral("An optional quiet greeting in the user's language, at most 100 characters. Usually empty. "
                        "No questions, requests or claims of consciousness.")}};
    return {{QStringLiteral("type"), QStringLiteral("object")},
            {QStringLiteral("properties"),
             QJsonObject{{QStringLiteral("intent"), intent}, {QStringLiteral("greeting"), greeting}}},
            {QStringLiteral("required"), QJsonArray{QStringLiteral("intent"), QStringLiteral("greeting")}}};
}

CompanionSuggestion CompanionSuggestion::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        throw DecodingError(QStringLiteral("A suggestion is an object."));
    const QJsonObject object = value.toObject();
    const QJsonValue intent = object.value(QStringLiteral("intent"));
    const QJsonValue greeting = object.value(QStringLiteral("greeting"));
    if (!intent.isString() || !greeting.isString())
        throw DecodingError(QStringLiteral("A suggestion needs an intent and a greeting."));
    const std::optional<CompanionIntent> known = CompanionIntents::fromName(intent.toString());
    if (!known)
        throw DecodingError(QStringLiteral("Unknown intent: ") + intent.toString());
    return {*known, greeting.toString()};
}

QJsonObject CompanionSuggestion::toJson() const
{
    return {{QStringLiteral("intent"), CompanionIntents::name(intent)}, {QStringLiteral("greeting"), greeting}};
}
