/*
 * Turns the store's content and the usage events into sync records: each item is encoded under a
 * "kind:id" key, compared with the bytes of the previous capture, and given a record with a new
 * clock where it differs. snapshot() builds the map, captureLocal() compares it with m_baseline
 * and the held records, and persist() writes the resulting list. m_baseline, m_records, m_clock
 * and m_encodings carry state from one capture to the next.
 */
#include "Tavrel/sync/ICloudSync.h"

#include "Tavrel/library/AssistantStore.h"
#include "Tavrel/library/JsonWriter.h"
#include "Tavrel/library/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/sync/SyncCodec.h"

#include <QFileInfo>

#include <algorithm>
#include <limits>
#include <vector>

namespace {

// captureLocal() splits it into kind "preferences" and id "global"; the pass looks up the same
// literal, so both places must change together.
const QString preferencesKey = QStringLiteral("preferences:global");

// The encoder runs inside the try, so an item that fails costs only its own entry; exceptions of
// other types still reach the caller.
template <typename Encode> void put(QHash<QString, QByteArray> &map, const QString &key, Encode encode)
{
    try {
        map.insert(key, encode());
    } catch (const DecodingError &) {
        // An item without a JSON form stays out of the snapshot.
    }
}

} // namespace

QByteArray ICloudSync::encodedConversation(const Conversation &conversation)
{
    // Encoding every conversation at every capture would cost as much as a
    // save of the library; comparing with the last encoded value is cheap
    // (shared lists and strings compare by pointer first).
    auto it = m_encodings.find(conversation.id);
    if (it != m_encodings.end() && it->first == conversation)
        return it->second;
    QByteArray bytes = SyncCodec::encode(conversation);
    // One pair per id, replaced when the conversation differs. If encode() throws, the old pair
    // stays and still matches its own bytes.
    m_encodings.insert(conversation.id, {conversation, bytes});
    return bytes;
}

QHash<QString, QByteArray> ICloudSync::snapshot()
{
    QHash<QString, QByteArray> map;
    if (!m_store)
        return map;
    const auto &conversations = m_store->conversations();
    const QList<QJsonObject> usage = m_usageEvents();
    map.reserve(conversations.size() + m_store->projects().size() + m_store->agents().size() + usage.size() + 1);
    QSet<QUuid> present;
    for (const Conversation &conversation : conversations) {
        present.insert(conversation.id);
        put(map, QStringLiteral("conversation:") + RecordJson::uuidText(conversation.id),
            [&] { return encodedConversation(conversation); });
    }
    // Drops the encodings of conversations that left the store, so the cache does not outgrow the
    // library. erase() already returns the next position, hence the increment in the other branch
    // only.
    for (auto it = m_encodings.begin(); it != m_encodings.end();) {
        if (present.contains(it.key()))
            ++it;
        else
            it = m_encodings.erase(it);
    }
    for (const Project &project : m_store->projects())
        put(map, QStringLiteral("project:") + RecordJson::uuidText(project.id),
            [&] { return SyncCodec::encode(project); });
    for (const AgentConfig &agent : m_store->agents())
        put(map, QStringLiteral("agent:") + RecordJson::uuidText(agent.id), [&] { return SyncCodec::encode(agent); });
    for (const QJsonObject &event : usage) {
        // An event without a valid id has no key to be recorded under and is passed over.
        const auto id = RecordJson::parseUuid(event.value(QStringLiteral("id")).toString());
        if (id)
            put(map, QStringLiteral("usage:") + RecordJson::uuidText(*id),
                [&] { return SyncCodec::encodeObject(event); });
    }
    put(map, preferencesKey, [&] {
        return SyncCodec::encode(SyncedPreferences{m_store->instructions(), m_store->globalContext(),
                                                   m_store->interfaceLanguage(), false, m_store->temperature()});
    });
    return map;
}

// A deletion becomes a record too: if "project:x" is in the baseline but not in the current map,
// it gets a new clock and no data, which rebuild() reads as "remove".
void ICloudSync::captureLocal()
{
    if (m_applying || !m_store)
        return;
    const QHash<QString, QByteArray> current = snapshot();

    // One record per key: where m_records holds duplicates, the newer one stays.
    QHash<QString, SyncRecord> known;
    known.reserve(m_records.size() + 16);
    for (const SyncRecord &record : std::as_const(m_records)) {
        QString key = record.key();
        auto it = known.find(key);
        if (it == known.end())
            known.insert(std::move(key), record);
        else if (record.newer(*it))
            *it = record;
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

    for (const QString &key : std::as_const(keys)) {
        const auto now = current.constFind(key);
        const auto before = m_baseline.constFind(key);
        const bool present = now != current.cend();
        // True when the key appeared, went, or is on both sides with different bytes.
        const bool changed = present != (before != m_baseline.cend()) || (present && *now != *before);
        const auto held = known.constFind(key);
        const bool hasRecord = held != known.cend();
        // Left to the pass, which makes a preferences record only when the merge brings none.
        if (key == preferencesKey && !hasRecord && !changed)
            continue;

        std::optional<qint64> clock;
        if (changed) {
            clock = tick();
        } else if (!hasRecord && present) {
            // First sight of an item whose state was lost or never recorded:
            // an older clock than any real edit, so a version already in the
            // sync folder wins over this possibly stale copy.
            clock = 1;
        } else if (m_firstCapture && present && held->data != *now) {
            // Changed while no capture ran (the application was closed).
            clock = tick();
        }
        if (!clock)
            continue;

        // "project:ab" has its colon at 7 and gives kind "project", id "ab". A key with an empty
        // kind or id is dropped.
        const qsizetype colon = key.indexOf(QLatin1Char(':'));
        if (colon <= 0 || colon == key.size() - 1)
            continue;
        SyncRecord record(key.left(colon), key.mid(colon + 1), *clock, m_peer);
        if (present)
            record.data = *now;
        known.insert(key, std::move(record));
    }

    // Replaced only after the loop, which needs the previous baseline to tell what changed.
    m_baseline = current;
    m_firstCapture = false;
    // Sorted on the map's keys: building "kind:id" in every comparison
    // would cost two allocations each.
    std::vector<QHash<QString, SyncRecord>::iterator> order;
    // Holds iterators into `known`, which must not be inserted into until its values are moved out
    // below.
    order.reserve(size_t(known.size()));
    for (auto it = known.begin(); it != known.end(); ++it)
        order.push_back(it);
    std::sort(order.begin(), order.end(),
              [](const auto &a, const auto &b) { return JsonWriter::codePointLess(a.key(), b.key()); });
    QList<SyncRecord> sorted;
    sorted.reserve(known.size());
    for (const auto &it : order)
        sorted.append(std::move(it.value()));
    m_records = std::move(sorted);
    persist();
}

// Capture does not ask this: records of an excluded kind stay in m_records and are filtered where
// they are sent, received or applied.
bool ICloudSync::allowed(const QString &kind) const
{
    if (kind == QLatin1String("preferences"))
        return m_includePreferences;
    if (kind == QLatin1String("usage"))
        return m_includeUsage;
    return true;
}

// Takes the larger of the last clock plus one and the wall time in milliseconds: from 500 at time
// 1000 it gives 1000, then 1001 within the same millisecond. A wall clock set back therefore does
// not lower it.
qint64 ICloudSync::tick()
{
    constexpr qint64 top = std::numeric_limits<qint64>::max();
    const qint64 next = m_clock == top ? top : m_clock + 1;
    m_clock = std::max(next, m_wallClock());
    return m_clock;
}

// Folder and file are open to their owner only. A failure becomes a status text, not an exception,
// and m_records keeps its content in memory.
void ICloudSync::persist()
{
    try {
        AtomicFile::ensureFolder(QFileInfo(m_file).path(), 0700);
        AtomicFile::write(m_file, m_stateEncoder.encode(m_records), 0600);
    } catch (const std::exception &) {
        setStatus(L("La synchronisation n’a pas pu être enregistrée."));
    }
}
