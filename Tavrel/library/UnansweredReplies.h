#pragma once

#include "Tavrel/library/Conversation.h"

// An empty answer in a library read from disk was left by a process that
// ended while it waited for the text: nothing answers it any more, and it
// would show as waiting forever. Such answers are dropped when the library
// is read.
namespace UnansweredReplies {

void dropFrom(Conversation &conversation);

} // namespace UnansweredReplies
