#pragma once

#include "Tavrel/library/Conversation.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <vector>

// The words of each conversation's messages (lower case, composed form, split
// as the keyword memory splits a question), built ahead on a worker so that a
// question looks up which messages may hold its keywords instead of reading
// every message. A word containing a keyword is all it tells: the keyword
// memory still checks those messages themselves. Thread-safe.
class KeywordIndex {
public:
    struct Entry {
        // The messages indexed, held so that a list the store changed since
        // no longer shares their data (lists copy on write).
        QList<ChatMessage> messages;
        // The ids of each message's words, each once, message after message;
        // message m's are those from ends[m - 1] (0 for the first) to ends[m].
        std::vector<quint32> words;
        std::vector<quint32> ends;
        quint64 generation = 0;
    };

    struct Bits {
        quint64 generation = 0;
        std::vector<quint64> ofWord; // indexed by word
    };

    static KeywordIndex &shared();

    void prepare(const Conversation &conversation);
    // The entry of this very conversation, or null when it changed since or
    // was never indexed.
    std::shared_ptr<const Entry> find(const Conversation &conversation) const;
    // For every word known so far, the bit of each keyword it contains (at
    // most 64 keywords). Valid for entries of the same generation; a word
    // past the end is one indexed since, which may contain any of them.
    Bits keywordBits(const QStringList &keywords) const;

    // The maximal runs of letters, marks and numbers of `text`.
    static QList<QStringView> words(QStringView text);

    static constexpr qsizetype maximumKeywords = 64;

    // A word as the index keys it: Qt's hash of a string costs more than ten
    // times this one on words this short, and every word of the library is
    // looked up once at start.
    struct Word {
        QStringView text;
        friend bool operator==(Word a, Word b) noexcept { return a.text == b.text; }
        friend size_t qHash(Word word, size_t seed) noexcept;
    };

private:
    // Far above any real library; past it the index starts over.
    static constexpr qsizetype wordCapacity = 4'000'000;

    // The words (m_mutex, taken first) and the entries (m_entriesMutex) are
    // locked apart: a question looks up every conversation's entry while the
    // worker is adding words.
    mutable QMutex m_mutex;
    mutable QMutex m_entriesMutex;
    quint64 m_generation = 1;
    // Keyed by views of m_words' own texts, which stay where they are while
    // the list grows: a word looked up is not copied.
    QHash<Word, quint32> m_ids;
    QStringList m_words;
    QHash<QUuid, std::shared_ptr<const Entry>> m_entries;
};
