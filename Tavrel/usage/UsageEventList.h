#pragma once

#include "Tavrel/usage/UsageEvent.h"

#include <QList>

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

// A list of usage events that readers hold while it grows: a copy costs a
// reference, and an append never copies the events that copies hold.
//
// The events live in pieces. A list given whole is one piece, shared as it
// is; appends go to pieces with room made ahead, which they fill in place.
// A piece's events never change once written, so a copy (on any thread)
// reads its first size() events while the list it came from appends after
// them. When two lists that share a piece both append, the first to reach
// the next slot writes it and the other copies only that piece's events
// before appending; the others stay shared.
//
// Like QList, one list is used by one thread at a time; its copies are
// independent.
class UsageEventList {
    struct Piece;
    struct Part {
        std::shared_ptr<Piece> piece;
        qsizetype start = 0; // of the piece's first event in the list
    };

public:
    using value_type = UsageEvent;

    UsageEventList() = default;
    // Shares `events` as they are.
    UsageEventList(QList<UsageEvent> events);
    UsageEventList(std::initializer_list<UsageEvent> events);

    qsizetype size() const { return m_size; }
    qsizetype count() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    const UsageEvent &at(qsizetype index) const;
    const UsageEvent &operator[](qsizetype index) const { return at(index); }
    const UsageEvent &first() const { return at(0); }
    const UsageEvent &last() const { return at(m_size - 1); }

    void append(UsageEvent event);
    void append(const QList<UsageEvent> &events);
    void append(const UsageEventList &events);

    // The events as one QList: the list given whole when that is all it
    // holds, a copy otherwise.
    QList<UsageEvent> toList() const;
    // A copy of `length` events from `from` (-1: to the end).
    QList<UsageEvent> mid(qsizetype from, qsizetype length = -1) const;

    // Whether the two lists hold the very same events (not equal ones): one
    // was copied from the other, with no append since on either.
    bool isSameAs(const UsageEventList &other) const;
    // Whether the first `count` events are stored once for both lists.
    bool sharesFirst(const UsageEventList &other, qsizetype count) const;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = UsageEvent;
        using difference_type = qsizetype;
        using pointer = const UsageEvent *;
        using reference = const UsageEvent &;

        const_iterator() = default;
        reference operator*() const { return m_list->at(m_index, m_cursor); }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type n) const { return *(*this + n); }
        const_iterator &operator++() { return ++m_index, *this; }
        const_iterator operator++(int) { const_iterator was = *this; ++m_index; return was; }
        const_iterator &operator--() { return --m_index, *this; }
        const_iterator operator--(int) { const_iterator was = *this; --m_index; return was; }
        const_iterator &operator+=(difference_type n) { return m_index += n, *this; }
        const_iterator &operator-=(difference_type n) { return m_index -= n, *this; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator &a, const const_iterator &b)
        {
            return a.m_index - b.m_index;
        }
        friend bool operator==(const const_iterator &a, const const_iterator &b) { return a.m_index == b.m_index; }
        friend auto operator<=>(const const_iterator &a, const const_iterator &b) { return a.m_index <=> b.m_index; }

    private:
        friend class UsageEventList;
        const_iterator(const UsageEventList *list, qsizetype index) : m_list(list), m_index(index) {}
        const UsageEventList *m_list = nullptr;
        qsizetype m_index = 0;
        // The part last read, so that a walk finds each event at once.
        mutable qsizetype m_cursor = 0;
    };
    using iterator = const_iterator;

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, m_size}; }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    friend bool operator==(const UsageEventList &a, const UsageEventList &b);

private:
    struct Piece {
        // A list given whole, or room for `capacity` events filled in order.
        QList<UsageEvent> given;
        std::vector<UsageEvent> grown;
        const UsageEvent *data = nullptr;
        qsizetype capacity = 0;
        // Slots written, or taken by an append about to write them.
        std::atomic<qsizetype> filled{0};
    };
    const UsageEvent &at(qsizetype index, qsizetype &cursor) const;
    qsizetype partOf(qsizetype index) const;
    // Makes room for one more event at the end, and returns the piece to
    // write it into.
    Piece &roomForOne();

    // Shared between copies until one adds a piece.
    QList<Part> m_parts;
    qsizetype m_size = 0;
};
