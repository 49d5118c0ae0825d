/*
 * Builds the memory block for a question and records in the store the sources it came from.
 */
#include "Tavrel/store/AssistantStore.h"

#include "Tavrel/conversations/KeywordMemory.h"

QString AssistantStore::memory(const QString &question)
{
    // Cleared first, so that an earlier question's sources do not stay listed when memory is off.
    setMemorySources({});
    if (!m_useMemory)
        return QString();
    const Conversation *conversation = selected();
    const KeywordMemory::Extract extract = KeywordMemory::build(question, m_conversations, m_selectedID,
                                                                conversation ? conversation->projectID : std::nullopt);
    setMemorySources(extract.sources);
    return extract.block;
}
