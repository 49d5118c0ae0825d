#include "Tavrel/store/AssistantStore.h"

void AssistantStore::updateAnswer(const QUuid &conversationID, const QUuid &answerID, const QString &text)
{
    m_pendingAnswerText = conversationID;
    updateConversation(conversationID, [&](Conversation &conversation) {
        for (ChatMessage &message : conversation.messages) {
            if (message.id == answerID) {
                // A finished stream gives its whole text, most often the one
                // already shown: kept, it is neither encoded again nor
                // compared anew by every view that shares it.
                if (!(message.text == text))
                    message.text = text;
                return;
            }
        }
    });
    m_pendingAnswerText.reset();
}

void AssistantStore::appendToAnswer(const QUuid &conversationID, const QUuid &answerID, const QString &text)
{
    m_pendingAnswerText = conversationID;
    updateConversation(conversationID, [&](Conversation &conversation) {
        for (ChatMessage &message : conversation.messages) {
            if (message.id == answerID) {
                message.text.append(text);
                return;
            }
        }
    });
    m_pendingAnswerText.reset();
}
