#pragma once

#include "Tavrel/library/Conversation.h"
#include "Tavrel/library/Library.h"

// Conversations of a stable shape for the benchmarks that measure a library's
// size: the same text and dates for the same numbers, at every run.
namespace BenchConversations {

// Conversation `n`: a long title and `messages` messages of about 150
// characters, alternating user and assistant.
Conversation numbered(int n, int messages);

// Conversations 0 to count - 1, each of `messages` messages, and no agents.
Library library(int count, int messages);

} // namespace BenchConversations
