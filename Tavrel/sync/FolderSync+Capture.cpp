#include "Tavrel/sync/FolderSync.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/JsonWriter.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/usage/UsageEvent.h"

#include <QFileInfo>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <vector>

namespace {

const QString preferencesKey = QStringLiteral("preferences:global");

template <typename Encode> void put(QHash<QString, SyncData> &map, const QString &key, Encode encode)
{
    try {
        map.insert(key, encode());
    } catch (const DecodingError &) {
        // An item without a JSON form stays out of the snapshot.
    }
}

} // namespace

QHash<QString, SyncData> FolderSync::snapshot()
{
    QHash<QString, SyncData> map;
    if (!m_store)
        return map;
    const auto &conversations = m_store->conversations();
    // Before the journal's events are in, its list is nearly empty: taken
    // as it is, it would delete the usage of every computer.
    const bool usageIn = !m_usageLoaded || m_usageLoaded();
    const QList<UsageEvent> usage = usageIn ? m_usageEvents() : QList<UsageEvent>();
    map.reserve(conversations.size() + m_store->projects().size() + m_store->agents().size() + usage.size() + 1);
    // Encoding every conversation and usage event at every capture would
    // cost as much as a save of the library; comparing with the item last
    // encoded is cheap (shared lists and strings compare by pointer first).
    ++m_snapshotRound;
    for (const Conversation &conversation : conversations) {
        const Kept<Conversation> *kept =
            keptEncoding(m_conversationEncodings, conversation.id, conversation, QStringLiteral("conversation:"));
        if (kept)
            map.insert(kept->key, kept->data);
    }
    for (const Project &project : m_store->projects())
        put(map, QStringLiteral("project:") + RecordJson::uuidText(project.id),
            [&] { return SyncCodec::encode(project); });
    for (const AgentConfig &agent : m_store->agents())
        put(map, QStringLiteral("agent:") + RecordJson::uuidText(agent.id), [&] { return SyncCodec::encode(agent); });
    for (const UsageEvent &event : usage) {
        if (const Kept<UsageEvent> *kept = keptEncoding(m_usageEncodings, event.id, event, QStringLiteral("usage:")))
            map.insert(kept->key, kept->data);
    }
    if (!usageIn) {
        for (auto it = m_baseline.cbegin(); it != m_baseline.cend(); ++it) {
            if (it.key().startsWith(QLatin1String("usage:")))
                map.insert(it.key(), it.value());
        }
        m_usageWithheld = true;
    }
    forgetUnseen(m_conversationEncodings);
    if (usageIn)
        forgetUnseen(m_usageEncodings);
    put(map, preferencesKey, [&] {
        return SyncCodec::encode(SyncedPreferences{m_store->instructions(), m_store->globalContext(),
                                                   m_store->interfaceLanguage(), false, m_store->temperature()});
    });
    return map;
}

template <typename Item>
const FolderSync::Kept<Item> *FolderSync::keptEncoding(QHash<QUuid, Kept<Item>> &kept, const QUuid &id,
                                                       const Item &item, const QString &kind)
{
    auto it = kept.find(id);
    if (it == kept.end() || !(it->item == item)) {
        try {
            const QByteArray bytes = SyncCodec::encode(item);
            QString key = it != kept.end() ? it->key : kind + RecordJson::uuidText(id);
            SyncData data;
            if constexpr (std::is_same_v<Item, Conversation>)
                data = SyncData::ofConversation(item, bytes);
            else
                data = bytes;
            it = kept.insert(id, Kept<Item>{item, std::move(key), std::move(data), 0});
        } catch (const DecodingError &) {
            // An item without a JSON form stays out of the snapshot.
            if (it != kept.end())
                kept.erase(it);
            return nullptr;
        }
    }
    it->round = m_snapshotRound;
    return &*it;
}

template <typename Item> void FolderSync::forgetUnseen(QHash<QUuid, Kept<Item>> &kept)
{
    for (auto it = kept.begin(); it != kept.end();) {
        if (it->round == m_snapshotRound)
            ++it;
        else
            it = kept.erase(it);
    }
}

bool FolderSync::captureLocal()
{
    if (m_applying || !m_store || !m_ready)
        return true;
    const bool usageWithheld = m_usageWithheld;
    return captureFrom(snapshot(), usageWithheld);
}

bool FolderSync::captureFrom(const QHash<QString, SyncData> &current, bool usageWithheld)
{
    // The first capture with the journal's events: what it holds was there
    // before (the baseline only lacked it), but it may have changed while no
    // capture ran, as at the first capture of all.
    const bool usageFirst = usageWithheld && (!m_usageLoaded || m_usageLoaded());
    if (usageFirst) {
        m_usageWithheld = false;
        for (auto it = current.cbegin(); it != current.cend(); ++it) {
            if (it.key().startsWith(QLatin1String("usage:")) && !m_baseline.contains(it.key()))
                m_baseline.insert(it.key(), it.value());
        }
    }

    // The known record of each key, as a position in `m_records`: when two
    // records share a key, the later one replaces the earlier only if newer.
    // The list is normally in key order with one record per key already.
    QList<QString> recordKeys;
    recordKeys.reserve(m_records.size());
    QHash<QString, qsizetype> known;
    known.reserve(m_records.size() + 16);
    bool ordered = true;
    for (qsizetype i = 0; i < m_records.size(); ++i) {
        const SyncRecord &record = m_records.at(i);
        if (ordered && i > 0 && !SyncRecord::keyLess(m_records.at(i - 1), record))
            ordered = false;
        recordKeys.append(record.key());
        auto it = known.find(recordKeys.last());
        if (it == known.end())
            known.insert(recordKeys.last(), i);
        else if (record.newer(m_records.at(*it)))
            *it = i;
    }

    // The union of the baseline's and the current keys: the current ones,
    // then those that went.
    QList<QString> keys;
    keys.reserve(current.size() + 16);
    for (auto it = current.cbegin(); it != current.cend(); ++it)
        keys.append(it.key());
    for (auto it = m_baseline.cbegin(); it != m_baseline.cend(); ++it) {
        if (!current.contains(it.key()))
            keys.append(it.key());
    }

    QHash<QString, SyncRecord> issued;
    QList<std::pair<qsizetype, SyncData>> adopted;
    for (const QString &key : std::as_const(keys)) {
        const auto now = current.constFind(key);
        const auto before = m_baseline.constFind(key);
        const bool present = now != current.cend();
        const bool changed = present != (before != m_baseline.cend()) || (present && !SyncData::same(*now, *before));
        const auto position = known.constFind(key);
        const SyncRecord *held = position != known.cend() ? &m_records.at(*position) : nullptr;
        const bool heldIsNow = held && present && SyncData::same(held->data, *now);
        // A record holding the bytes of what the store holds now keeps the
        // item instead, read again when needed (as from the state file).
        if (heldIsNow && held->data.conversation() != now->conversation() && now->conversation())
            adopted.append({*position, *now});
        if (key == preferencesKey && !held && !changed)
            continue;

        std::optional<qint64> clock;
        bool ticked = false;
        if (changed) {
            clock = tick();
            ticked = true;
        } else if (!held && present) {
            // First sight of an item whose state was lost or never recorded:
            // an older clock than any real edit, so a version already in the
            // sync folder wins over this possibly stale copy.
            clock = 1;
        } else if ((m_firstCapture || (usageFirst && key.startsWith(QLatin1String("usage:")))) && present &&
                   !heldIsNow) {
            // Changed while no capture ran (the application was closed).
            clock = tick();
            ticked = true;
        }
        if (ticked && !clock) {
            // The baseline stays: the change is taken again should the clock
            // ever allow it, and no pass rebuilds the store over it.
            setStatus(clockSpentText());
            return false;
        }
        if (!clock)
            continue;

        const qsizetype colon = key.indexOf(QLatin1Char(':'));
        if (colon <= 0 || colon == key.size() - 1)
            continue;
        SyncRecord record(key.left(colon), key.mid(colon + 1), *clock, m_peer);
        if (present)
            record.data = *now;
        issued.insert(key, std::move(record));
    }

    for (const auto &[position, data] : std::as_const(adopted))
        m_records[position].data = data;
    m_baseline = current;
    m_firstCapture = false;
    // A local record replaces a received one that was held back.
    if (!m_unsaved.isEmpty()) {
        for (auto it = issued.cbegin(); it != issued.cend(); ++it)
            m_unsaved.remove(it.key());
    }
    if (!ordered || !issued.isEmpty()) {
        m_records = recordsAfterCapture(recordKeys, known, issued, ordered);
        ++m_captured;
    }
    persist();
    // The store holds the received records the library file missed: another
    // write of it lets the state file take them (the journal's, for usage).
    if (!m_unsaved.isEmpty()) {
        saveLibraryThenRelease();
        releaseUsageOnceWritten();
    }
    return true;
}

QList<SyncRecord> FolderSync::recordsAfterCapture(const QList<QString> &recordKeys,
                                                  const QHash<QString, qsizetype> &known,
                                                  QHash<QString, SyncRecord> &issued, bool ordered) const
{
    // The known records, each replaced by the one issued for its key, then
    // the records of new keys.
    std::vector<std::pair<QString, SyncRecord>> entries;
    entries.reserve(size_t(known.size() + issued.size()));
    for (qsizetype i = 0; i < m_records.size(); ++i) {
        const QString &key = recordKeys.at(i);
        if (known.value(key) != i)
            continue;
        auto replacement = issued.find(key);
        if (replacement == issued.end()) {
            entries.emplace_back(key, m_records.at(i));
        } else {
            entries.emplace_back(key, std::move(*replacement));
            issued.erase(replacement);
        }
    }
    const auto added = std::ptrdiff_t(entries.size());
    for (auto it = issued.begin(); it != issued.end(); ++it)
        entries.emplace_back(it.key(), std::move(*it));
    const auto less = [](const auto &a, const auto &b) { return JsonWriter::codePointLess(a.first, b.first); };
    if (ordered) {
        // Only the new keys need sorting into place.
        std::sort(entries.begin() + added, entries.end(), less);
        std::inplace_merge(entries.begin(), entries.begin() + added, entries.end(), less);
    } else {
        std::sort(entries.begin(), entries.end(), less);
    }
    QList<SyncRecord> sorted;
    sorted.reserve(qsizetype(entries.size()));
    for (auto &entry : entries)
        sorted.append(std::move(entry.second));
    return sorted;
}

bool FolderSync::allowed(const QString &kind) const
{
    return allowedKind(kind, m_includePreferences, m_includeUsage);
}

bool FolderSync::allowedKind(const QString &kind, bool includePreferences, bool includeUsage)
{
    if (kind == QLatin1String("preferences"))
        return includePreferences;
    if (kind == QLatin1String("usage"))
        return includeUsage;
    return true;
}

std::optional<qint64> FolderSync::tick()
{
    if (m_clock >= SyncCodec::maximumClock)
        return std::nullopt;
    const qint64 next = std::max(m_clock + 1, m_wallClock());
    if (next > SyncCodec::maximumClock)
        return std::nullopt;
    m_clock = next;
    return m_clock;
}

QString FolderSync::clockSpentText()
{
    return L("L’horloge de la synchronisation a atteint sa limite : les modifications de cet ordinateur ne peuvent "
             "plus être synchronisées.");
}

void FolderSync::persist()
{
    // Before the state file is in, the records are not all known.
    if (!m_ready)
        return;
    if (m_unsaved.isEmpty()) {
        // The list is shared with the writer, not copied; the engine's next
        // change detaches its own.
        m_persisted = m_stateWriter.write(m_records);
        return;
    }
    QList<SyncRecord> held;
    held.reserve(m_records.size());
    for (const SyncRecord &record : std::as_const(m_records)) {
        const auto unsaved = m_unsaved.constFind(record.key());
        if (unsaved == m_unsaved.cend())
            held.append(record);
        else if (unsaved->before)
            held.append(*unsaved->before);
    }
    m_persisted = m_stateWriter.write(std::move(held));
}

void FolderSync::holdBackReceived(const QList<SyncRecord> &before)
{
    // Both lists are in key order, one record per key; a record the merge
    // left as it was is the one held before.
    ++m_receipt;
    qsizetype b = 0;
    for (const SyncRecord &record : std::as_const(m_records)) {
        while (b < before.size() && SyncRecord::keyLess(before.at(b), record))
            ++b;
        const bool sameKey = b < before.size() && !SyncRecord::keyLess(record, before.at(b));
        if (sameKey && before.at(b).identical(record)) {
            ++b;
            continue;
        }
        const QString key = record.key();
        const auto it = m_unsaved.find(key);
        if (it != m_unsaved.end())
            it->receipt = m_receipt;
        else
            m_unsaved.insert(key, Unsaved{sameKey ? std::optional(before.at(b)) : std::nullopt, m_receipt});
        if (sameKey)
            ++b;
    }
}

namespace {

bool isUsageKey(const QString &key)
{
    return key.startsWith(QLatin1String("usage:"));
}

} // namespace

void FolderSync::saveLibraryThenRelease()
{
    // The write takes the store as it is now, which holds every receipt so far.
    const quint64 receipt = m_receipt;
    const std::weak_ptr<bool> alive = m_alive;
    const bool usageApart = bool(m_usageWritten);
    m_store->save(false, [this, alive, receipt, usageApart](bool written) {
        if (!written || alive.expired() || m_unsaved.isEmpty())
            return;
        const auto size = m_unsaved.size();
        for (auto it = m_unsaved.begin(); it != m_unsaved.end();)
            it = it->receipt <= receipt && !(usageApart && isUsageKey(it.key())) ? m_unsaved.erase(it) : std::next(it);
        if (m_unsaved.size() != size)
            persist();
    });
}

void FolderSync::releaseUsageOnceWritten()
{
    if (!m_usageWritten || m_usageReleasing ||
        std::none_of(m_unsaved.keyBegin(), m_unsaved.keyEnd(), [](const QString &key) { return isUsageKey(key); }))
        return;
    m_usageReleasing = true;
    Async::detach(untilUsageWritten(m_receipt));
}

QCoro::Task<void> FolderSync::untilUsageWritten(quint64 receipt)
{
    // The journal's writes carry every event it holds: once one that began
    // after the merge succeeds, the received events are on disk.
    const std::weak_ptr<bool> alive = m_alive;
    const auto written = m_usageWritten;
    std::optional<bool> outcome;
    while (!(outcome = written())) {
        co_await Async::delay(std::chrono::milliseconds(10), Cancellation::Token());
        if (alive.expired())
            co_return;
    }
    m_usageReleasing = false;
    // After a failure they wait for the next capture, which asks again.
    if (!*outcome)
        co_return;
    const auto size = m_unsaved.size();
    for (auto it = m_unsaved.begin(); it != m_unsaved.end();)
        it = it->receipt <= receipt && isUsageKey(it.key()) ? m_unsaved.erase(it) : std::next(it);
    if (m_unsaved.size() != size)
        persist();
}
