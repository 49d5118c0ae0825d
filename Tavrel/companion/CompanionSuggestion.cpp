/*
 * Defines the answer asked of the model and checks the answer that comes back. One private builder
 * makes the schema, which is served as an object and as text so that the two cannot drift apart.
 * Intent names come from CompanionIntents in the schema, in parsing and in writing.
 */
#include "Tavrel/companion/CompanionSuggestion.h"

#include "Tavrel/library/DecodingError.h"
#include "Tavrel/library/OrderedJsonObject.h"

#include <QJsonArray>

// The intent comes first: the model's grammar follows this order, and the
// greeting should follow from the activity chosen, not the other way round.
static OrderedJsonObject companionSuggestionSchema()
{
    // The list is written out by hand: an intent added to the enum is not offered to the model
    // until it is added here too.
    QJsonArray names;
    for (CompanionIntent intent : {CompanionIntent::rest, CompanionIntent::walk, CompanionIntent::wave,
                                   CompanionIntent::hop, CompanionIntent::climb, CompanionIntent::sleep})
        names.append(CompanionIntents::name(intent));
    OrderedJsonObject intent;
    intent.add(QStringLiteral("type"), QStringLiteral("string")).add(QStringLiteral("enum"), names);
    OrderedJsonObject greeting;
    greeting.add(QStringLiteral("type"), QStringLiteral("string"))
        .add(QStringLiteral("description"),
             QStringLiteral("An optional quiet greeting in the user's language, at most 100 characters. Usually "
                            "empty. No questions, requests or claims of consciousness."));
    OrderedJsonObject properties;
    properties.add(QStringLiteral("intent"), intent).add(QStringLiteral("greeting"), greeting);
    OrderedJsonObject schema;
    // Both properties are required, so a suggestion without a greeting carries an empty string
    // rather than leaving the key out.
    schema.add(QStringLiteral("type"), QStringLiteral("object"))
        .add(QStringLiteral("properties"), properties)
        .add(QStringLiteral("required"), QJsonArray{QStringLiteral("intent"), QStringLiteral("greeting")});
    return schema;
}

// QJsonObject keeps its keys sorted, which puts "greeting" before "intent". Use schemaText() where
// the order matters.
QJsonObject CompanionSuggestion::schema()
{
    return companionSuggestionSchema().toObject();
}

QByteArray CompanionSuggestion::schemaText()
{
    return companionSuggestionSchema().toJson();
}

// Checks the reply in full even though the model was given the schema. The intent must be one of
// the known names; the greeting is passed on unchanged, whatever its length, and may be empty.
CompanionSuggestion CompanionSuggestion::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        throw DecodingError(QStringLiteral("A suggestion is an object."));
    const QJsonObject object = value.toObject();
    const QJsonValue intent = object.value(QStringLiteral("intent"));
    const QJsonValue greeting = object.value(QStringLiteral("greeting"));
    // A missing key yields an undefined value, which is not a string either, so this one test
    // covers both missing and mistyped properties.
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
