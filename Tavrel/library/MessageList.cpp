/*
 * Keeps messages either in a plain list or in a shared pending block that the first read fills
 * once for its copies. Reads go through the const list(); the non-const one moves or shares the
 * built messages into m_list and drops the block, so changes stay with that copy.
 */
#include "Tavrel/library/MessageList.h"

MessageList MessageList::pending(Build build, qsizetype size)
{
    MessageList list;
    list.m_pending = std::make_shared<Pending>();
    list.m_pending->build = std::move(build);
    list.m_pending->size = size;
    return list;
}

const QList<ChatMessage> &MessageList::list() const
{
    if (!m_pending)
        return m_list;
    Pending &pending = *m_pending;
    // Threads that come during the build wait here; if the build throws, the next call tries
    // again.
    std::call_once(pending.once, [&pending] {
        pending.built = pending.build();
        Q_ASSERT(pending.built.size() == pending.size);
        // The source (the parsed file) goes with the last list built from it.
        pending.build = nullptr;
        // Pairs with the acquire in isPending(): a thread that sees true also sees the finished
        // list.
        pending.done.store(true, std::memory_order_release);
    });
    return pending.built;
}

QList<ChatMessage> &MessageList::list()
{
    if (m_pending) {
        // as_const picks the building overload; a plain list() would call itself without end.
        const QList<ChatMessage> &built = std::as_const(*this).list();
        // No other copy reads it: it is taken rather than copied.
        if (m_pending.use_count() == 1)
            m_list = std::move(m_pending->built);
        else
            m_list = built;
        m_pending.reset();
    }
    return m_list;
}

bool MessageList::isPending() const
{
    return m_pending && !m_pending->done.load(std::memory_order_acquire);
}

qsizetype MessageList::size() const
{
    if (m_pending)
        return m_pending->size;
    return m_list.size();
}

bool MessageList::isSharedWith(const MessageList &other) const
{
    if (m_pending && m_pending == other.m_pending)
        return true;
    return list().isSharedWith(other.list());
}

bool operator==(const MessageList &a, const MessageList &b)
{
    if (a.m_pending && a.m_pending == b.m_pending)
        return true;
    return a.list() == b.list();
}
