#pragma once

#include "Tavrel/library/Conversation.h"
#include "Tavrel/platform/Cancellation.h"

#include <QList>

// The messages the launch's read left to be built (MessageList), built on
// every thread of the background pool; the parsed file they come from is let
// go with the last. Safe on any thread, the pool's own included. Once
// `token` is cancelled, what is left stays to be built on first access.
namespace PendingMessages {

void build(QList<Conversation> &conversations, const Cancellation::Token &token);
// The same on the pool, without waiting for it.
void buildInBackground(QList<Conversation> conversations, Cancellation::Token token);

} // namespace PendingMessages
