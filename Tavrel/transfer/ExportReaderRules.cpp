/*
 * Joins what each conversation of an export gave, in input order, into one result: archiveOf
 * builds the typed archive, objectOf the JSON reply. Both leave out candidates without a chat and
 * refuse an input that yields neither a conversation nor a project. Only archiveOf acts on the
 * undecided and error marks, which it turns back into exceptions.
 */
#include "Tavrel/transfer/ExportReaderRules.h"

namespace ExportReaderRules {

ExportArchive archiveOf(ExportRead read)
{
    ExportArchive archive;
    archive.conversations.reserve(read.conversations.size());
    bool fromChatGPT = false;
    std::optional<DecodingError> firstError;
    for (CandidateRead &conversation : read.conversations) {
        // Checked before the skip below: an undecided candidate holds no chat and would otherwise
        // be dropped without a word.
        if (conversation.undecided)
            throw Undecided();
        // Counted even for a candidate then skipped, so an empty conversation with a mapping still
        // marks the source as ChatGPT.
        fromChatGPT = fromChatGPT || conversation.fromChatGPT;
        if (!conversation.chat)
            continue;
        if (conversation.error && !firstError) {
            try {
                // The index is the chat's place among those kept: when input 0 is skipped and
                // input 1 has the refused document, it is 0.
                RecordJson::rethrowInElement(*conversation.error, QStringLiteral("conversations"),
                                             archive.conversations.size());
            } catch (const DecodingError &error) {
                firstError = error;
            }
        }
        archive.conversations.append(std::move(*conversation.chat));
    }
    // Refused as a whole before any of its documents is.
    if (archive.conversations.isEmpty() && read.projects.isEmpty())
        throw BridgeError(L("Aucune conversation ou projet reconnu dans cet export."));
    // Held back until the loop ends, so that an undecided candidate further on still takes
    // precedence.
    if (firstError)
        throw *firstError;
    archive.projects = std::move(read.projects);
    archive.source = fromChatGPT ? QStringLiteral("ChatGPT") : QStringLiteral("Tavrel");
    return archive;
}

QJsonObject objectOf(const ExportRead &read)
{
    QJsonArray chats;
    bool fromChatGPT = false;
    for (const CandidateRead &conversation : read.conversations) {
        fromChatGPT = fromChatGPT || conversation.fromChatGPT;
        if (!conversation.chat)
            continue;
        const ExportArchive::Chat &chat = *conversation.chat;
        QJsonArray messages;
        for (const CodexRead::Message &message : chat.messages)
            messages.append(
                QJsonObject{{QStringLiteral("role"), message.role}, {QStringLiteral("text"), message.text}});
        QJsonObject object{
            {QStringLiteral("id"), chat.id},
            {QStringLiteral("title"), chat.title},
            {QStringLiteral("messages"), messages},
        };
        if (chat.projectID)
            object.insert(QStringLiteral("projectID"), *chat.projectID);
        // Set only when the documents were left undecoded; without a list the key is absent, not
        // an empty array.
        if (conversation.documents)
            object.insert(QStringLiteral("documents"), *conversation.documents);
        chats.append(object);
    }
    QJsonArray projects;
    for (const ExportArchive::Project &project : read.projects) {
        projects.append(QJsonObject{
            {QStringLiteral("id"), project.id},
            {QStringLiteral("name"), project.name},
            {QStringLiteral("instructions"), project.instructions},
        });
    }
    if (chats.isEmpty() && projects.isEmpty())
        throw BridgeError(L("Aucune conversation ou projet reconnu dans cet export."));
    return QJsonObject{
        {QStringLiteral("conversations"), chats},
        {QStringLiteral("projects"), projects},
        {QStringLiteral("source"), fromChatGPT ? QStringLiteral("ChatGPT") : QStringLiteral("Tavrel")},
    };
}

} // namespace ExportReaderRules
