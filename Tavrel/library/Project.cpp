/*
 * Turns a project into its JSON record and back; a required key that is absent, or a key of the
 * wrong type, throws a DecodingError.
 */
#include "Tavrel/library/Project.h"

using namespace RecordJson;

Project Project::fromJson(const QJsonObject &object)
{
    Project project{BlankRecord()};
    project.id = requireUuid(object, QStringLiteral("id"));
    project.name = requireString(object, QStringLiteral("name"));
    project.instructions = requireString(object, QStringLiteral("instructions"));
    project.sourceID = optionalString(object, QStringLiteral("sourceID"));
    return project;
}

QJsonObject Project::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), uuidText(id)},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("instructions"), instructions}};
    // Left out when absent, which optionalString reads back as nothing.
    put(object, QStringLiteral("sourceID"), sourceID);
    return object;
}
