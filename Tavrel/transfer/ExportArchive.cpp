/*
 * Builds an ExportArchive from a JSON object, top down: fromJson() reads the root and hands each
 * conversation to chatFromJson(), which decodes its messages and documents in turn. Whether a key
 * goes through a require or an optional helper decides if the archive can do without it.
 */
#include "Tavrel/transfer/ExportArchive.h"

#include "Tavrel/library/RecordJson.h"

namespace {

ExportArchive::Chat chatFromJson(const QJsonObject &object)
{
    ExportArchive::Chat chat;
    chat.id = RecordJson::requireString(object, QStringLiteral("id"));
    chat.title = RecordJson::requireString(object, QStringLiteral("title"));
    chat.messages = RecordJson::decodeList<CodexRead::Message>(
        RecordJson::requireArray(object, QStringLiteral("messages")), QStringLiteral("messages"), [](const QJsonObject &item) {
            // Filled by position: both values are strings, so swapping them would still compile.
            return CodexRead::Message{RecordJson::requireString(item, QStringLiteral("role")),
                                      RecordJson::requireString(item, QStringLiteral("text"))};
        });
    // Not matched against the archive's projects here.
    chat.projectID = RecordJson::optionalString(object, QStringLiteral("projectID"));
    // Assigned only when an array comes back; otherwise the optional stays unset, which operator==
    // tells apart from an empty list.
    if (const auto documents = RecordJson::optionalArray(object, QStringLiteral("documents")))
        chat.documents = RecordJson::decodeList<TavrelDocument>(*documents, QStringLiteral("documents"), &TavrelDocument::fromJson);
    return chat;
}

} // namespace

ExportArchive ExportArchive::fromJson(const QJsonObject &object)
{
    ExportArchive archive;
    archive.conversations = RecordJson::decodeList<Chat>(RecordJson::requireArray(object, QStringLiteral("conversations")),
                                             QStringLiteral("conversations"), &chatFromJson);
    if (const auto projects = RecordJson::optionalArray(object, QStringLiteral("projects"))) {
        archive.projects = RecordJson::decodeList<Project>(*projects, QStringLiteral("projects"), [](const QJsonObject &item) {
            // Follows the order in which Project declares its three QStrings; reordering either
            // side alone would silently mix them.
            return Project{RecordJson::requireString(item, QStringLiteral("id")), RecordJson::requireString(item, QStringLiteral("name")),
                           RecordJson::requireString(item, QStringLiteral("instructions"))};
        });
    }
    archive.source = RecordJson::optionalString(object, QStringLiteral("source"));
    return archive;
}
