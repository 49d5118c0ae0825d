/*
 * Splits the folded messages of each conversation into words and numbers every distinct word once
 * in a vocabulary shared by all conversations. An entry keeps, for each message, the sorted
 * numbers of its words. keywordBits then tests the keywords against the vocabulary instead of the
 * texts, and its masks fit only entries of the same generation. Where both locks are needed,
 * m_mutex is taken before m_entriesMutex; find takes only the second.
 */
#include "Tavrel/conversations/KeywordIndex.h"

#include "Tavrel/conversations/FoldedTextCache.h"

#include <QMutexLocker>

#include <algorithm>

namespace {

bool isKeywordPart(char32_t codePoint)
{
    // Most of a library's text: its letters and digits alone, without the
    // Unicode tables.
    if (codePoint < 0x80)
        return (codePoint >= 'a' && codePoint <= 'z') || (codePoint >= 'A' && codePoint <= 'Z') ||
               (codePoint >= '0' && codePoint <= '9');
    // Combining marks count as part of a word, so an accent stored apart does not split it.
    // Punctuation, symbols and spaces do.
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

} // namespace

size_t qHash(KeywordIndex::Word word, size_t seed) noexcept
{
    // FNV-1a over the UTF-16 units, then mixed so that the low bits, which
    // pick the bucket, depend on every unit.
    quint64 hash = 14695981039346656037ull ^ quint64(seed);
    for (const QChar unit : word.text) {
        hash ^= unit.unicode();
        hash *= 1099511628211ull;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    return size_t(hash);
}

KeywordIndex &KeywordIndex::shared()
{
    static KeywordIndex index;
    return index;
}

// The words are views into `text`, which must outlive them. For "ab 12-c" the loop closes "ab" at
// 2 and "12" at 5, and "c", which reaches the end, is added after it. No empty word is produced.
QList<QStringView> KeywordIndex::words(QStringView text)
{
    QList<QStringView> result;
    qsizetype start = -1;
    for (qsizetype i = 0; i < text.size();) {
        char32_t codePoint = text.at(i).unicode();
        qsizetype width = 1;
        // A pair is judged as one character. A lone surrogate is no letter, so it separates words.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            width = 2;
        }
        if (isKeywordPart(codePoint)) {
            if (start < 0)
                start = i;
        } else if (start >= 0) {
            result.append(text.mid(start, i - start));
            start = -1;
        }
        i += width;
    }
    if (start >= 0)
        result.append(text.mid(start));
    return result;
}

void KeywordIndex::prepare(const Conversation &conversation)
{
    if (find(conversation))
        return;
    // The folded texts are those the sidebar's fold keeps: read, not folded again.
    const auto folded =
        FoldedTextCache::conversations().lookup(conversation.id, FoldedTextCache::conversationTexts(conversation));
    auto entry = std::make_shared<Entry>();
    // Shares the buffer of the conversation's list. While it is held, an edit moves the
    // conversation to another buffer, which is how find notices the change.
    entry->messages = conversation.messages;
    // Folded before taking the lock, which a question's lookups share.
    QStringList texts;
    texts.reserve(conversation.messages.size());
    // Text 0 is the title, which is not indexed.
    for (qsizetype m = 0; m < conversation.messages.size(); ++m)
        texts.append(folded->foldedText(1 + m));

    {
        QMutexLocker lock(&m_mutex);
        if (m_words.size() >= wordCapacity) {
            // The keys in m_ids are views of the strings in m_words, so they go first. Entries
            // hold numbers from the old vocabulary and go too; the new generation tells apart any
            // still in use elsewhere.
            m_ids.clear();
            m_words.clear();
            QMutexLocker entries(&m_entriesMutex);
            m_entries.clear();
            ++m_generation;
        }
        entry->generation = m_generation;
        entry->ends.reserve(size_t(texts.size()));
        for (qsizetype m = 0; m < texts.size(); ++m) {
            const qsizetype first = qsizetype(entry->words.size());
            for (QStringView word : words(texts.at(m))) {
                auto id = m_ids.constFind(Word{word});
                if (id == m_ids.constEnd()) {
                    m_words.append(word.toString());
                    // The key must view the stored string, since `word` points into texts that die
                    // with this call. The string's characters stay where they are when m_words
                    // grows, and the number is its position there.
                    id = m_ids.insert(Word{m_words.last()}, quint32(m_words.size() - 1));
                }
                entry->words.push_back(*id);
            }
            // Only this message's part is sorted and stripped of duplicates. Words 4, 2, 4 then a
            // message without words then 7 give the list 2, 4, 7 and the ends 2, 2, 3.
            std::sort(entry->words.begin() + first, entry->words.end());
            entry->words.erase(std::unique(entry->words.begin() + first, entry->words.end()), entry->words.end());
            entry->ends.push_back(quint32(entry->words.size()));
        }
        entry->words.shrink_to_fit();
        QMutexLocker entries(&m_entriesMutex);
        m_entries.insert(conversation.id, std::move(entry));
    }
}

std::shared_ptr<const KeywordIndex::Entry> KeywordIndex::find(const Conversation &conversation) const
{
    QMutexLocker lock(&m_entriesMutex);
    const std::shared_ptr<const Entry> entry = m_entries.value(conversation.id);
    // Compares size and address, not content: an equal list in another buffer counts as changed
    // and is only prepared again.
    if (!entry || entry->messages.size() != conversation.messages.size() ||
        entry->messages.constData() != conversation.messages.constData())
        return nullptr;
    return entry;
}

KeywordIndex::Bits KeywordIndex::keywordBits(const QStringList &keywords) const
{
    Bits bits;
    QStringList known;
    {
        QMutexLocker lock(&m_mutex);
        bits.generation = m_generation;
        // The copy shares the list, so the lock is held briefly. A later append detaches m_words
        // and leaves this one as it was, in step with the generation read beside it.
        known = m_words;
    }
    bits.ofWord.resize(size_t(known.size()));
    for (qsizetype w = 0; w < known.size(); ++w) {
        quint64 set = 0;
        // Each keyword takes one bit of a 64-bit mask; those past maximumKeywords are ignored.
        for (qsizetype k = 0; k < keywords.size() && k < maximumKeywords; ++k) {
            // A keyword may lie anywhere in the word: for "art" and "par", the word "party" gets
            // bits 0 and 1, a mask of 3.
            if (known.at(w).contains(keywords.at(k)))
                set |= quint64(1) << k;
        }
        bits.ofWord[size_t(w)] = set;
    }
    return bits;
}
