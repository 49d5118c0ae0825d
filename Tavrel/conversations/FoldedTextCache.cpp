/*
 * Folds the texts of a conversation and keeps the result by id, storing a folded copy only where
 * it differs from the source lowered in ASCII. lookup returns the held entry when no text changed;
 * otherwise it builds a new one, taking over the results of unchanged texts. Readers ask an entry
 * for a text's exception first and fall back on the source when there is none. An entry is not
 * modified once it is in the map, so it is read without a lock, and m_mutex guards the map alone.
 */
#include "Tavrel/conversations/FoldedTextCache.h"

#include "Tavrel/platform/TextUnits.h"

#include <QMutexLocker>

#include <algorithm>

namespace {

bool sameSource(const FoldedTextCache::Source &a, const FoldedTextCache::Source &b)
{
    // The two kinds of text never count as the same, even with equal characters. After that the
    // cheap tests come first: size, then shared buffer, then content.
    if (a.index() != b.index())
        return false;
    if (const auto *text = std::get_if<QString>(&a)) {
        const QString &other = std::get<QString>(b);
        return text->size() == other.size() && (text->constData() == other.constData() || *text == other);
    }
    const QByteArray &bytes = std::get<MessageText>(a).utf8();
    const QByteArray &other = std::get<MessageText>(b).utf8();
    return bytes.size() == other.size() && (bytes.constData() == other.constData() || bytes == other);
}

QString sourceString(const FoldedTextCache::Source &source)
{
    if (const auto *text = std::get_if<QString>(&source))
        return *text;
    return std::get<MessageText>(source).toString();
}

// For texts without an exception: the source is not folded, so the needle is compared with its
// ASCII lowering.
bool inSource(const CompactText::Needle &needle, const FoldedTextCache::Source &source)
{
    if (const auto *text = std::get_if<QString>(&source))
        return needle.inLowered(QStringView(*text));
    return needle.inLowered(QByteArrayView(std::get<MessageText>(source).utf8()));
}

// Read without decoding: a character past U+FFFF (four bytes) is never in
// the set, nor a surrogate (its three bytes decode to a surrogate unit).
bool plainUtf8(const std::bitset<0x10000> &units, QByteArrayView utf8)
{
    const auto *data = reinterpret_cast<const uchar *>(utf8.data());
    const qsizetype size = utf8.size();
    for (qsizetype i = 0; i < size;) {
        const uchar lead = data[i];
        char16_t unit = lead;
        // Two bytes such as C3 89 give U+00C9, which is then looked up in the set. Four-byte,
        // truncated or stray bytes end in the last branch; answering false there only costs a real
        // fold.
        if (lead < 0x80) {
            i += 1;
        } else if (lead >= 0xC0 && lead < 0xE0 && i + 1 < size) {
            unit = char16_t((lead & 0x1F) << 6 | (data[i + 1] & 0x3F));
            i += 2;
        } else if (lead >= 0xE0 && lead < 0xF0 && i + 2 < size) {
            unit = char16_t((lead & 0x0F) << 12 | (data[i + 1] & 0x3F) << 6 | (data[i + 2] & 0x3F));
            i += 3;
        } else {
            return false;
        }
        if (!units[unit])
            return false;
    }
    return true;
}

// Where a fold is tried character by character. None of these characters is
// a combining mark (checked), and none composes with its neighbour or folds
// differently beside it, so a fold maps a text made only of them character
// by character.
struct UnitRange {
    // The range is half open: `past` is the first unit outside it.
    char16_t first;
    char16_t past;
};
constexpr UnitRange triedAlone[] = {{0x0000, 0x0300},  // Latin
                                    {0x0370, 0x0530},  // Greek, Cyrillic
                                    {0x2000, 0x2C00}}; // punctuation, symbols

} // namespace

// Each fold is tried on single characters once, here; lookups then only read bits. Without a
// second fold its set stays empty, and lookup tests m_other before using it.
FoldedTextCache::FoldedTextCache(Fold fold, Fold other)
    : m_fold(fold), m_other(other), m_loweredAlone(loweredAlone(fold)),
      m_otherLoweredAlone(other ? loweredAlone(other) : Units())
{}

FoldedTextCache::Units FoldedTextCache::loweredAlone(Fold fold)
{
    Units units;
    for (const UnitRange &range : triedAlone) {
        for (char16_t unit = range.first; unit < range.past; ++unit) {
            const QChar character(unit);
            // Skipped units stay unset, as do those outside the ranges, so a text holding one goes
            // through the real fold.
            if (character.isSurrogate() || character.combiningClass() != 0)
                continue;
            const QString text(character);
            // With lowerComposed, "A" gives "a" and is set, "é" gives itself and is set, but "É"
            // gives "é", which is not an ASCII lowering, and stays unset.
            units[unit] = CompactText::isAsciiLowering(fold(text), text);
        }
    }
    return units;
}

QString FoldedTextCache::lowerComposed(QStringView text)
{
    return text.toString().toLower().normalized(QString::NormalizationForm_C);
}

QString FoldedTextCache::sidebarFold(QStringView text)
{
    // Decomposing first lets accented letters fold alike however they were typed. Unlike
    // lowerComposed, case folding also turns a final sigma (ς) into σ.
    return text.toString()
        .normalized(QString::NormalizationForm_D)
        .toCaseFolded()
        .normalized(QString::NormalizationForm_C);
}

// The title is text 0 and message m is text 1 + m; KeywordIndex::prepare relies on this order.
FoldedTextCache::Sources FoldedTextCache::conversationTexts(const Conversation &conversation)
{
    Sources texts;
    texts.reserve(1 + conversation.messages.size());
    texts.append(conversation.title);
    for (const ChatMessage &message : conversation.messages)
        texts.append(message.text);
    return texts;
}

std::shared_ptr<const FoldedTextCache::Entry> FoldedTextCache::lookup(const QUuid &id, const Sources &texts)
{
    // The lock covers only the read of the map. This reference keeps the old entry alive while it
    // is compared and copied from, even if another thread replaces it.
    std::shared_ptr<const Entry> previous;
    {
        QMutexLocker lock(&m_mutex);
        previous = m_entries.value(id);
    }
    if (previous && previous->sources.size() == texts.size()) {
        bool same = true;
        for (qsizetype i = 0; i < texts.size() && same; ++i)
            same = sameSource(previous->sources.at(i), texts.at(i));
        if (same)
            return previous;
    }

    auto entry = std::make_shared<Entry>();
    entry->sources = texts;
    entry->hasOther = m_other != nullptr;
    // A span's start is the length of the buffer before the append: copies of 5 and 7 bytes for
    // texts 2 and 6 give {2, 0, 5} and {6, 5, 7}. Texts must be added in rising order, because
    // exception() searches the spans by bisection.
    const auto keep = [&](int by, QByteArrayView folded, qsizetype index) {
        entry->spans[by].push_back(Entry::Span{index, entry->exceptions.size(), folded.size()});
        entry->exceptions += folded;
    };
    const auto plain = [](const Units &units, const Source &source) {
        if (const auto *text = std::get_if<QString>(&source))
            return std::all_of(text->cbegin(), text->cend(), [&](QChar c) { return units[c.unicode()]; });
        return plainUtf8(units, std::get<MessageText>(source).utf8());
    };
    for (qsizetype i = 0; i < texts.size(); ++i) {
        const Source &source = texts.at(i);
        // Texts are matched by position: a message added at the end leaves all earlier results
        // usable, while one inserted in the middle makes the shifted ones fold again unless they
        // equal their predecessor there.
        if (previous && i < previous->size() && sameSource(previous->sources.at(i), source)) {
            // No exception in the old entry means the source itself serves, so nothing has to be
            // carried over.
            const Entry::Span *first = previous->exception(i, By::fold);
            if (first)
                keep(0, previous->bytes(*first), i);
            if (const Entry::Span *other = m_other ? previous->exception(i, By::otherFold) : nullptr) {
                // Equal start and size mean that both folds shared one copy. The new entry shares
                // it too, through the span that keep has just added.
                if (first && other->start == first->start && other->size == first->size)
                    entry->spans[1].push_back(entry->spans[0].back());
                else
                    keep(1, previous->bytes(*other), i);
            }
            continue;
        }
        const bool plainByFold = plain(m_loweredAlone, source);
        const bool plainByOther = !m_other || plain(m_otherLoweredAlone, source);
        // The common case: the source serves both folds, and the text is neither decoded nor
        // folded.
        if (plainByFold && plainByOther)
            continue;
        const QString text = sourceString(source);
        QString folded;
        bool kept = false;
        if (!plainByFold) {
            folded = m_fold(text);
            // The unit test is only a shortcut. A text with characters outside the tried ranges
            // fails it, yet may still fold to its ASCII lowering, and then no copy is needed.
            kept = !CompactText::isAsciiLowering(folded, text);
            if (kept)
                keep(0, CompactText::encode(folded), i);
        }
        if (plainByOther)
            continue;
        const QString other = m_other(text);
        if (CompactText::isAsciiLowering(other, text))
            continue;
        // Only when `kept` is set is the last span of the first fold this text's own; otherwise it
        // would belong to an earlier text.
        if (kept && other == folded)
            entry->spans[1].push_back(entry->spans[0].back());
        else
            keep(1, CompactText::encode(other), i);
    }
    entry->exceptions.squeeze();
    entry->spans[0].shrink_to_fit();
    entry->spans[1].shrink_to_fit();

    // Folding was done unlocked, so two threads may build the same entry. The later insert wins,
    // and each caller still gets an entry that fits the texts it passed.
    QMutexLocker lock(&m_mutex);
    // Replacing a known id does not grow the map, so only a new one can trigger the clearing.
    // Entries already handed out survive through their shared pointers.
    if (m_entries.size() >= capacity && !m_entries.contains(id))
        m_entries.clear();
    m_entries.insert(id, entry);
    return entry;
}

const std::vector<FoldedTextCache::Entry::Span> &FoldedTextCache::Entry::spansBy(By by) const
{
    // Asking a cache with a single fold for the other one gives the first.
    return spans[by == By::otherFold && hasOther ? 1 : 0];
}

const FoldedTextCache::Entry::Span *FoldedTextCache::Entry::exception(qsizetype index, By by) const
{
    const std::vector<Span> &list = spansBy(by);
    const auto found = std::lower_bound(list.cbegin(), list.cend(), index,
                                        [](const Span &span, qsizetype i) { return span.text < i; });
    return found != list.cend() && found->text == index ? &*found : nullptr;
}

// A view into the entry's buffer, valid only while the entry lives.
QByteArrayView FoldedTextCache::Entry::bytes(const Span &span) const
{
    return QByteArrayView(exceptions).sliced(span.start, span.size);
}

bool FoldedTextCache::Entry::contains(const CompactText::Needle &needle, qsizetype index, By by) const
{
    if (const Span *span = exception(index, by))
        return needle.in(bytes(*span));
    return inSource(needle, sources.at(index));
}

bool FoldedTextCache::Entry::containsAny(const CompactText::Needle &needle, By by) const
{
    // Spans are in text order, so one iterator moving along with the texts replaces a search for
    // each. A text with an exception is tested on its folded copy alone.
    const std::vector<Span> &list = spansBy(by);
    auto next = list.cbegin();
    for (qsizetype i = 0; i < sources.size(); ++i) {
        if (next != list.cend() && next->text == i) {
            if (needle.in(bytes(*next)))
                return true;
            ++next;
        } else if (inSource(needle, sources.at(i))) {
            return true;
        }
    }
    return false;
}

// Gives what the fold itself would: either the stored exception or, where none was needed, the
// source lowered in ASCII.
QString FoldedTextCache::Entry::foldedText(qsizetype index, By by) const
{
    if (const Span *span = exception(index, by))
        return CompactText::decode(bytes(*span));
    const Source &source = sources.at(index);
    if (const auto *text = std::get_if<QString>(&source))
        return CompactText::asciiLowered(*text);
    return CompactText::asciiLowered(QByteArrayView(std::get<MessageText>(source).utf8()));
}

FoldedTextCache &FoldedTextCache::search()
{
    // Built on first use, when the fold is tried on every character of the ranges. It is a
    // separate instance from conversations(), so equal ids in the two never replace each other.
    static FoldedTextCache cache(&TextUnits::fold);
    return cache;
}

FoldedTextCache &FoldedTextCache::conversations()
{
    static FoldedTextCache cache(&FoldedTextCache::lowerComposed, &FoldedTextCache::sidebarFold);
    return cache;
}
