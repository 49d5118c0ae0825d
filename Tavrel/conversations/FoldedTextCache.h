#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>

// The folded forms of one conversation's texts, kept for as long as the
// texts do not change. A text counts as unchanged while it shares its buffer
// with the copy held here (Qt strings copy on write, so a shared buffer
// cannot have been edited), or failing that when it compares equal; only the
// texts that changed are folded again. Thread-safe: the search window folds
// on a worker thread while the store folds on the main thread.
class FoldedTextCache {
public:
    using Fold = QString (*)(QStringView);

    struct Entry {
        QStringList sources; // the texts as folded, held to keep their buffers
        // Views into `joined`: valid while the entry lives; copy one to keep it.
        QStringList folded;
        // Every folded text, separated by U+FFFF: one search rules out a
        // whole conversation.
        QString joined;
    };

    explicit FoldedTextCache(Fold fold) : m_fold(fold) {}

    std::shared_ptr<const Entry> lookup(const QUuid &id, const QStringList &texts);

    // Case and accent folding (TextUnits::fold), used by the global search.
    static FoldedTextCache &search();
    // Lower case in canonical composed form, used by the keyword memory.
    static FoldedTextCache &lowercase();

    static constexpr QChar separator{0xFFFF};

private:
    // Far above any real library; past it the cache starts over, so entries
    // of deleted conversations cannot pile up.
    static constexpr qsizetype capacity = 100'000;

    Fold m_fold;
    QMutex m_mutex;
    QHash<QUuid, std::shared_ptr<const Entry>> m_entries;
};
