#include "Tavrel/conversations/FoldedTextCache.h"

#include "Tavrel/platform/TextUnits.h"

#include <QMutexLocker>

#include <algorithm>

#include <bitset>

namespace {

bool sameText(const QString &a, const QString &b)
{
    if (a.size() != b.size())
        return false;
    return a.constData() == b.constData() || a == b;
}

// The characters both conversation folds map alike. Tried one by one, which
// holds for whole texts made only of them: none of them is a combining mark,
// and none composes with its neighbour.
constexpr char16_t firstAfterLatin = 0x300;
constexpr char16_t firstPunctuation = 0x2000;
constexpr char16_t pastSymbols = 0x2C00;

const std::bitset<0x10000> &foldedAlike()
{
    static const std::bitset<0x10000> alike = [] {
        std::bitset<0x10000> set;
        const auto consider = [&](char16_t unit) {
            const QChar character(unit);
            if (character.isSurrogate() || character.combiningClass() != 0)
                return;
            const QString text(character);
            set[unit] = FoldedTextCache::lowerComposed(text) == FoldedTextCache::sidebarFold(text);
        };
        for (char16_t unit = 0; unit < firstAfterLatin; ++unit)
            consider(unit);
        for (char16_t unit = firstPunctuation; unit < pastSymbols; ++unit)
            consider(unit);
        return set;
    }();
    return alike;
}

bool foldsAlike(const QString &text)
{
    const std::bitset<0x10000> &alike = foldedAlike();
    return std::all_of(text.cbegin(), text.cend(), [&](QChar c) { return alike[c.unicode()]; });
}

} // namespace

QString FoldedTextCache::lowerComposed(QStringView text)
{
    return text.toString().toLower().normalized(QString::NormalizationForm_C);
}

QString FoldedTextCache::sidebarFold(QStringView text)
{
    return text.toString()
        .normalized(QString::NormalizationForm_D)
        .toCaseFolded()
        .normalized(QString::NormalizationForm_C);
}

QStringList FoldedTextCache::conversationTexts(const Conversation &conversation)
{
    QStringList texts;
    texts.reserve(1 + conversation.messages.size());
    texts.append(conversation.title);
    for (const ChatMessage &message : conversation.messages)
        texts.append(message.text);
    return texts;
}

std::shared_ptr<const FoldedTextCache::Entry> FoldedTextCache::lookup(const QUuid &id, const QStringList &texts)
{
    std::shared_ptr<const Entry> previous;
    {
        QMutexLocker lock(&m_mutex);
        previous = m_entries.value(id);
    }
    if (previous && previous->sources.size() == texts.size()) {
        bool same = true;
        for (qsizetype i = 0; i < texts.size() && same; ++i)
            same = sameText(previous->sources.at(i), texts.at(i));
        if (same)
            return previous;
    }

    auto entry = std::make_shared<Entry>();
    entry->sources = texts;
    // Folded in UTF-16, each text kept only in compact form.
    QList<QByteArray> folded;
    folded.reserve(texts.size());
    qsizetype length = 0;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        const bool reuse = previous && i < previous->size() && sameText(previous->sources.at(i), texts.at(i));
        folded.append(reuse ? previous->folded(i).toByteArray() : CompactText::encode(m_fold(texts.at(i))));
        length += folded.last().size() + compactSeparator().size();
    }
    entry->joined.reserve(length);
    entry->starts.reserve(size_t(folded.size()));
    for (const QByteArray &text : std::as_const(folded)) {
        entry->starts.push_back(entry->joined.size());
        entry->joined += text;
        entry->joined += compactSeparator();
    }
    if (m_other && !std::all_of(texts.cbegin(), texts.cend(), foldsAlike)) {
        entry->otherJoined.reserve(length);
        for (const QString &text : texts) {
            entry->otherJoined += CompactText::encode(m_other(text));
            entry->otherJoined += compactSeparator();
        }
        entry->otherDiffers = entry->otherJoined != entry->joined;
        if (!entry->otherDiffers)
            entry->otherJoined = QByteArray();
    }

    QMutexLocker lock(&m_mutex);
    if (m_entries.size() >= capacity && !m_entries.contains(id))
        m_entries.clear();
    m_entries.insert(id, entry);
    return entry;
}

QByteArrayView FoldedTextCache::Entry::folded(qsizetype index) const
{
    const qsizetype start = starts.at(size_t(index));
    const qsizetype end = size_t(index + 1) < starts.size() ? starts.at(size_t(index + 1)) : joined.size();
    return QByteArrayView(joined).sliced(start, end - start - compactSeparator().size());
}

FoldedTextCache &FoldedTextCache::search()
{
    static FoldedTextCache cache(&TextUnits::fold);
    return cache;
}

FoldedTextCache &FoldedTextCache::conversations()
{
    static FoldedTextCache cache(&FoldedTextCache::lowerComposed, &FoldedTextCache::sidebarFold);
    return cache;
}
