#include "Tavrel/library/UnansweredReplies.h"

namespace UnansweredReplies {

bool isUnanswered(QAnyStringView role, bool emptyText)
{
    return emptyText && role == QLatin1String("assistant");
}

void dropFrom(QList<ChatMessage> &messages)
{
    messages.removeIf([](const ChatMessage &message) { return isUnanswered(message.role, message.text.isEmpty()); });
}

void dropFrom(Conversation &conversation)
{
    // A list still to be built drops them as it is built.
    if (!conversation.messages.isPending())
        dropFrom(conversation.messages.list());
}

} // namespace UnansweredReplies
