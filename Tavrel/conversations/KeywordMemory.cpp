#include "Tavrel/conversations/KeywordMemory.h"

#include "Tavrel/conversations/FoldedTextCache.h"
#include "Tavrel/conversations/KeywordIndex.h"
#include "Tavrel/platform/TextUnits.h"

#include <algorithm>

namespace {

constexpr qsizetype minimumTermLength = 4;
constexpr qsizetype charactersBefore = 150;
constexpr qsizetype excerptLength = 700;

const QSet<QString> &stopWords()
{
    static const QSet<QString> words = [] {
        const QString list = QStringLiteral("avec pour dans suis êtes etre être fait faire comment "
                                            "pourquoi quand quoi quel quelle quels quelles peux "
                                            "peut puis deux trois aide moi nous vous votre notre "
                                            "cette ceci cela comme mais plus moins très trop tout "
                                            "tous alors aussi encore avoir avais mon mes ton tes "
                                            "sont sera serait est une des les que qui pas sans "
                                            "commence commencer présente phrases maximum uniquement "
                                            "réponds répond exactement peux aider besoin perdu");
        QSet<QString> set;
        for (const QString &word : list.split(QLatin1Char(' ')))
            set.insert(word.normalized(QString::NormalizationForm_C));
        return set;
    }();
    return words;
}

// True when `offset` would split a user-perceived character: a term must not
// match "cafe" inside "café" written with a combining accent.
bool splitsCharacter(const QString &text, qsizetype offset)
{
    if (offset <= 0 || offset >= text.size())
        return false;
    const QChar next = text.at(offset);
    if (next.unicode() < 0x300 && text.at(offset - 1).unicode() < 0x300)
        return false;
    return TextUnits::boundaryAtOrBefore(QStringView(text).mid(std::max<qsizetype>(0, offset - 64), 128),
                                         std::min<qsizetype>(offset, 64)) != std::min<qsizetype>(offset, 64);
}

// The first occurrence of `term` that starts and ends on character boundaries.
qsizetype find(const QString &text, const QString &term)
{
    for (qsizetype from = 0;;) {
        const qsizetype at = text.indexOf(term, from);
        if (at < 0)
            return -1;
        if (!splitsCharacter(text, at) && !splitsCharacter(text, at + term.size()))
            return at;
        from = at + 1;
    }
}

// A matching message; its excerpt is cut only if it is among the kept ones.
struct Entry {
    qsizetype score;
    const Conversation *conversation;
    qsizetype position; // of the conversation in the library
    qsizetype message;
    qsizetype hit; // UTF-16 offset in the message's lower-cased form
};

// Best first: the higher score, then the earlier in the library.
bool ranksBefore(const Entry &a, const Entry &b)
{
    if (a.score != b.score)
        return a.score > b.score;
    return a.position != b.position ? a.position < b.position : a.message < b.message;
}

// Keeps the best entries seen so far, in rank order.
void keep(QList<Entry> &best, const Entry &entry)
{
    const auto at = std::upper_bound(best.begin(), best.end(), entry, ranksBefore);
    if (at - best.begin() >= KeywordMemory::maximumEntries)
        return;
    best.insert(at, entry);
    if (best.size() > KeywordMemory::maximumEntries)
        best.removeLast();
}

// The keywords found in one lower-cased message (those of `bits` only, all
// past the 64th): how many, and where the first one starts.
std::pair<qsizetype, qsizetype> scoreOf(const QString &lowered, const QStringList &keywords, quint64 bits)
{
    qsizetype score = 0;
    qsizetype hit = -1;
    for (qsizetype k = 0; k < keywords.size(); ++k) {
        if (k < KeywordIndex::maximumKeywords && !(bits & (quint64(1) << k)))
            continue;
        const qsizetype at = find(lowered, keywords.at(k));
        if (at < 0)
            continue;
        ++score;
        if (hit < 0 || at < hit)
            hit = at;
    }
    return {score, hit};
}

// Lower-casing keeps the characters where they are, so a character offset in
// the lower-cased form is one in the message itself.
QString excerptOf(const Entry &entry, const QString &lowered)
{
    const QString &text = entry.conversation->messages.at(entry.message).text;
    const qsizetype hitCharacters = TextUnits::graphemeCount(QStringView(lowered).left(entry.hit));
    const qsizetype start = std::max<qsizetype>(0, hitCharacters - charactersBefore);
    const QStringView rest = QStringView(text).mid(TextUnits::graphemeOffset(text, start));
    return TextUnits::graphemePrefix(rest, excerptLength);
}

} // namespace

namespace KeywordMemory {

QSet<QString> terms(const QString &question)
{
    const QString lowered = question.toLower();
    QSet<QString> result;
    for (QStringView piece : KeywordIndex::words(lowered)) {
        const QString composed = piece.toString().normalized(QString::NormalizationForm_C);
        if (TextUnits::graphemeCount(composed) >= minimumTermLength && !stopWords().contains(composed))
            result.insert(composed);
    }
    return result;
}

void prepare(const QList<Conversation> &conversations)
{
    KeywordIndex &index = KeywordIndex::shared();
    for (const Conversation &conversation : conversations) {
        if (!conversation.isTrashed())
            index.prepare(conversation);
    }
}

Extract build(const QString &question, const QList<Conversation> &conversations, const std::optional<QUuid> &selectedID,
              const std::optional<QUuid> &projectID, const std::function<bool()> &stopped)
{
    Extract extract;
    const QSet<QString> found = terms(question);
    if (found.isEmpty())
        return extract;
    const QStringList keywords(found.cbegin(), found.cend());

    // Conversations indexed ahead (and unchanged since) are read only where
    // their words contain a keyword; the others are read whole, their folded
    // text from the cache (the title first, then the messages).
    FoldedTextCache &cache = FoldedTextCache::conversations();
    KeywordIndex &index = KeywordIndex::shared();
    const bool useIndex = keywords.size() <= KeywordIndex::maximumKeywords;
    const KeywordIndex::Bits bits = useIndex ? index.keywordBits(keywords) : KeywordIndex::Bits();
    const quint64 allKeywords =
        keywords.size() >= KeywordIndex::maximumKeywords ? ~quint64(0) : (quint64(1) << keywords.size()) - 1;

    QList<CompactText::Needle> needles;
    needles.reserve(keywords.size());
    for (const QString &keyword : keywords)
        needles.append(CompactText::Needle(keyword));

    QList<Entry> best;
    std::vector<quint64> messageKeywords;
    for (qsizetype position = 0; position < conversations.size(); ++position) {
        if (stopped && stopped())
            return extract;
        const Conversation &conversation = conversations.at(position);
        if ((selectedID && conversation.id == *selectedID) || conversation.projectID != projectID ||
            conversation.isTrashed())
            continue;
        const auto indexed = useIndex ? index.find(conversation) : nullptr;
        if (indexed && indexed->generation == bits.generation) {
            messageKeywords.assign(size_t(conversation.messages.size()), 0);
            size_t from = 0;
            for (size_t m = 0; m < indexed->ends.size(); ++m) {
                for (; from < indexed->ends[m]; ++from) {
                    const size_t word = indexed->words[from];
                    messageKeywords[m] |= word < bits.ofWord.size() ? bits.ofWord[word] : allKeywords;
                }
            }
            // Read in library order, a message can only rank among the best
            // by scoring more than the last kept: one whose words hold no more
            // keywords than that is not read.
            for (qsizetype m = 0; m < conversation.messages.size(); ++m) {
                const quint64 holds = messageKeywords[size_t(m)];
                // Decoded only once it may rank.
                const MessageText &text = conversation.messages.at(m).text;
                if (!holds || text.isEmpty())
                    continue;
                const Entry bound{qsizetype(qPopulationCount(holds)), &conversation, position, m, 0};
                if (best.size() == maximumEntries && !ranksBefore(bound, best.last()))
                    continue;
                const auto [score, hit] = scoreOf(FoldedTextCache::lowerComposed(text.toString()), keywords, holds);
                if (score > 0)
                    keep(best, Entry{score, &conversation, position, m, hit});
            }
            continue;
        }

        const auto folded = cache.lookup(conversation.id, FoldedTextCache::conversationTexts(conversation));
        if (std::none_of(needles.cbegin(), needles.cend(),
                         [&](const CompactText::Needle &term) { return folded->containsAny(term); }))
            continue;
        for (qsizetype m = 0; m < conversation.messages.size(); ++m) {
            if (conversation.messages.at(m).text.isEmpty())
                continue;
            const auto [score, hit] = scoreOf(folded->foldedText(1 + m), keywords, allKeywords);
            if (score > 0)
                keep(best, Entry{score, &conversation, position, m, hit});
        }
    }

    QStringList blocks;
    QSet<QString> titles;
    for (const Entry &entry : std::as_const(best)) {
        const QString &title = entry.conversation->title;
        const QString lowered =
            FoldedTextCache::lowerComposed(entry.conversation->messages.at(entry.message).text.toString());
        blocks.append(QStringLiteral("Conversation : ") + title + QStringLiteral("\nExtrait : ") +
                      excerptOf(entry, lowered));
        titles.insert(title);
    }
    extract.block = blocks.join(QStringLiteral("\n\n"));
    extract.sources = QStringList(titles.cbegin(), titles.cend());
    std::sort(extract.sources.begin(), extract.sources.end());
    return extract;
}

} // namespace KeywordMemory
