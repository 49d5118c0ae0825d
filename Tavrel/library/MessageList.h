#pragma once

#include "Tavrel/library/ChatMessage.h"

#include <QList>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>

// A conversation's messages. The library read at launch leaves each list as
// a checked source, built on first access, so that the window shows before a
// large library's hundreds of thousands of messages are made. The build runs
// once whichever thread asks first; copies share it. Read as a QList
// through list() or the members below; any change builds first, then the
// list is the copy's own.
class MessageList {
public:
    using Build = std::function<QList<ChatMessage>()>;
    using value_type = ChatMessage;
    using const_iterator = QList<ChatMessage>::const_iterator;
    using iterator = QList<ChatMessage>::iterator;
    using const_reverse_iterator = QList<ChatMessage>::const_reverse_iterator;

    MessageList() = default;
    MessageList(QList<ChatMessage> list) : m_list(std::move(list)) {}
    MessageList(std::initializer_list<ChatMessage> list) : m_list(list) {}
    // Built by `build` on first access; `size` is how many it will hold.
    static MessageList pending(Build build, qsizetype size);

    const QList<ChatMessage> &list() const;
    QList<ChatMessage> &list();
    operator const QList<ChatMessage> &() const { return list(); }
    // Whether the list is still to be built (copies share one build).
    bool isPending() const;
    // Builds now, and lets the source go.
    void build() const { (void)list(); }

    qsizetype size() const;
    qsizetype count() const { return size(); }
    qsizetype length() const { return size(); }
    bool isEmpty() const { return size() == 0; }
    bool empty() const { return isEmpty(); }

    const ChatMessage &at(qsizetype i) const { return list().at(i); }
    const ChatMessage &operator[](qsizetype i) const { return list()[i]; }
    ChatMessage &operator[](qsizetype i) { return list()[i]; }
    const ChatMessage &first() const { return list().first(); }
    ChatMessage &first() { return list().first(); }
    const ChatMessage &last() const { return list().last(); }
    ChatMessage &last() { return list().last(); }
    const ChatMessage &constFirst() const { return list().constFirst(); }
    const ChatMessage &constLast() const { return list().constLast(); }
    const ChatMessage *constData() const { return list().constData(); }
    QList<ChatMessage> mid(qsizetype pos, qsizetype length = -1) const { return list().mid(pos, length); }
    bool isSharedWith(const MessageList &other) const;

    const_iterator begin() const { return list().cbegin(); }
    const_iterator end() const { return list().cend(); }
    const_iterator cbegin() const { return list().cbegin(); }
    const_iterator cend() const { return list().cend(); }
    const_reverse_iterator crbegin() const { return list().crbegin(); }
    const_reverse_iterator crend() const { return list().crend(); }
    iterator begin() { return list().begin(); }
    iterator end() { return list().end(); }

    void append(const ChatMessage &message) { list().append(message); }
    void append(ChatMessage &&message) { list().append(std::move(message)); }
    void append(const QList<ChatMessage> &messages) { list().append(messages); }
    void push_back(const ChatMessage &message) { list().push_back(message); }
    void prepend(const ChatMessage &message) { list().prepend(message); }
    void insert(qsizetype i, const ChatMessage &message) { list().insert(i, message); }
    void reserve(qsizetype size) { list().reserve(size); }
    void clear() { *this = MessageList(); }
    void removeAt(qsizetype i) { list().removeAt(i); }
    void remove(qsizetype i, qsizetype n = 1) { list().remove(i, n); }
    void removeFirst() { list().removeFirst(); }
    void removeLast() { list().removeLast(); }
    ChatMessage takeLast() { return list().takeLast(); }
    template <typename Predicate> qsizetype removeIf(Predicate predicate) { return list().removeIf(predicate); }

    friend bool operator==(const MessageList &a, const MessageList &b);
    friend bool operator==(const MessageList &a, const QList<ChatMessage> &b) { return a.list() == b; }

private:
    struct Pending {
        std::once_flag once;
        Build build;
        QList<ChatMessage> built;
        qsizetype size = 0;
        std::atomic<bool> done = false;
    };

    QList<ChatMessage> m_list;
    std::shared_ptr<Pending> m_pending;
};
