#pragma once

#include "Tavrel/library/Conversation.h"

#include <QAnyStringView>

// An empty answer in a library read from disk was left by a process that
// ended while it waited for the text: nothing answers it any more, and it
// would show as waiting forever. Such answers are dropped when the library
// is read.
namespace UnansweredReplies {

bool isUnanswered(QAnyStringView role, bool emptyText);
void dropFrom(QList<ChatMessage> &messages);
void dropFrom(Conversation &conversation);

} // namespace UnansweredReplies
