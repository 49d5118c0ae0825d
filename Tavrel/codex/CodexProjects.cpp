/*
 * Turns the "projects" array of a reply into pairs of id and name; the array and both texts of an
 * entry are required.
 */
#include "Tavrel/codex/CodexProjects.h"

#include "Tavrel/library/RecordJson.h"

CodexProjects CodexProjects::fromJson(const QJsonObject &object)
{
    CodexProjects result;
    result.projects = RecordJson::decodeList<Item>(
        RecordJson::requireArray(object, QStringLiteral("projects")), QStringLiteral("projects"), [](const QJsonObject &item) {
            return Item{RecordJson::requireString(item, QStringLiteral("id")), RecordJson::requireString(item, QStringLiteral("name"))};
        });
    return result;
}
