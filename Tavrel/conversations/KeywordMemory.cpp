#include "Tavrel/conversations/KeywordMemory.h"

#include "Tavrel/conversations/FoldedTextCache.h"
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

bool isWordPart(char32_t codePoint)
{
    switch (QChar::category(codePoint)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
        return true;
    default:
        return false;
    }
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
    qsizetype message;
    qsizetype hit; // UTF-16 offset in the message's lower-cased form
};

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
    QString piece;
    const auto flush = [&] {
        if (!piece.isEmpty()) {
            const QString composed = piece.normalized(QString::NormalizationForm_C);
            if (TextUnits::graphemeCount(composed) >= minimumTermLength && !stopWords().contains(composed))
                result.insert(composed);
            piece.clear();
        }
    };
    for (qsizetype i = 0; i < lowered.size();) {
        char32_t codePoint = lowered.at(i).unicode();
        qsizetype width = 1;
        if (lowered.at(i).isHighSurrogate() && i + 1 < lowered.size() && lowered.at(i + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(lowered.at(i), lowered.at(i + 1));
            width = 2;
        }
        if (isWordPart(codePoint))
            piece += QStringView(lowered).mid(i, width);
        else
            flush();
        i += width;
    }
    flush();
    return result;
}

void prepare(const QList<Conversation> &conversations)
{
    FoldedTextCache &cache = FoldedTextCache::conversations();
    for (const Conversation &conversation : conversations) {
        if (!conversation.isTrashed())
            cache.lookup(conversation.id, FoldedTextCache::conversationTexts(conversation));
    }
}

Extract build(const QString &question, const QList<Conversation> &conversations, const std::optional<QUuid> &selectedID,
              const std::optional<QUuid> &projectID)
{
    Extract extract;
    const QSet<QString> found = terms(question);
    if (found.isEmpty())
        return extract;
    const QStringList keywords(found.cbegin(), found.cend());

    // The cache holds the title first, then the messages.
    FoldedTextCache &cache = FoldedTextCache::conversations();
    QList<Entry> entries;
    for (const Conversation &conversation : conversations) {
        if ((selectedID && conversation.id == *selectedID) || conversation.projectID != projectID ||
            conversation.isTrashed())
            continue;
        const auto folded = cache.lookup(conversation.id, FoldedTextCache::conversationTexts(conversation));
        if (std::none_of(keywords.cbegin(), keywords.cend(),
                         [&](const QString &term) { return folded->joined.contains(term); }))
            continue;

        for (qsizetype m = 0; m < conversation.messages.size(); ++m) {
            const QString &text = conversation.messages.at(m).text;
            if (text.isEmpty())
                continue;
            const QString &lowered = folded->folded.at(1 + m);
            qsizetype score = 0;
            qsizetype hit = -1;
            for (const QString &term : keywords) {
                const qsizetype at = find(lowered, term);
                if (at < 0)
                    continue;
                ++score;
                if (hit < 0 || at < hit)
                    hit = at;
            }
            if (score == 0)
                continue;
            entries.append(Entry{score, &conversation, m, hit});
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.score > b.score; });
    if (entries.size() > maximumEntries)
        entries.resize(maximumEntries);

    QStringList blocks;
    QSet<QString> titles;
    for (const Entry &entry : std::as_const(entries)) {
        const auto folded =
            cache.lookup(entry.conversation->id, FoldedTextCache::conversationTexts(*entry.conversation));
        const QString &title = entry.conversation->title;
        blocks.append(QStringLiteral("Conversation : ") + title + QStringLiteral("\nExtrait : ") +
                      excerptOf(entry, folded->folded.at(1 + entry.message)));
        titles.insert(title);
    }
    extract.block = blocks.join(QStringLiteral("\n\n"));
    extract.sources = QStringList(titles.cbegin(), titles.cend());
    std::sort(extract.sources.begin(), extract.sources.end());
    return extract;
}

} // namespace KeywordMemory
