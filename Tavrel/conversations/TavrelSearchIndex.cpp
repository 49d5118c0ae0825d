/*
 * Searches projects, conversations, messages and documents for a folded query and returns hits
 * with excerpts, up to a cap. Matching projects come first in the given order, then conversations
 * from the latest updated, each giving its own hit, then its messages, then its documents.
 * Conversation texts are matched in a cache by position, so the order built by searchableTexts and
 * the index arithmetic in findFirst must change together. Excerpts are cut from the original text:
 * the folded match is mapped back, widened to whole characters and surrounded with context.
 */
#include "Tavrel/conversations/TavrelSearchIndex.h"

#include "Tavrel/conversations/FoldedTextCache.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/TextUnits.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

// Counted in graphemes. The length without a match is the sum of the two contexts, 55 + 125 = 180.
constexpr qsizetype charactersBefore = 55;
constexpr qsizetype charactersAfter = 125;
constexpr qsizetype charactersWithoutMatch = 180;
// Grapheme walks look at a slice of the text this many UTF-16 units per
// character wide, so long documents cost no more than short ones.
constexpr qsizetype unitsPerCharacter = 32;
const QString ellipsis = QStringLiteral("…");

// A negative start means no match; end is exclusive.
struct Match {
    qsizetype start = -1; // UTF-16 offsets in the original text
    qsizetype end = -1;
};

// First occurrence of the folded query, mapped back to the original text.
// Folding works code point by code point, so the folded form of a prefix is
// a prefix of the folded whole: a short prefix is tried first.
Match firstMatch(QStringView text, const QString &foldedQuery)
{
    // Tried lengths grow fourfold, 4096, 16384, 65536 and so on, so a match near the start of a
    // long document spares folding the rest.
    qsizetype length = 4096;
    for (;;) {
        qsizetype cut = std::min(text.size(), length);
        // Takes in the second half of a surrogate pair, so that folding sees the whole code point.
        if (cut < text.size() && text.at(cut).isLowSurrogate())
            ++cut;
        const TextUnits::Folded folded = TextUnits::foldWithOffsets(text.left(cut));
        const qsizetype at = folded.text.indexOf(foldedQuery);
        // A match touching the end of a partial prefix is tried again with a longer one: marks
        // that fold to nothing may follow it in the text, and its end offset would fall before
        // them. The lookup past the match relies on origin having one entry more than the folded
        // text, needed when the match ends the text.
        if (at >= 0 && (at + foldedQuery.size() < folded.text.size() || cut == text.size()))
            return Match{folded.origin.at(at), folded.origin.at(at + foldedQuery.size())};
        if (cut == text.size())
            return {};
        length *= 4;
    }
}

QString flattened(QStringView text)
{
    // One character replaces one, so the length stays the same.
    QString result = text.toString();
    result.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return result;
}

// The offset `count` graphemes before `from` (or the slice's start).
qsizetype graphemesBefore(QStringView text, qsizetype from, qsizetype count)
{
    // For 55 characters the slice is at most 1760 units: from offset 5000 it starts at 3240. If
    // the characters are longer than 32 units on average, the walk ends at the slice's start with
    // fewer of them.
    const qsizetype sliceStart = std::max<qsizetype>(0, from - count * unitsPerCharacter);
    const QStringView slice = text.mid(sliceStart, from - sliceStart);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, slice.data(), slice.size());
    finder.setPosition(slice.size());
    qsizetype position = slice.size();
    for (qsizetype i = 0; i < count && position > 0; ++i) {
        position = finder.toPreviousBoundary();
        // The finder returns -1 when no boundary is left.
        if (position < 0)
            position = 0;
    }
    return sliceStart + position;
}

// The offset `count` graphemes after `from` (or the slice's end).
qsizetype graphemesAfter(QStringView text, qsizetype from, qsizetype count)
{
    // For 125 characters the slice is at most 4000 units, cut short at the end of the text.
    const qsizetype sliceEnd = std::min(text.size(), from + count * unitsPerCharacter);
    const QStringView slice = text.mid(from, sliceEnd - from);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, slice.data(), slice.size());
    qsizetype position = 0;
    for (qsizetype i = 0; i < count && position < slice.size(); ++i) {
        position = finder.toNextBoundary();
        if (position < 0)
            position = slice.size();
    }
    return from + position;
}

// The grapheme boundary at or after `offset`.
qsizetype boundaryAtOrAfter(QStringView text, qsizetype offset)
{
    if (offset <= 0 || offset >= text.size())
        return std::clamp<qsizetype>(offset, 0, text.size());
    const qsizetype before = TextUnits::boundaryAtOrBefore(text, offset);
    // For a character spanning units 10 to 14, offset 12 first goes back to 10, then one grapheme
    // forward to 14.
    return before == offset ? offset : graphemesAfter(text, before, 1);
}

QString excerptFolded(QStringView text, const QString &foldedQuery)
{
    const Match match = foldedQuery.isEmpty() ? Match{} : firstMatch(text, foldedQuery);
    // Also reached when a hit matched elsewhere, such as a document found by its name only; the
    // excerpt is then the beginning of the text.
    if (match.start < 0) {
        const QStringView head = text.left(charactersWithoutMatch * unitsPerCharacter);
        return TextUnits::graphemePrefix(head, charactersWithoutMatch);
    }
    // A match may begin or end inside a character, so both ends are first widened to boundaries,
    // then the context is added. In 1000 plain letters, a match at 200 to 205 gives 145 to 330,
    // with an ellipsis on both sides.
    const qsizetype start = graphemesBefore(text, TextUnits::boundaryAtOrBefore(text, match.start), charactersBefore);
    const qsizetype end = graphemesAfter(text, boundaryAtOrAfter(text, match.end), charactersAfter);
    QString result;
    if (start > 0)
        result += ellipsis;
    result += flattened(text.mid(start, end - start));
    if (end < text.size())
        result += ellipsis;
    return result;
}

QString locationOf(const Conversation &conversation, const QList<Project> &projects)
{
    // The order decides: trash hides the archive, and both hide the project. A project identifier
    // absent from the list falls through to the general location.
    if (conversation.isTrashed())
        return L("Corbeille");
    if (conversation.isArchived())
        return L("Archives");
    if (conversation.projectID) {
        for (const Project &project : projects) {
            if (project.id == *conversation.projectID)
                return project.name;
        }
    }
    return L("Conversations");
}

// The texts of a conversation in the cache's order: title, source, each
// message, then each document's name and text.
FoldedTextCache::Sources searchableTexts(const Conversation &conversation)
{
    FoldedTextCache::Sources texts;
    const qsizetype documents = conversation.documents ? conversation.documents->size() : 0;
    texts.reserve(2 + conversation.messages.size() + 2 * documents);
    texts.append(conversation.title);
    // A missing source still takes its slot, which keeps the messages starting at index 2. With 3
    // messages and 2 documents, the messages are 2 to 4, the first document 5 and 6, the second 7
    // and 8.
    texts.append(conversation.source.value_or(QString()));
    for (const ChatMessage &message : conversation.messages)
        texts.append(message.text);
    if (conversation.documents) {
        for (const TavrelDocument &document : *conversation.documents) {
            texts.append(document.name);
            texts.append(document.text);
        }
    }
    return texts;
}

} // namespace

namespace TavrelSearchIndex {

QString excerpt(const QString &text, const QString &query)
{
    return excerptFolded(text, TextUnits::fold(query));
}

QList<TavrelSearchHit> find(const QString &query, const QList<Conversation> &conversations,
                            const QList<Project> &projects, bool includeTrash)
{
    return findFirst(maximumHits, query, conversations, projects, includeTrash);
}

QList<TavrelSearchHit> findFirst(qsizetype limit, const QString &query, const QList<Conversation> &conversations,
                                 const QList<Project> &projects, bool includeTrash)
{
    QList<TavrelSearchHit> hits;
    // Each hit costs its excerpt: a caller showing a dozen asks for no more.
    const qsizetype cap = std::clamp<qsizetype>(limit, 0, maximumHits);
    if (cap == 0)
        return hits;
    const QString trimmed = TextUnits::trimmed(query);
    const QString folded = TextUnits::fold(trimmed);
    // A query of marks alone folds to nothing and would match everything.
    if (folded.isEmpty())
        return hits;

    for (const Project &project : projects) {
        if (hits.size() >= cap)
            return hits;
        // Projects are folded anew at each search, outside the cache. The excerpt comes from the
        // instructions even when only the name matched.
        if (TextUnits::fold(project.name).contains(folded) || TextUnits::fold(project.instructions).contains(folded)) {
            // The prefixes "p-" and "c-" set project and conversation hits apart from messages and
            // documents, which use their bare identifiers.
            hits.append(TavrelSearchHit{QStringLiteral("p-") + project.id.toString(QUuid::WithoutBraces).toUpper(),
                                        project.name, excerptFolded(project.instructions, folded), L("Projet"),
                                        std::nullopt, std::nullopt, project.id, std::nullopt});
        }
    }
    // The loop tests the cap only before each project, so a cap reached on the last one is caught
    // here.
    if (hits.size() >= cap)
        return hits;

    // Sorting pointers avoids copying conversations; they point into the caller's list, which must
    // not change during the search.
    QList<const Conversation *> ordered;
    ordered.reserve(conversations.size());
    for (const Conversation &conversation : conversations)
        ordered.append(&conversation);
    // Stable, so conversations with the same update time keep their library order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Conversation *a, const Conversation *b) { return a->updated > b->updated; });

    FoldedTextCache &cache = FoldedTextCache::search();
    const CompactText::Needle needle(folded);
    for (const Conversation *conversation : std::as_const(ordered)) {
        if (conversation->isTrashed() && !includeTrash)
            continue;
        const auto entry = cache.lookup(conversation->id, searchableTexts(*conversation));
        // One test over all texts rejects a conversation before any per-text test or string is
        // made for it.
        if (!entry->containsAny(needle))
            continue;
        const auto matches = [&](qsizetype index) { return entry->contains(needle, index); };
        const QString location = locationOf(*conversation, projects);
        const QString conversationText = conversation->id.toString(QUuid::WithoutBraces).toUpper();

        // Title and source share one hit, even when both match.
        if (matches(0) || matches(1)) {
            hits.append(TavrelSearchHit{QStringLiteral("c-") + conversationText, conversation->title,
                                        conversation->source.value_or(QString()), location, conversation->id,
                                        std::nullopt, conversation->projectID, std::nullopt});
        }
        if (hits.size() >= cap)
            return hits;
        for (qsizetype i = 0; i < conversation->messages.size(); ++i) {
            if (!matches(2 + i))
                continue;
            // The message is turned into a string only here, for the excerpt of an actual hit.
            const ChatMessage &message = conversation->messages.at(i);
            hits.append(TavrelSearchHit{message.id.toString(QUuid::WithoutBraces).toUpper(), conversation->title,
                                        excerptFolded(message.text.toString(), folded), location, conversation->id,
                                        message.id, conversation->projectID, std::nullopt});
            if (hits.size() >= cap)
                return hits;
        }
        if (conversation->documents) {
            // Each document takes two slots after the messages. With 3 messages base is 5, so
            // document 1 is tested at 7 for its name and 8 for its text, and gives one hit even if
            // both match.
            const qsizetype base = 2 + conversation->messages.size();
            for (qsizetype i = 0; i < conversation->documents->size(); ++i) {
                if (!matches(base + 2 * i) && !matches(base + 2 * i + 1))
                    continue;
                const TavrelDocument &document = conversation->documents->at(i);
                // The hit is titled with the document's name, so the conversation's title moves
                // into the location.
                hits.append(TavrelSearchHit{document.id.toString(QUuid::WithoutBraces).toUpper(), document.name,
                                            excerptFolded(document.text, folded),
                                            conversation->title + QStringLiteral(" · ") + location, conversation->id,
                                            std::nullopt, conversation->projectID, document.id});
                if (hits.size() >= cap)
                    return hits;
            }
        }
    }
    return hits;
}

} // namespace TavrelSearchIndex
