/*
 * Stores a growing list as parts, each a start index and a shared piece of events. Reads find the
 * part by its start and then index into the piece. An append first claims the next slot through
 * the piece's atomic counter, then writes the event, then raises the list's own size. That claim
 * lets copies share a piece: only one list can win a slot, and the loser moves to a piece of its
 * own.
 */
#include "Tavrel/usage/UsageEventList.h"

#include <algorithm>

namespace {

// Room made ahead for appends: little for a short list, a few thousand
// events for a year of them, so that a piece is added rarely and the list
// of pieces stays short.
qsizetype roomFor(qsizetype size)
{
    // 100 events give the minimum of 16, 800 give 100, and from 32768 on it stays at 4096.
    return std::clamp<qsizetype>(size / 8, 16, 4096);
}

} // namespace

UsageEventList::UsageEventList(QList<UsageEvent> events)
{
    // No part is made for an empty list, so every part holds at least one event and the starts
    // strictly increase.
    if (events.isEmpty())
        return;
    auto piece = std::make_shared<Piece>();
    piece->given = std::move(events);
    piece->data = piece->given.constData();
    piece->capacity = piece->given.size();
    // Full from the beginning: the first append finds no room here and opens a new piece, leaving
    // the given list untouched.
    piece->filled.store(piece->capacity, std::memory_order_relaxed);
    m_size = piece->capacity;
    m_parts.append(Part{std::move(piece), 0});
}

UsageEventList::UsageEventList(std::initializer_list<UsageEvent> events) : UsageEventList(QList<UsageEvent>(events))
{
}

qsizetype UsageEventList::partOf(qsizetype index) const
{
    // Finds the first part that starts after `index` and steps back one. With starts 0, 100 and
    // 116, index 100 gives part 1. The index must not be negative.
    const auto found = std::upper_bound(m_parts.cbegin(), m_parts.cend(), index,
                                        [](qsizetype wanted, const Part &part) { return wanted < part.start; });
    return qsizetype(found - m_parts.cbegin()) - 1;
}

const UsageEvent &UsageEventList::at(qsizetype index) const
{
    Q_ASSERT(index >= 0 && index < m_size);
    const Part &part = m_parts.at(partOf(index));
    return part.piece->data[index - part.start];
}

const UsageEvent &UsageEventList::at(qsizetype index, qsizetype &cursor) const
{
    Q_ASSERT(index >= 0 && index < m_size);
    const qsizetype parts = m_parts.size();
    // The cursor is only a hint: one left over from another position or past the last part leads
    // to a new search.
    if (cursor >= parts || index < m_parts.at(cursor).start ||
        (cursor + 1 < parts && index >= m_parts.at(cursor + 1).start))
        cursor = partOf(index);
    const Part &part = m_parts.at(cursor);
    return part.piece->data[index - part.start];
}

// Returns a piece whose next slot is already claimed but not yet written. The caller must push
// exactly one event and then raise m_size.
UsageEventList::Piece &UsageEventList::roomForOne()
{
    if (!m_parts.isEmpty()) {
        const Part &last = m_parts.constLast();
        Piece &piece = *last.piece;
        // This list's share of the piece, which can be less than `filled` once a copy has
        // appended.
        const qsizetype mine = m_size - last.start;
        if (mine < piece.capacity) {
            qsizetype expected = mine;
            // With two copies at 5 events, the first turns 5 into 6 and may write; the second
            // finds 6 where it expects 5 and fails.
            if (piece.filled.compare_exchange_strong(expected, mine + 1, std::memory_order_acq_rel))
                return piece;
            // A copy of this list wrote that slot already: this list goes on
            // in a piece of its own, made from its events of the last one.
            auto own = std::make_shared<Piece>();
            own->capacity = std::max(mine + 1, roomFor(m_size));
            own->grown.reserve(size_t(own->capacity));
            // Reads only the first `mine` slots, never those a copy may be writing now.
            own->grown.assign(piece.data, piece.data + mine);
            own->data = own->grown.data();
            own->filled.store(mine + 1, std::memory_order_relaxed);
            // Taken before the move empties `own`. The old `piece` must not be used after the next
            // line, which drops this list's hold on it.
            Piece &made = *own;
            m_parts.last().piece = std::move(own);
            return made;
        }
    }
    // Reached when the list is empty or its last piece is full; the new part starts at the current
    // size.
    auto fresh = std::make_shared<Piece>();
    fresh->capacity = roomFor(m_size);
    fresh->grown.reserve(size_t(fresh->capacity));
    fresh->data = fresh->grown.data();
    fresh->filled.store(1, std::memory_order_relaxed);
    Piece &made = *fresh;
    m_parts.append(Part{std::move(fresh), m_size});
    return made;
}

void UsageEventList::append(UsageEvent event)
{
    Piece &piece = roomForOne();
    // Within the room reserved: the events already there stay where they are.
    piece.grown.push_back(std::move(event));
    // Raised last, so the size covers only written events.
    ++m_size;
}

void UsageEventList::append(const QList<UsageEvent> &events)
{
    if (m_size == 0) {
        *this = UsageEventList(events);
        return;
    }
    for (const UsageEvent &event : events)
        append(event);
}

void UsageEventList::append(const UsageEventList &events)
{
    // An empty list takes over the other's parts and copies no events.
    if (m_size == 0) {
        *this = events;
        return;
    }
    // Appending a list to itself doubles it: the end is fixed before the loop, and each event is
    // copied into the argument before the parts change.
    for (const UsageEvent &event : events)
        append(event);
}

QList<UsageEvent> UsageEventList::toList() const
{
    // A piece filled by appends has an empty `given`, so the sizes match only for a list given
    // whole.
    if (m_parts.size() == 1 && m_parts.constFirst().piece->given.size() == m_size)
        return m_parts.constFirst().piece->given;
    return mid(0);
}

QList<UsageEvent> UsageEventList::mid(qsizetype from, qsizetype length) const
{
    // As QList::mid() counts them.
    if (from < 0) {
        // The positions before 0 use up part of the length: mid(-2, 5) returns the first 3 events.
        if (length >= 0)
            length = std::max<qsizetype>(0, length + from);
        from = 0;
    }
    from = std::min(from, m_size);
    const qsizetype end = length < 0 ? m_size : std::min(m_size, from + length);
    QList<UsageEvent> result;
    if (from >= end)
        return result;
    result.reserve(end - from);
    for (qsizetype part = partOf(from); part < m_parts.size() && m_parts.at(part).start < end; ++part) {
        const Part &held = m_parts.at(part);
        const qsizetype first = std::max(from, held.start) - held.start;
        // Bounded by the next start or by m_size, not by what the piece holds, since copies may
        // have added more. With starts 0 and 100, mid(98, 4) takes two events from each part.
        const qsizetype last = std::min(end, part + 1 < m_parts.size() ? m_parts.at(part + 1).start : m_size) -
                               held.start;
        result.append(QList<UsageEvent>(held.piece->data + first, held.piece->data + last));
    }
    return result;
}

bool UsageEventList::isSameAs(const UsageEventList &other) const
{
    if (m_size != other.m_size || m_parts.size() != other.m_parts.size())
        return false;
    // Equal starts and sizes give equal bounds, so matching data addresses are enough. Two empty
    // lists count as the same.
    for (qsizetype i = 0; i < m_parts.size(); ++i) {
        if (m_parts.at(i).start != other.m_parts.at(i).start ||
            m_parts.at(i).piece->data != other.m_parts.at(i).piece->data)
            return false;
    }
    return true;
}

bool UsageEventList::sharesFirst(const UsageEventList &other, qsizetype count) const
{
    if (count > m_size || count > other.m_size)
        return false;
    // Parts from `count` on are not looked at, so the lists may differ there; a count of 0 is true
    // for any two lists.
    for (qsizetype part = 0; part < m_parts.size() && m_parts.at(part).start < count; ++part) {
        const qsizetype start = m_parts.at(part).start;
        const qsizetype end = std::min(count, part + 1 < m_parts.size() ? m_parts.at(part + 1).start : m_size);
        // The same storage for the first and the last event of this part,
        // within one piece of the other list: the same for all between.
        if (&other.at(start) != &at(start) || &other.at(end - 1) != &at(end - 1) ||
            other.partOf(start) != other.partOf(end - 1))
            return false;
    }
    return true;
}

bool operator==(const UsageEventList &a, const UsageEventList &b)
{
    if (a.size() != b.size())
        return false;
    // Shared storage settles it without comparing events; otherwise they are compared one by one.
    return a.isSameAs(b) || std::equal(a.begin(), a.end(), b.begin());
}
