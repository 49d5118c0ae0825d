#pragma once

#include "Tavrel/library/Library.h"

#include <QString>

#include <utility>

// A library of `count` conversations titled "Conversation <n>", each of
// `messages` messages alternating user and assistant, message m reading
// `text(m)`: a library of a known size for tests and benchmarks.
template <typename Text>
Library numberedLibrary(int count, int messages, Text text)
{
    Library library;
    for (int n = 0; n < count; ++n) {
        Conversation conversation;
        conversation.title = QStringLiteral("Conversation %1").arg(n);
        for (int m = 0; m < messages; ++m)
            conversation.messages.append(
                ChatMessage(m % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), text(m)));
        library.conversations.append(std::move(conversation));
    }
    return library;
}
