#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QUuid>

#include "Tavrel/library/CompactText.h"
#include "Tavrel/library/Conversation.h"
#include "Tavrel/library/MessageText.h"

#include <bitset>
#include <memory>
#include <variant>
#include <vector>

// The folded forms of one conversation's texts, kept for as long as the
// texts do not change. A text counts as unchanged while it shares its buffer
// with the copy held here (Qt strings copy on write, so a shared buffer
// cannot have been edited), or failing that when it compares equal; only the
// texts that changed are folded again. Thread-safe: the search window folds
// on a worker thread while the store folds on the main thread.
//
// Most texts fold to themselves with their ASCII capitals lowered: those are
// searched in the records' own buffers (CompactText::Needle::inLowered), and
// only the others keep a folded copy.
class FoldedTextCache {
public:
    using Fold = QString (*)(QStringView);
    // A text as its record holds it, sharing its buffer: UTF-16 (a title, a
    // document) or UTF-8 (a message).
    using Source = std::variant<QString, MessageText>;
    using Sources = QList<Source>;
    // The cache's first fold, or its second where it has one.
    enum class By { fold, otherFold };

    struct Entry {
        // The texts as folded, held to keep their buffers: the records' own.
        Sources sources;
        // The folded texts that differ from their source lowered in ASCII,
        // compact, one after the other.
        QByteArray exceptions;
        struct Span {
            qsizetype text;
            qsizetype start;
            qsizetype size;
        };
        // Where each fold's exceptions are in `exceptions`, by text. A text
        // whose two folds are alike has one copy for both.
        std::vector<Span> spans[2];
        bool hasOther = false;

        qsizetype size() const { return sources.size(); }
        // Whether text `index` folded holds the (folded) needle.
        bool contains(const CompactText::Needle &needle, qsizetype index, By by = By::fold) const;
        // Whether any of the texts does: a match never runs from one text into the next.
        bool containsAny(const CompactText::Needle &needle, By by = By::fold) const;
        QString foldedText(qsizetype index, By by = By::fold) const;

    private:
        friend class FoldedTextCache;
        const std::vector<Span> &spansBy(By by) const;
        const Span *exception(qsizetype index, By by) const;
        QByteArrayView bytes(const Span &span) const;
    };

    explicit FoldedTextCache(Fold fold, Fold other = nullptr);

    std::shared_ptr<const Entry> lookup(const QUuid &id, const Sources &texts);

    // Case and accent folding (TextUnits::fold), used by the global search.
    static FoldedTextCache &search();
    // One conversation's title then its messages (conversationTexts), in
    // lower case and canonical composed form for the keyword memory, and for
    // the sidebar's search in case-folded composed form (accents kept), which
    // is the same text but for a few characters.
    static FoldedTextCache &conversations();
    static Sources conversationTexts(const Conversation &conversation);
    // The keyword memory's fold: lower case, canonical composed form.
    static QString lowerComposed(QStringView text);
    // The sidebar's fold: case folded, accents kept, canonical composed form.
    static QString sidebarFold(QStringView text);

private:
    // Far above any real library; past it the cache starts over, so entries
    // of deleted conversations cannot pile up.
    static constexpr qsizetype capacity = 100'000;

    using Units = std::bitset<0x10000>;
    static Units loweredAlone(Fold fold);

    Fold m_fold;
    Fold m_other;
    // The UTF-16 units a fold maps to their ASCII lowering, whatever stands
    // beside them: a text made of them alone needs no folding.
    Units m_loweredAlone;
    Units m_otherLoweredAlone;
    QMutex m_mutex;
    QHash<QUuid, std::shared_ptr<const Entry>> m_entries;
};
