/*
 * Builds conversations whose titles, texts and dates are computed from their numbers alone, with
 * library() calling numbered() for each index from 0.
 */
#include "bench/support/BenchConversations.h"

namespace BenchConversations {

Conversation numbered(int n, int messages)
{
    Conversation c;
    c.title = QStringLiteral("Conversation %1 sur un sujet assez long").arg(n);
    c.updated = 1000.0 + n;
    for (int m = 0; m < messages; ++m) {
        ChatMessage message(
            m % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
            QStringLiteral("Message %1 de la conversation %2, avec un peu de texte pour peser comme une "
                           "vraie réponse, des phrases, des chiffres 12345 et des accents éèà.")
                .arg(m)
                .arg(n));
        // Message 2 of conversation 5 is dated 1007, later than that conversation's own `updated`,
        // 1005.
        message.createdAt = 1000.0 + n + m;
        c.messages.append(message);
    }
    return c;
}

Library library(int count, int messages)
{
    Library result;
    // Set to an empty list explicitly, not left at whatever a new Library holds.
    result.agents = QList<AgentConfig>{};
    for (int n = 0; n < count; ++n)
        result.conversations.append(numbered(n, messages));
    return result;
}

} // namespace BenchConversations
