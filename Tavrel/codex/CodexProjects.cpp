#include "Tavrel/codex/CodexProjects.h"

#include "Tavrel/library/RecordJson.h"

using namespace RecordJson;

CodexProjects CodexProjects::fromJson(const QJsonObject &object)
{
    CodexProjects result;
    result.projects = decodeList<Item>(
        requireArray(object, QStringLiteral("projects")), QStringLiteral("projects"), [](const QJsonObject &item) {
            return Item{requireString(item, QStringLiteral("id")), requireString(item, QStringLiteral("name"))};
        });
    return result;
}
