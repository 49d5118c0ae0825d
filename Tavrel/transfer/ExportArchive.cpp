#include "Tavrel/transfer/ExportArchive.h"

#include "Tavrel/library/RecordJson.h"

using namespace RecordJson;

namespace {

ExportArchive::Chat chatFromJson(const QJsonObject &object)
{
    ExportArchive::Chat chat;
    chat.id = requireString(object, QStringLiteral("id"));
    chat.title = requireString(object, QStringLiteral("title"));
    chat.messages = decodeList<CodexRead::Message>(
        requireArray(object, QStringLiteral("messages")), QStringLiteral("messages"), [](const QJsonObject &item) {
            return CodexRead::Message{requireString(item, QStringLiteral("role")),
                                      requireString(item, QStringLiteral("text"))};
        });
    chat.projectID = optionalString(object, QStringLiteral("projectID"));
    if (const auto documents = optionalArray(object, QStringLiteral("documents")))
        chat.documents = decodeList<TavrelDocument>(*documents, QStringLiteral("documents"), &TavrelDocument::fromJson);
    return chat;
}

} // namespace

ExportArchive ExportArchive::fromJson(const QJsonObject &object)
{
    ExportArchive archive;
    archive.conversations = decodeList<Chat>(requireArray(object, QStringLiteral("conversations")),
                                             QStringLiteral("conversations"), &chatFromJson);
    if (const auto projects = optionalArray(object, QStringLiteral("projects"))) {
        archive.projects = decodeList<Project>(*projects, QStringLiteral("projects"), [](const QJsonObject &item) {
            return Project{requireString(item, QStringLiteral("id")), requireString(item, QStringLiteral("name")),
                           requireString(item, QStringLiteral("instructions"))};
        });
    }
    archive.source = optionalString(object, QStringLiteral("source"));
    return archive;
}
