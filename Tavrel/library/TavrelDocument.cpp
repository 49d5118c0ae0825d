/*
 * Turns a document into its JSON record and back: all three keys are required, so one that is
 * missing, null or of the wrong type throws a DecodingError.
 */
#include "Tavrel/library/TavrelDocument.h"

using namespace RecordJson;

TavrelDocument TavrelDocument::fromJson(const QJsonObject &object)
{
    TavrelDocument document{BlankRecord()};
    document.id = requireUuid(object, QStringLiteral("id"));
    document.name = requireString(object, QStringLiteral("name"));
    document.text = requireString(object, QStringLiteral("text"));
    return document;
}

QJsonObject TavrelDocument::toJson() const
{
    return QJsonObject{
        {QStringLiteral("id"), uuidText(id)}, {QStringLiteral("name"), name}, {QStringLiteral("text"), text}};
}
