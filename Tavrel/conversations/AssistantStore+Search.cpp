/*
 * Opens what a search hit points to: a conversation, with its message and document, or else a
 * project. A hit whose conversation is not in the list falls through to its project, if it names
 * one.
 */
#include "Tavrel/store/AssistantStore.h"

#include "Tavrel/conversations/TavrelSearchHit.h"

void AssistantStore::navigate(const TavrelSearchHit &hit)
{
    setSearch(QString());
    if (hit.conversationID) {
        for (const Conversation &conversation : m_conversations) {
            if (conversation.id != *hit.conversationID)
                continue;
            // A copy, so that target stays valid whatever the calls below do to m_conversations.
            const Conversation target = conversation;
            // Trash is tested before archive, as in inView(): a conversation that is both is
            // listed under trash alone.
            setHistoryMode(target.isTrashed()    ? QStringLiteral("trash")
                           : target.isArchived() ? QStringLiteral("archive")
                                                 : QStringLiteral("active"));
            setProjectFilter(std::nullopt);
            select(target.id);
            TavrelSearchNavigation navigation;
            navigation.conversationID = target.id;
            navigation.messageID = hit.messageID;
            setSearchNavigation(navigation);
            if (hit.documentID && target.documents) {
                for (const TavrelDocument &document : *target.documents) {
                    if (document.id == *hit.documentID) {
                        showDocument(document);
                        break;
                    }
                }
            }
            return;
        }
    }
    if (hit.projectID) {
        const QUuid projectID = *hit.projectID;
        openProject(projectID);
        Q_EMIT projectInstructionsWindowRequested(projectID);
    }
}
