#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QUuid>

#include "Tavrel/conversations/CompactText.h"
#include "Tavrel/library/Conversation.h"

#include <memory>
#include <vector>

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
        // Every folded text in compact form (CompactText), each followed by
        // the separator's bytes: one search rules out a whole conversation.
        QByteArray joined;
        // Where each folded text starts in `joined`.
        std::vector<qsizetype> starts;
        // With a second fold: its joined form, kept only where it differs
        // from `joined` (rare characters such as µ or ſ); otherwise empty.
        QByteArray otherJoined;
        bool otherDiffers = false;

        qsizetype size() const { return qsizetype(starts.size()); }
        // The folded text `index`, compact, without its separator.
        QByteArrayView folded(qsizetype index) const;
        QString foldedText(qsizetype index) const { return CompactText::decode(folded(index)); }
        const QByteArray &joinedByOtherFold() const { return otherDiffers ? otherJoined : joined; }
    };

    explicit FoldedTextCache(Fold fold, Fold other = nullptr) : m_fold(fold), m_other(other) {}

    std::shared_ptr<const Entry> lookup(const QUuid &id, const QStringList &texts);

    // Case and accent folding (TextUnits::fold), used by the global search.
    static FoldedTextCache &search();
    // One conversation's title then its messages (conversationTexts), in
    // lower case and canonical composed form for the keyword memory, and for
    // the sidebar's search in case-folded composed form (accents kept), which
    // is the same text but for a few characters: both share one copy.
    static FoldedTextCache &conversations();
    static QStringList conversationTexts(const Conversation &conversation);
    // The keyword memory's fold: lower case, canonical composed form.
    static QString lowerComposed(QStringView text);
    // The sidebar's fold: case folded, accents kept, canonical composed form.
    static QString sidebarFold(QStringView text);

    static constexpr QChar separator{0xFFFF};
    // The separator in compact form.
    static QByteArrayView compactSeparator() { return "\xEF\xBF\xBF"; }

private:
    // Far above any real library; past it the cache starts over, so entries
    // of deleted conversations cannot pile up.
    static constexpr qsizetype capacity = 100'000;

    Fold m_fold;
    Fold m_other;
    QMutex m_mutex;
    QHash<QUuid, std::shared_ptr<const Entry>> m_entries;
};
