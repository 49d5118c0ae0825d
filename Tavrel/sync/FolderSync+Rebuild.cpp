#include "Tavrel/sync/FolderSync.h"

#include "Tavrel/library/DecodingError.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/OffThread.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/sync/SyncCodec.h"

#include <QThreadPool>

#include <QJsonDocument>

#include <algorithm>
#include <type_traits>

namespace {

std::optional<QJsonObject> objectOf(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

QThreadPool &rebuildThreads()
{
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool();
        made->setMaxThreadCount(1);
        return made;
    }();
    return *pool;
}

std::function<void()> &rebuildGate()
{
    static std::function<void()> gate;
    return gate;
}

} // namespace

void FolderSync::setRebuildGateForTesting(std::function<void()> gate)
{
    rebuildGate() = std::move(gate);
}

namespace {

template <typename Item> QHash<QUuid, const Item *> byId(const QList<Item> &items)
{
    QHash<QUuid, const Item *> map;
    map.reserve(items.size());
    for (const Item &item : items)
        map.insert(item.id, &item);
    return map;
}

// The encoding a snapshot would give `item`: the one captured when the item
// is the store's own, otherwise made here.
template <typename Item>
void keepEncoding(QHash<QString, SyncData> &baseline, const QHash<QString, SyncData> &captured, const QString &key,
                  const Item &item, bool local)
{
    if (local) {
        if (const auto it = captured.constFind(key); it != captured.cend()) {
            baseline.insert(key, *it);
            return;
        }
    }
    try {
        const QByteArray bytes = SyncCodec::encode(item);
        if constexpr (std::is_same_v<Item, Conversation>)
            baseline.insert(key, SyncData::ofConversation(item, bytes));
        else
            baseline.insert(key, bytes);
    } catch (const DecodingError &) {
        // An item without a JSON form stays out of the snapshot.
    }
}

bool conversationAfter(const Conversation &a, const Conversation &b)
{
    return a.updated > b.updated;
}

// Items the store changed while the rebuild ran are the store's: added,
// replaced or removed in `built`.
template <typename Item>
void takeLocalEdits(QList<Item> &built, const QList<Item> &local, const QSet<QUuid> &changed, bool byDate)
{
    if (changed.isEmpty())
        return;
    built.removeIf([&](const Item &item) { return changed.contains(item.id); });
    for (const Item &item : local) {
        if (!changed.contains(item.id))
            continue;
        if constexpr (std::is_same_v<Item, Conversation>) {
            if (byDate) {
                built.insert(std::upper_bound(built.begin(), built.end(), item, conversationAfter), item);
                continue;
            }
        }
        built.append(item);
    }
}

} // namespace

FolderSync::RebuildResult FolderSync::rebuiltFrom(const RebuildInput &input)
{
    RebuildResult result;
    const QHash<QUuid, const Conversation *> localConversations = byId(input.conversations);
    const QHash<QUuid, const Project *> localProjects = byId(input.projects);
    const QHash<QUuid, const AgentConfig *> localAgents = byId(input.agents);
    QHash<QString, SyncData> &baseline = result.baseline.items;
    const QHash<QString, SyncData> &captured = input.baseline.items;
    baseline.reserve(captured.size() + 16);
    // The journal keeps its events whatever the records say: the usage part
    // stays, shared, unless received events join it.
    result.baseline.usage = input.baseline.usage;

    // Reserved: a conversation is copied, not moved, when a list grows.
    QList<Conversation> &conversations = result.conversations;
    conversations.reserve(std::count_if(input.records.cbegin(), input.records.cend(), [](const SyncRecord &record) {
        return record.kind == QLatin1String("conversation");
    }));

    for (const SyncRecord &record : std::as_const(input.records)) {
        if (!allowedKind(record.kind, input.includePreferences, input.includeUsage))
            continue;
        if (!record.data) {
            if (record.kind == QLatin1String("conversation")) {
                const auto id = RecordJson::parseUuid(record.id);
                if (id && input.running.contains(*id))
                    result.toStop.append(*id);
            }
            continue;
        }
        // An item whose bytes are what this computer captured is the store's
        // own item: no decoding needed.
        const QString key = record.key();
        const QHash<QString, SyncData> &part = input.baseline.part(key);
        const auto held = part.constFind(key);
        const bool unchanged = held != part.cend() && SyncData::same(*held, record.data);
        const auto id = RecordJson::parseUuid(record.id);
        try {
            if (record.kind == QLatin1String("conversation")) {
                const Conversation *local = id ? localConversations.value(*id) : nullptr;
                if (local && (unchanged || input.running.contains(local->id))) {
                    conversations.append(*local);
                    keepEncoding(baseline, captured, key, *local, true);
                } else if (const auto object = objectOf(*record.data)) {
                    conversations.append(Conversation::fromJson(*object));
                    const Conversation &decoded = conversations.constLast();
                    // Equal to the store's: the store's record stays, shared.
                    if (const Conversation *same = localConversations.value(decoded.id);
                        same && *same == decoded) {
                        conversations.last() = *same;
                    } else {
                        result.changedConversations.append(decoded.id);
                        if (local && local->id != decoded.id)
                            result.changedConversations.append(local->id);
                    }
                    keepEncoding(baseline, captured, key, conversations.constLast(), false);
                }
            } else if (record.kind == QLatin1String("project")) {
                const Project *local = id ? localProjects.value(*id) : nullptr;
                if (local && unchanged) {
                    result.projects.append(*local);
                    keepEncoding(baseline, captured, key, *local, true);
                } else if (const auto object = objectOf(*record.data)) {
                    result.projects.append(Project::fromJson(*object));
                    keepEncoding(baseline, captured, key, result.projects.constLast(), false);
                }
            } else if (record.kind == QLatin1String("agent")) {
                const AgentConfig *local = id ? localAgents.value(*id) : nullptr;
                if (local && unchanged) {
                    result.agents.append(*local);
                    keepEncoding(baseline, captured, key, *local, true);
                } else if (const auto object = objectOf(*record.data)) {
                    result.agents.append(AgentConfig::fromJson(*object));
                    keepEncoding(baseline, captured, key, result.agents.constLast(), false);
                }
            } else if (record.kind == QLatin1String("usage")) {
                // The journal holds what this computer captured already.
                if (!unchanged) {
                    if (const auto object = objectOf(*record.data)) {
                        result.usage.append(*object);
                        const UsageEvent event = UsageEvent::fromJson(*object);
                        if (RecordJson::uuidText(event.id) == record.id)
                            keepEncoding(result.baseline.usage, input.baseline.usage, key, event, false);
                    }
                }
            } else if (record.kind == QLatin1String("preferences")) {
                if (const auto object = objectOf(*record.data))
                    result.preferences = SyncedPreferences::fromJson(*object);
            }
        } catch (const DecodingError &) {
            // A record that does not decode leaves its item out.
        }
    }
    std::stable_sort(conversations.begin(), conversations.end(), conversationAfter);
    {
        // What the store is handed: what differs from its list.
        QSet<QUuid> present;
        present.reserve(conversations.size());
        for (const Conversation &conversation : std::as_const(conversations))
            present.insert(conversation.id);
        for (const Conversation &conversation : std::as_const(input.conversations)) {
            if (!present.contains(conversation.id))
                result.changedConversations.append(conversation.id);
        }
        bool reordered = conversations.size() != input.conversations.size();
        for (qsizetype i = 0; !reordered && i < conversations.size(); ++i)
            reordered = conversations.at(i).id != input.conversations.at(i).id;
        result.conversationsReordered = reordered;
    }

    if (input.holdBack) {
        // Both lists are in key order, one record per key; a record the merge
        // left as it was is the one held before.
        const QList<SyncRecord> &before = input.before;
        qsizetype b = 0;
        for (const SyncRecord &record : std::as_const(input.records)) {
            while (b < before.size() && SyncRecord::keyLess(before.at(b), record))
                ++b;
            const bool sameKey = b < before.size() && !SyncRecord::keyLess(record, before.at(b));
            if (sameKey && before.at(b).identical(record)) {
                ++b;
                continue;
            }
            result.received.append({record.key(), sameKey ? std::optional(before.at(b)) : std::nullopt});
            if (sameKey)
                ++b;
        }
        // Put into the held records here: a receipt of a whole library would
        // hold the interface thread while its keys go in one by one.
        if (!result.received.isEmpty()) {
            QHash<QString, Unsaved> &unsaved = result.unsaved.emplace(input.unsaved);
            unsaved.reserve(unsaved.size() + result.received.size());
            for (const auto &[key, replaced] : std::as_const(result.received)) {
                result.usageHeld = result.usageHeld || key.startsWith(QLatin1String("usage:"));
                const auto it = unsaved.find(key);
                if (it != unsaved.end())
                    it->receipt = input.receipt;
                else
                    unsaved.insert(key, Unsaved{replaced, input.receipt});
            }
        }
    }
    return result;
}

FolderSync::RebuildInput FolderSync::rebuildInput(QList<SyncRecord> records, bool holdBack) const
{
    RebuildInput input;
    input.records = std::move(records);
    input.before = m_records;
    input.holdBack = holdBack;
    if (holdBack) {
        input.unsaved = m_unsaved;
        input.receipt = m_receipt + 1;
    }
    input.conversations = m_store->conversations();
    input.projects = m_store->projects();
    input.agents = m_store->agents();
    input.running = m_store->runningIDs();
    input.baseline = m_baseline;
    input.generation = m_store->generation();
    input.includePreferences = m_includePreferences;
    input.includeUsage = m_includeUsage;
    return input;
}

QCoro::Task<std::optional<FolderSync::RebuildResult>> FolderSync::rebuildOffThread(const RebuildInput &input,
                                                                                    bool onThisThread)
{
    if (onThisThread)
        co_return rebuiltFrom(input);
    const std::weak_ptr<bool> alive = m_alive;
    const std::function<void()> gate = rebuildGate();
    // A copy the worker owns alone, moved (not copied) into the run: a copy
    // left in a frame on this thread may hold the last reference to the
    // baseline the rebuild replaced, a year of usage freed here.
    auto building = [input = input, gate] {
        if (gate)
            gate();
        return rebuiltFrom(input);
    };
    // Blocks captures until the result is applied: a capture meanwhile would
    // compare the store with a baseline the rebuild is about to replace.
    m_applying = true;
    RebuildResult result = co_await OffThread::run(std::move(building), &rebuildThreads());
    if (alive.expired())
        co_return std::nullopt;
    m_applying = false;
    co_return result;
}

bool FolderSync::applyRebuilt(RebuildInput &input, RebuildResult &result)
{
    QElapsedTimer clock;
    clock.start();
    // An edit made on this thread while the rebuild ran wins: it is newer
    // than every record merged, and the baseline, which lacks it, lets the
    // next capture issue it.
    AssistantStore::Changes local;
    if (m_store->generation() != input.generation)
        local = m_store->changesSince(input.generation);
    if (local.everything)
        return false;
    m_applying = true;
    m_records = input.records;
    if (input.holdBack) {
        ++m_receipt;
        if (result.unsaved && input.receipt == m_receipt && m_unsaved.isSharedWith(input.unsaved)) {
            // The hash the rebuild added to is still the engine's: its result
            // replaces it (the worker drops the one replaced, below).
            input.unsaved = std::exchange(m_unsaved, std::move(*result.unsaved));
            if (result.usageHeld)
                m_usageReceived = m_receipt;
        } else {
            noteHeldWalkedHere(result.received.size());
            for (auto &[key, before] : result.received) {
                if (key.startsWith(QLatin1String("usage:")))
                    m_usageReceived = m_receipt;
                const auto it = m_unsaved.find(key);
                if (it != m_unsaved.end())
                    it->receipt = m_receipt;
                else
                    m_unsaved.insert(key, Unsaved{std::move(before), m_receipt});
            }
        }
    }
    takeLocalEdits(result.conversations, m_store->conversations(), local.conversations, true);
    takeLocalEdits(result.projects, m_store->projects(), local.projects, false);
    takeLocalEdits(result.agents, m_store->agents(), local.agents, false);
    if (result.preferences)
        applyPreferences(*result.preferences);
    for (const QUuid &id : std::as_const(result.toStop))
        m_store->stopConversation(id);

    const std::optional<QUuid> selected = m_store->selectedID();
    const bool selectionKept =
        selected && std::any_of(result.conversations.cbegin(), result.conversations.cend(),
                                [&](const Conversation &c) { return c.id == *selected; });
    std::optional<QUuid> first;
    if (!result.conversations.isEmpty())
        first = result.conversations.first().id;
    QList<Conversation> replacedConversations = m_store->takeRebuiltConversations(
        std::move(result.conversations), input.generation, result.changedConversations,
        result.conversationsReordered);
    m_store->setProjects(std::move(result.projects));
    m_store->setAgents(std::move(result.agents));
    if (!result.usage.isEmpty())
        m_mergeUsage(result.usage);
    releaseUsageOnceWritten();
    if (selected && !selectionKept)
        m_store->setSelectedID(first);
    reportStep("rebuild", clock);
    saveLibraryThenRelease();
    reportStep("storeSave", clock);
    try {
        result.baseline.items.insert(QStringLiteral("preferences:global"),
                               SyncCodec::encode(SyncedPreferences{m_store->instructions(), m_store->globalContext(),
                                                                   m_store->interfaceLanguage(), false,
                                                                   m_store->temperature()}));
    } catch (const DecodingError &) {
    }
    Baseline replaced = std::exchange(m_baseline, std::move(result.baseline));
    m_itemsToken = freshItemsToken();
    // Received events joined the usage part before the journal holds them:
    // the next capture takes the journal's events whole again. Otherwise
    // the part stays as it was, and this thread drops the other holds on
    // it, which the next capture's change in place would copy.
    if (m_baseline.usage.isSharedWith(replaced.usage)) {
        replaced.usage = {};
        input.baseline.usage = {};
    } else {
        ++m_usageBaselineVersion;
        m_usageBaselineRevision.reset();
    }
    // The lists the rebuild replaced, as large as the library, may hold
    // their last references here: the worker drops them.
    rebuildThreads().start([replaced = std::move(replaced), before = std::move(input.before),
                            baseline = std::move(input.baseline), conversations = std::move(input.conversations),
                            replacedConversations = std::move(replacedConversations),
                            unsaved = std::move(input.unsaved), received = std::move(result.received),
                            made = std::move(result.unsaved)]() mutable {
        replaced = {};
        replacedConversations = {};
        before = {};
        baseline = {};
        conversations = {};
        unsaved = {};
        received = {};
        made.reset();
    });
    reportStep("snapshot", clock);
    m_applying = false;
    if (!local.isEmpty() || m_captureMissed) {
        m_captureMissed = false;
        requestCapture();
    }
    return true;
}

void FolderSync::applyPreferences(const SyncedPreferences &received)
{
    const double temperature = std::clamp(received.temperature, 0.1, 1.0);
    // Applying equal values would rebuild every window for nothing.
    if (received.instructions != m_store->instructions() || received.context != m_store->globalContext() ||
        temperature != m_store->temperature()) {
        m_store->setInstructions(received.instructions);
        m_store->setGlobalContext(received.context);
        m_store->setTemperature(temperature);
        if (received.language != m_store->interfaceLanguage())
            m_store->setInterfaceLanguage(received.language, false);
        m_store->applySettings(false);
    } else if (received.language != m_store->interfaceLanguage()) {
        m_store->setInterfaceLanguage(received.language, false);
    }
}
