#include "Tavrel/store/AssistantStore.h"

void AssistantStore::updateAnswer(const QUuid &conversationID, const QUuid &answerID, const QString &text)
{
    updateConversation(conversationID, [&](Conversation &conversation) {
        for (ChatMessage &message : conversation.messages) {
            if (message.id == answerID) {
                message.text = text;
                return;
            }
        }
    });
}
