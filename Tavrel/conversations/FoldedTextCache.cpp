#include "Tavrel/conversations/FoldedTextCache.h"

#include "Tavrel/platform/TextUnits.h"

#include <QMutexLocker>

namespace {

bool sameText(const QString &a, const QString &b)
{
    if (a.size() != b.size())
        return false;
    return a.constData() == b.constData() || a == b;
}

QString lowerComposed(QStringView text)
{
    return text.toString().toLower().normalized(QString::NormalizationForm_C);
}

} // namespace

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
    QStringList folded;
    folded.reserve(texts.size());
    qsizetype length = 0;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        const bool reuse = previous && i < previous->sources.size() && sameText(previous->sources.at(i), texts.at(i));
        folded.append(reuse ? previous->folded.at(i) : m_fold(texts.at(i)));
        length += folded.last().size() + 1;
    }
    entry->joined.reserve(length);
    for (const QString &text : std::as_const(folded)) {
        entry->joined += text;
        entry->joined += separator;
    }
    // Each folded text is kept once: the per-text strings are views into the
    // joined text, which the entry owns and never changes after this.
    entry->folded.reserve(folded.size());
    qsizetype offset = 0;
    for (const QString &text : std::as_const(folded)) {
        entry->folded.append(QString::fromRawData(entry->joined.constData() + offset, text.size()));
        offset += text.size() + 1;
    }

    QMutexLocker lock(&m_mutex);
    if (m_entries.size() >= capacity && !m_entries.contains(id))
        m_entries.clear();
    m_entries.insert(id, entry);
    return entry;
}

FoldedTextCache &FoldedTextCache::search()
{
    static FoldedTextCache cache(&TextUnits::fold);
    return cache;
}

FoldedTextCache &FoldedTextCache::lowercase()
{
    static FoldedTextCache cache(&lowerComposed);
    return cache;
}
