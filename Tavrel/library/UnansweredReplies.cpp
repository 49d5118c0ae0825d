#include "Tavrel/library/UnansweredReplies.h"

namespace UnansweredReplies {

void dropFrom(Conversation &conversation)
{
    conversation.messages.removeIf([](const ChatMessage &message) {
        return message.role == QLatin1String("assistant") && message.text.isEmpty();
    });
}

} // namespace UnansweredReplies
