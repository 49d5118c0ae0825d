#pragma once

#include "Tavrel/library/ChatMessage.h"
#include "Tavrel/library/Conversation.h"

#include <QString>

// What heads a message in the conversation pane.
namespace MessageCaption {

// The engine an answer is shown with: the message's own, else the selected
// conversation's, else the local engine "localModel".
QString answerEngine(const ChatMessage &message, const Conversation *selected);
// "Vous" for the user's message; for an answer "Tavrel · " and the engine's
// name (or "Orchestrateur"), " · Auto" when the automatic mode chose the
// model, then " · " and the model's display name unless it is the local one.
QString text(const ChatMessage &message, const Conversation *selected);

} // namespace MessageCaption
