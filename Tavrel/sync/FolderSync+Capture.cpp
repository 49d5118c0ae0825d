#include "Tavrel/sync/FolderSync.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/JsonWriter.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/NextEmission.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/sync/SyncDeletionJournal.h"
#include "Tavrel/usage/UsageEvent.h"
#include "Tavrel/usage/UsageJournal.h"

#include <QCoroSignal>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QSemaphore>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <vector>

namespace {

const QString preferencesKey = QStringLiteral("preferences:global");
// Beyond this many changed items, a capture's result carries the baseline
// whole instead of the items to put into it where it is applied.
constexpr qsizetype joinedInPlaceAtMost = 1024;
// Held records dropped on this thread at most: more (a receipt of a whole
// library) are dropped on the capture worker.
constexpr qsizetype prunedHereAtMost = 1024;

template <typename Encode> void put(QHash<QString, SyncData> &map, const QString &key, Encode encode)
{
    try {
        map.insert(key, encode());
    } catch (const DecodingError &) {
        // An item without a JSON form stays out of the snapshot.
    }
}

} // namespace

namespace {

std::atomic<qint64> encodedConversations{0};
std::atomic<qint64> takenUsageEvents{0};
std::atomic<qint64> usageWalked{0};
std::atomic<qint64> usageWalkedHere{0};
std::atomic<qint64> changesGatheredHere{0};
std::atomic<qint64> itemsCompared{0};
std::atomic<qint64> baselineJoinedHere{0};
std::atomic<qint64> recordsCopiedHere{0};
std::atomic<qint64> heldWalkedHere{0};
std::atomic<quint64> itemsTokens{0};

bool onInterfaceThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

std::function<void()> &captureGate()
{
    static std::function<void()> gate;
    return gate;
}

// One capture at a time, in order.
QThreadPool &captureThreads()
{
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool();
        made->setMaxThreadCount(1);
        return made;
    }();
    return *pool;
}

template <typename T> bool sameList(const QList<T> &a, const QList<T> &b)
{
    // While one copy is held, a change of the other detaches it.
    return a.isSharedWith(b) && a.constData() == b.constData() && a.size() == b.size();
}

// Lets a worker drop the last reference to a large value.
template <typename T> void releaseOnWorker(T value)
{
    if (!value.isDetached())
        return;
    captureThreads().start([held = std::move(value)]() mutable { held = T(); });
}

void releaseOnWorker(std::shared_ptr<const void> value)
{
    if (value.use_count() != 1)
        return;
    captureThreads().start([held = std::move(value)]() mutable { held.reset(); });
}

// Runs a capture's work on its worker: a failure there (memory) is a
// capture not taken, which the next one makes again, and never reaches the
// interface thread.
template <typename Job, typename Work> void runCaught(Job &job, Work work)
{
    try {
        work();
    } catch (...) {
        job.result = {};
        job.result.cancelled = true;
    }
}

bool isUsageKey(const QString &key)
{
    return key.startsWith(QLatin1String("usage:"));
}

// Takes out the entries `gone(key, value)` names; true when it took any.
// A hash keeps the room it grew to: after a pass that received the whole
// library, every later walk of it and every copy (the state writer shares
// it) would pay for a library's worth of buckets on this thread. Once few
// entries are left, they move to a hash of their size and the worker frees
// the large one. A hash the writer still shares is not changed in place
// either: that would copy it whole here first.
template <typename Key, typename Value, typename Gone> bool removeGone(QHash<Key, Value> &hash, Gone gone)
{
    if (onInterfaceThread())
        heldWalkedHere.fetch_add(hash.size(), std::memory_order_relaxed);
    qsizetype left = 0;
    for (auto it = hash.cbegin(); it != hash.cend(); ++it)
        left += gone(it.key(), it.value()) ? 0 : 1;
    if (left == hash.size())
        return false;
    if (left * 8 > hash.capacity() && hash.isDetached()) {
        hash.removeIf([&](const auto &entry) { return gone(entry.key(), entry.value()); });
        return true;
    }
    QHash<Key, Value> kept;
    if (left > 0) {
        kept.reserve(left);
        for (auto it = hash.cbegin(); it != hash.cend(); ++it) {
            if (!gone(it.key(), it.value()))
                kept.insert(it.key(), it.value());
        }
    }
    releaseOnWorker(std::exchange(hash, std::move(kept)));
    return true;
}

} // namespace

void FolderSync::setCaptureGateForTesting(std::function<void()> gate)
{
    captureGate() = std::move(gate);
}

qint64 FolderSync::conversationsEncodedForTesting()
{
    return encodedConversations.load();
}

qint64 FolderSync::usageEventsTakenForTesting()
{
    return takenUsageEvents.load();
}

qint64 FolderSync::usageWalkedForTesting()
{
    return usageWalked.load();
}

qint64 FolderSync::usageWalkedOnInterfaceThreadForTesting()
{
    return usageWalkedHere.load();
}

qint64 FolderSync::itemsComparedForTesting()
{
    return itemsCompared.load();
}

quint64 FolderSync::freshItemsToken()
{
    return itemsTokens.fetch_add(1, std::memory_order_relaxed) + 1;
}

qint64 FolderSync::changesGatheredOnInterfaceThreadForTesting()
{
    return changesGatheredHere.load();
}

qint64 FolderSync::baselineJoinedOnInterfaceThreadForTesting()
{
    return baselineJoinedHere.load();
}

QHash<QString, SyncData> FolderSync::baselineForTesting() const
{
    QHash<QString, SyncData> whole = m_baseline.items;
    whole.insert(m_baseline.usage);
    return whole;
}

qint64 FolderSync::recordsCopiedOnInterfaceThreadForTesting()
{
    return recordsCopiedHere.load();
}

qint64 FolderSync::heldWalkedOnInterfaceThreadForTesting()
{
    return heldWalkedHere.load();
}

void FolderSync::noteHeldWalkedHere(qint64 count)
{
    if (onInterfaceThread())
        heldWalkedHere.fetch_add(count, std::memory_order_relaxed);
}

FolderSync::CaptureInput FolderSync::captureInput(const EncodingCache *cache) const
{
    CaptureInput input;
    input.conversations = m_store->conversations();
    input.projects = m_store->projects();
    input.agents = m_store->agents();
    input.preferences = SyncedPreferences{m_store->instructions(), m_store->globalContext(),
                                          m_store->interfaceLanguage(), false, m_store->temperature()};
    // Before the journal's events are in, its list is nearly empty: taken
    // as it is, it would delete the usage of every computer.
    input.usageIn = !m_usageLoaded || m_usageLoaded();
    if (input.usageIn && m_usageJournal) {
        // Only what the journal added since the kept encodings, rather than
        // a walk of its whole list.
        input.usageRevision = m_usageJournal->revision();
        if (cache && cache->usageRevision) {
            if (std::optional<QList<UsageEvent>> added = m_usageJournal->addedSince(*cache->usageRevision)) {
                input.usage = std::move(*added);
                input.usageSince = cache->usageRevision;
            }
        }
    }
    if (input.usageIn && !input.usageSince)
        input.usage = m_usageEvents();
    input.generation = m_store->generation();
    if (cache && cache->generation && *cache->generation <= input.generation) {
        QList<QList<QUuid>> large;
        const AssistantStore::Changes changes = m_store->changesSince(*cache->generation, large);
        if (!changes.everything) {
            changesGatheredHere.fetch_add(changes.conversations.size(), std::memory_order_relaxed);
            input.changed = changes.conversations;
            input.changedLarge = std::move(large);
            input.changedSince = cache->generation;
        }
    }
    input.records = m_records;
    input.baseline = m_baseline;
    input.itemsToken = m_itemsToken;
    input.usageBaselineVersion = m_usageBaselineVersion;
    input.usageBaselineRevision = m_usageBaselineRevision;
    input.clock = m_clock;
    input.wall = m_wallClock();
    input.peer = m_peer;
    input.firstCapture = m_firstCapture;
    input.usageWithheld = m_usageWithheld;
    return input;
}

FolderSync::Snapshot FolderSync::snapshotOf(const CaptureInput &input, EncodingCache &cache,
                                            const std::atomic<bool> *cancelled)
{
    Snapshot snapshot;
    QHash<QString, SyncData> &map = snapshot.items;
    // Encoding every conversation and usage event at every capture would
    // cost as much as a save of the library: only those the store names as
    // changed are compared with the item last encoded (cheap: shared lists
    // and strings compare by pointer first), and only those that differ
    // are encoded again.
    const quint64 round = ++cache.round;
    const bool named = input.changed && input.changedSince && cache.generation == input.changedSince;
    // The identifiers of large changes join the others here, where they
    // hold no window.
    std::optional<QSet<QUuid>> joined;
    if (named && !input.changedLarge.isEmpty()) {
        joined = *input.changed;
        for (const QList<QUuid> &ids : input.changedLarge) {
            joined->reserve(joined->size() + ids.size());
            for (const QUuid &id : ids)
                joined->insert(id);
        }
        if (onInterfaceThread())
            changesGatheredHere.fetch_add(joined->size() - input.changed->size(), std::memory_order_relaxed);
    }
    const QSet<QUuid> *changed = joined ? &*joined : named ? &*input.changed : nullptr;
    // Taken into the baseline as it still is, the kept encodings hold every
    // conversation the store has not named since: only the named ones are
    // put in the snapshot, with the keys of those that went.
    snapshot.itemsChanged = changed && !input.firstCapture && input.itemsToken != 0 &&
                            cache.itemsToken == input.itemsToken;
    snapshot.itemsToken = freshItemsToken();
    cache.itemsToken = snapshot.itemsToken;
    const qsizetype others = input.projects.size() + input.agents.size() + 1;
    map.reserve((snapshot.itemsChanged ? changed->size() : input.conversations.size()) + others);
    qsizetype walked = 0;
    const auto stop = [&] { return cancelled && (++walked & 1023) == 0 && cancelled->load(); };
    if (snapshot.itemsChanged) {
        qsizetype found = 0;
        if (!changed->isEmpty()) {
            for (const Conversation &conversation : input.conversations) {
                if (!changed->contains(conversation.id))
                    continue;
                ++found;
                if (const Kept<Conversation> *kept = keptEncoding(cache.conversations, conversation.id, conversation,
                                                                  QStringLiteral("conversation:"), round))
                    map.insert(kept->key, kept->data);
                else
                    snapshot.itemsGone.append(QStringLiteral("conversation:") + RecordJson::uuidText(conversation.id));
            }
        }
        // Named but not in the list: gone.
        if (found < changed->size()) {
            for (const QUuid &id : *changed) {
                const auto it = cache.conversations.find(id);
                if (it == cache.conversations.end() || it->round == round)
                    continue;
                snapshot.itemsGone.append(it->key);
                cache.conversations.erase(it);
            }
        }
    } else {
        for (const Conversation &conversation : input.conversations) {
            if (stop())
                return {};
            if (changed && !changed->contains(conversation.id)) {
                const auto it = cache.conversations.find(conversation.id);
                if (it != cache.conversations.end()) {
                    it->round = round;
                    map.insert(it->key, it->data);
                    continue;
                }
            }
            if (const Kept<Conversation> *kept = keptEncoding(cache.conversations, conversation.id, conversation,
                                                              QStringLiteral("conversation:"), round))
                map.insert(kept->key, kept->data);
        }
        forgetUnseen(cache.conversations, round);
    }
    QSet<QString> otherKeys;
    otherKeys.reserve(input.projects.size() + input.agents.size());
    // Only those with a JSON form count as there, as in a whole snapshot.
    for (const Project &project : input.projects) {
        const QString key = QStringLiteral("project:") + RecordJson::uuidText(project.id);
        put(map, key, [&] { return SyncCodec::encode(project); });
        if (map.contains(key))
            otherKeys.insert(key);
    }
    for (const AgentConfig &agent : input.agents) {
        const QString key = QStringLiteral("agent:") + RecordJson::uuidText(agent.id);
        put(map, key, [&] { return SyncCodec::encode(agent); });
        if (map.contains(key))
            otherKeys.insert(key);
    }
    if (snapshot.itemsChanged) {
        for (const QString &key : std::as_const(cache.otherKeys)) {
            if (!otherKeys.contains(key))
                snapshot.itemsGone.append(key);
        }
    }
    cache.otherKeys = std::move(otherKeys);
    // Events the journal added since the kept encodings join them; the
    // others are as they were. When the baseline holds those others too,
    // the added ones are all the snapshot needs of the usage.
    const bool usageAdded = input.usageSince.has_value();
    const bool usageIn = input.usageIn && (!usageAdded || cache.usageRevision == input.usageSince);
    snapshot.usageAdded = usageAdded && usageIn && !input.usageWithheld && !input.firstCapture &&
                          input.usageBaselineRevision == input.usageSince;
    QHash<QString, SyncData> &usage = snapshot.usage;
    qsizetype through = input.usage.size();
    if (usageAdded && usageIn) {
        for (const UsageEvent &event : input.usage) {
            if (const Kept<UsageEvent> *kept =
                    keptEncoding(cache.usage, event.id, event, QStringLiteral("usage:"), round);
                kept && snapshot.usageAdded)
                usage.insert(kept->key, kept->data);
        }
        if (!snapshot.usageAdded) {
            through = cache.usage.size();
            usage.reserve(cache.usage.size());
            for (auto it = cache.usage.cbegin(); it != cache.usage.cend(); ++it) {
                if (stop())
                    return {};
                usage.insert(it->key, it->data);
            }
        }
    } else if (usageIn) {
        usage.reserve(input.usage.size());
        for (const UsageEvent &event : input.usage) {
            if (stop())
                return {};
            if (const Kept<UsageEvent> *kept =
                    keptEncoding(cache.usage, event.id, event, QStringLiteral("usage:"), round))
                usage.insert(kept->key, kept->data);
        }
    }
    if (usageIn) {
        usageWalked.fetch_add(through, std::memory_order_relaxed);
        if (onInterfaceThread())
            usageWalkedHere.fetch_add(through, std::memory_order_relaxed);
    }
    // Not taken (a part alone cannot tell what went): the last captured
    // usage stays.
    snapshot.withheld = !usageIn;
    if (usageIn) {
        if (!usageAdded)
            forgetUnseen(cache.usage, round);
        cache.usageRevision = input.usageRevision;
    }
    cache.generation = input.generation;
    put(map, preferencesKey, [&] { return SyncCodec::encode(input.preferences); });
    if (snapshot.itemsChanged && !map.contains(preferencesKey))
        snapshot.itemsGone.append(preferencesKey);
    return snapshot;
}

QHash<QString, SyncData> FolderSync::snapshot()
{
    if (!m_store)
        return {};
    // A capture on the worker holds the kept encodings: this one makes its own.
    const std::shared_ptr<EncodingCache> cache = m_encodings ? m_encodings : std::make_shared<EncodingCache>();
    CaptureInput input = captureInput(cache.get());
    // The whole items and usage parts, not what changed since the last capture.
    input.itemsToken = 0;
    input.usageBaselineRevision.reset();
    Snapshot taken = snapshotOf(input, *cache, nullptr);
    if (taken.withheld) {
        m_usageWithheld = true;
        taken.usage = m_baseline.usage;
    }
    taken.items.insert(taken.usage);
    return taken.items;
}

template <typename Item>
const FolderSync::Kept<Item> *FolderSync::keptEncoding(QHash<QUuid, Kept<Item>> &kept, const QUuid &id,
                                                       const Item &item, const QString &kind, quint64 round)
{
    auto it = kept.find(id);
    if (it == kept.end() || !(it->item() == item)) {
        try {
            const QByteArray bytes = SyncCodec::encode(item);
            QString key = it != kept.end() ? it->key : kind + RecordJson::uuidText(id);
            SyncData data;
            if constexpr (std::is_same_v<Item, Conversation>) {
                data = SyncData::ofConversation(item, bytes);
                encodedConversations.fetch_add(1, std::memory_order_relaxed);
            } else {
                data = bytes;
            }
            it = kept.insert(id, Kept<Item>::of(item, std::move(key), std::move(data)));
        } catch (const DecodingError &) {
            // An item without a JSON form stays out of the snapshot.
            if (it != kept.end())
                kept.erase(it);
            return nullptr;
        }
    }
    it->round = round;
    return &*it;
}

template <typename Item> void FolderSync::forgetUnseen(QHash<QUuid, Kept<Item>> &kept, quint64 round)
{
    for (auto it = kept.begin(); it != kept.end();) {
        if (it->round == round)
            ++it;
        else
            it = kept.erase(it);
    }
}

bool FolderSync::captureLocal()
{
    if (m_applying || !m_store || !m_ready)
        return true;
    // A capture on the worker holds the kept encodings: this one makes its
    // own, and that one's result, taken from an older state, is dropped.
    const std::shared_ptr<EncodingCache> cache = m_encodings ? m_encodings : std::make_shared<EncodingCache>();
    CaptureInput input = captureInput(cache.get());
    takenUsageEvents.fetch_add(input.usage.size(), std::memory_order_relaxed);
    if (unchangedSinceCapture(input)) {
        afterCapture();
        return true;
    }
    input.spare = takeSpare();
    CaptureResult result = captureWith(input, *cache, nullptr);
    return applyCapture(input, result);
}

QList<SyncRecord> FolderSync::takeSpare()
{
    QList<SyncRecord> spare = std::exchange(m_spare, {});
    // The list it copies may have been replaced since: this was its last hold.
    QList<SyncRecord> of = std::exchange(m_spareOf, {});
    const bool current = sameList(of, m_records) && spare.isDetached();
    releaseOnWorker(std::move(of));
    if (current)
        return spare;
    releaseOnWorker(std::move(spare));
    return {};
}

void FolderSync::prepareSpare(CaptureResult &result)
{
    if (!result.recordsChanged || result.spent || result.cancelled)
        return;
    // Room for the records a few captures add.
    result.spare.reserve(result.records.size() + 256);
    result.spare.append(result.records.cbegin(), result.records.cend());
}

void FolderSync::requestCapture()
{
    // Taken once the rebuild under way is applied.
    if (m_applying)
        m_captureMissed = true;
    if (m_applying || !m_store || !m_ready)
        return;
    m_captureWanted = true;
    if (!m_captureRunning)
        startCapture();
}

void FolderSync::startCapture()
{
    m_captureWanted = false;
    if (m_applying || !m_store || !m_ready || !m_encodings) {
        Q_EMIT captureEnded();
        return;
    }
    auto job = std::make_shared<CaptureJob>();
    job->input = captureInput(m_encodings.get());
    takenUsageEvents.fetch_add(job->input.usage.size(), std::memory_order_relaxed);
    if (unchangedSinceCapture(job->input)) {
        afterCapture();
        Q_EMIT captureEnded();
        return;
    }
    m_captureRunning = true;
    m_captureJob = job;
    job->cache = std::move(m_encodings);
    const std::function<void()> gate = captureGate();
    auto *watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, job] {
        watcher->deleteLater();
        // A job settled at quit is over already.
        if (m_captureJob == job)
            captureFinished(job);
    });
    job->future = QtConcurrent::run(&captureThreads(), [job, gate] {
        // Settled at quit before it began: the wait may run it on that thread.
        if (job->cancelled) {
            job->result.cancelled = true;
            return;
        }
        if (gate)
            gate();
        runCaught(*job, [&] {
            job->result = captureWith(job->input, *job->cache, &job->cancelled);
            prepareSpare(job->result);
        });
    });
    watcher->setFuture(job->future);
}

void FolderSync::runCaptureJob(const std::shared_ptr<CaptureJob> &job, std::function<void(CaptureJob &)> work,
                               void (FolderSync::*finished)(const std::shared_ptr<CaptureJob> &))
{
    takenUsageEvents.fetch_add(job->input.usage.size(), std::memory_order_relaxed);
    m_captureRunning = true;
    m_captureJob = job;
    const std::function<void()> gate = captureGate();
    auto *watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, job, finished] {
        watcher->deleteLater();
        // A job settled at quit is over already.
        if (m_captureJob == job)
            (this->*finished)(job);
    });
    job->future = QtConcurrent::run(&captureThreads(), [job, gate, work = std::move(work)] {
        if (job->cancelled) {
            job->result.cancelled = true;
            return;
        }
        if (gate)
            gate();
        runCaught(*job, [&] {
            work(*job);
            prepareSpare(job->result);
        });
    });
    watcher->setFuture(job->future);
}

void FolderSync::settleCaptures()
{
    // At quit: what the worker has not taken yet is captured here, so that
    // the last state file holds it (a deletion missed would come back with
    // the next pass).
    const std::shared_ptr<CaptureJob> job = std::exchange(m_captureJob, nullptr);
    const bool pending = m_captureWanted || job;
    m_captureWanted = false;
    if (job) {
        job->cancelled = true;
        job->future.waitForFinished();
        if (!m_encodings)
            m_encodings = job->cache;
        m_captureRunning = false;
    }
    m_settling = true;
    if (pending)
        captureWaitingForTheWorker();
    m_settling = false;
    // Received usage whose journal write has ended since (the journal is
    // flushed at quit too) need not wait for the next start.
    if (m_usageWritten && m_usageWritten() == std::optional<bool>(true) && !m_unsaved.isEmpty() &&
        m_usageReleased < m_receipt) {
        m_usageReleased = m_receipt;
        pruneHeld();
        persist();
    }
    m_stateWriter.flush();
}

void FolderSync::captureWaitingForTheWorker()
{
    if (m_applying || !m_store || !m_ready)
        return;
    const std::shared_ptr<EncodingCache> cache = m_encodings ? m_encodings : std::make_shared<EncodingCache>();
    CaptureInput input = captureInput(cache.get());
    takenUsageEvents.fetch_add(input.usage.size(), std::memory_order_relaxed);
    if (unchangedSinceCapture(input)) {
        afterCapture();
        return;
    }
    // This thread waits here as it waits for the state file next, but a year
    // of usage is walked on the worker. Not a QFuture: its wait would run a
    // task not yet begun on this thread.
    CaptureResult result;
    QSemaphore done;
    bool failed = false;
    captureThreads().start([&] {
        try {
            result = captureWith(input, *cache, nullptr);
        } catch (...) {
            failed = true;
        }
        done.release();
    });
    done.acquire();
    if (failed)
        setStatus(L("La synchronisation n’a pas pu être enregistrée."));
    else
        applyCapture(input, result);
}

void FolderSync::captureFinished(const std::shared_ptr<CaptureJob> &job)
{
    m_captureRunning = false;
    m_captureJob.reset();
    if (!m_encodings)
        m_encodings = job->cache;
    if (job->result.cancelled)
        return;
    // Taken from the engine's state as it still is: applied. Otherwise a
    // capture (or a pass) changed it meanwhile, and this one is made again.
    CaptureInput &input = job->input;
    const bool sameState = m_store && m_ready && !m_applying && sameList(input.records, m_records) &&
                           sameBaseline(input) && input.clock == m_clock &&
                           input.firstCapture == m_firstCapture && input.usageWithheld == m_usageWithheld;
    if (sameState)
        applyCapture(input, job->result);
    else
        m_captureWanted = true;
    // The next capture may change the baseline's parts in place.
    if (input.baseline.usage.isSharedWith(m_baseline.usage))
        input.baseline.usage = {};
    if (input.baseline.items.isSharedWith(m_baseline.items))
        input.baseline.items = {};
    // The worker drops the large lists this one no longer needs.
    captureThreads().start([job] {
        job->input = CaptureInput();
        job->result = CaptureResult();
    });
    if (m_captureWanted && !m_applying && m_store && m_ready)
        startCapture();
    else
        Q_EMIT captureEnded();
}

QCoro::Task<bool> FolderSync::untilCaptured()
{
    const std::weak_ptr<bool> alive = m_alive;
    // What changed while a capture ran and told no one (the journal's list
    // replaced by its write) is captured on the worker too, so that the
    // synchronous capture that follows finds nothing left: it would read
    // the whole journal on this thread. A few rounds at most; a steady
    // stream of changes is left to it.
    requestCapture();
    for (int round = 0;; ++round) {
        while (m_captureRunning) {
            co_await Async::nextEmission(this, &FolderSync::captureEnded);
            if (alive.expired())
                co_return false;
        }
        if (round == 2 || m_applying || !m_store || !m_ready || !m_encodings ||
            unchangedSinceCapture(captureInput(m_encodings.get())))
            break;
        requestCapture();
    }
    co_return true;
}

void FolderSync::captureOnceUsageLoaded()
{
    // Usage counts as unchanged until the journal's events are in: once
    // they are, a capture takes them, without waiting for a data-changed
    // notice.
    const auto capture = [this] {
        m_waitingForUsage = false;
        requestCapture();
    };
    if (!m_usageJournal) {
        Async::detach(captureAfterUsageLoad());
    } else if (m_usageJournal->isLoaded()) {
        // In by now (the capture that found it out ran on the worker).
        QMetaObject::invokeMethod(this, capture, Qt::QueuedConnection);
    } else {
        connect(m_usageJournal, &UsageJournal::loaded, this, capture, Qt::SingleShotConnection);
    }
}

QCoro::Task<void> FolderSync::captureAfterUsageLoad()
{
    const std::weak_ptr<bool> alive = m_alive;
    co_await m_untilUsageLoaded();
    if (alive.expired())
        co_return;
    m_waitingForUsage = false;
    requestCapture();
}

bool FolderSync::unchangedSinceCapture(const CaptureInput &input) const
{
    if (!m_lastCaptured)
        return false;
    const CaptureInput &last = *m_lastCaptured;
    const bool usageSame = input.usageRevision ? last.usageRevision == input.usageRevision
                                               : !last.usageRevision && last.usage.isSameAs(input.usage);
    return !m_firstCapture && !(m_usageWithheld && input.usageIn) && last.usageIn == input.usageIn &&
           sameList(last.conversations, input.conversations) && sameList(last.projects, input.projects) &&
           sameList(last.agents, input.agents) && usageSame &&
           last.preferences == input.preferences && sameList(last.records, m_records) &&
           sameBaseline(last);
}

bool FolderSync::sameBaseline(const CaptureInput &input) const
{
    return input.itemsToken == m_itemsToken && input.usageBaselineVersion == m_usageBaselineVersion;
}

FolderSync::CaptureResult FolderSync::captureWith(CaptureInput &input, EncodingCache &cache,
                                                  const std::atomic<bool> *cancelled)
{
    Snapshot current = snapshotOf(input, cache, cancelled);
    if (cancelled && cancelled->load()) {
        CaptureResult result;
        result.cancelled = true;
        return result;
    }
    return capturedFrom(input, std::move(current));
}

namespace {

// The records of such a list, each replaced by the one issued for its key,
// with the records of new keys in their place. A list held by nothing else
// takes them in place, or gives its records up to the new list when many
// keys are new; a shared one is copied.
QList<SyncRecord> withIssued(QList<SyncRecord> records, QHash<QString, SyncRecord> &issued)
{
    std::vector<SyncRecord *> added;
    added.reserve(size_t(issued.size()));
    for (auto it = issued.begin(); it != issued.end(); ++it)
        added.push_back(&*it);
    std::sort(added.begin(), added.end(),
              [](const SyncRecord *a, const SyncRecord *b) { return SyncRecord::keyLess(*a, *b); });
    const bool owned = !records.isEmpty() && records.isDetached();
    if (owned) {
        const auto placeOf = [&](const SyncRecord &record, qsizetype from) {
            return qsizetype(std::lower_bound(records.cbegin() + from, records.cend(), record, SyncRecord::keyLess) -
                             records.cbegin());
        };
        qsizetype newKeys = 0;
        for (qsizetype from = 0; const SyncRecord *record : added) {
            from = placeOf(*record, from);
            if (from == records.size() || SyncRecord::keyLess(*record, records.at(from)))
                ++newKeys;
        }
        // Each new key moves the records after it along by one.
        if (newKeys <= 16) {
            for (qsizetype from = 0; SyncRecord *record : added) {
                from = placeOf(*record, from);
                if (from < records.size() && !SyncRecord::keyLess(*record, records.at(from)))
                    records[from] = std::move(*record);
                else
                    records.insert(from, std::move(*record));
                ++from;
            }
            return records;
        }
    } else if (onInterfaceThread()) {
        recordsCopiedHere.fetch_add(records.size(), std::memory_order_relaxed);
    }
    QList<SyncRecord> merged;
    merged.reserve(records.size() + qsizetype(added.size()));
    const auto take = [&](qsizetype at) {
        if (owned)
            merged.append(std::move(records[at]));
        else
            merged.append(records.at(at));
    };
    // Each one's place is searched for; the records between are taken as
    // they are, uncompared.
    qsizetype next = 0;
    for (SyncRecord *record : added) {
        const auto place = std::lower_bound(records.cbegin() + next, records.cend(), *record, SyncRecord::keyLess);
        for (const qsizetype at = place - records.cbegin(); next < at; ++next)
            take(next);
        if (next < records.size() && !SyncRecord::keyLess(*record, records.at(next)))
            ++next;
        merged.append(std::move(*record));
    }
    while (next < records.size())
        take(next++);
    return merged;
}

} // namespace

FolderSync::CaptureResult FolderSync::capturedFrom(CaptureInput &input, Snapshot current)
{
    CaptureResult result;
    result.usageWithheld = input.usageWithheld || current.withheld;
    const QHash<QString, SyncData> &items = current.items;
    const QHash<QString, SyncData> &usage = current.usage;
    const QHash<QString, SyncData> &baseItems = input.baseline.items;
    QHash<QString, SyncData> baseUsage = input.baseline.usage;
    // The first capture with the journal's events: what it holds was there
    // before (the baseline only lacked it), but it may have changed while no
    // capture ran, as at the first capture of all.
    const bool usageFirst = input.usageWithheld && !current.withheld;
    if (usageFirst) {
        result.usageWithheld = false;
        for (auto it = usage.cbegin(); it != usage.cend(); ++it) {
            if (!baseUsage.contains(it.key()))
                baseUsage.insert(it.key(), it.value());
        }
    }

    // The spare, a copy of the records held by nothing else, is changed in
    // place.
    QList<SyncRecord> records = input.spare.isEmpty() ? input.records : std::move(input.spare);
    // In key order with one record per key (as m_records always is): the
    // record of each key compared is searched for, the list is not indexed.
    const auto heldAt = [&](const QString &key) { return SyncRecord::positionIn(records, key); };

    // The union of the baseline's and the current keys: the current ones,
    // then those that went. Only those the store named when the snapshot
    // holds no others. Usage events go only when taken whole.
    QList<QString> keys;
    keys.reserve(items.size() + current.itemsGone.size() + usage.size() + 16);
    for (auto it = items.cbegin(); it != items.cend(); ++it)
        keys.append(it.key());
    if (current.itemsChanged) {
        keys.append(current.itemsGone);
    } else {
        for (auto it = baseItems.cbegin(); it != baseItems.cend(); ++it) {
            if (!items.contains(it.key()))
                keys.append(it.key());
        }
    }
    itemsCompared.fetch_add(keys.size(), std::memory_order_relaxed);
    if (!current.withheld) {
        for (auto it = usage.cbegin(); it != usage.cend(); ++it)
            keys.append(it.key());
        if (!current.usageAdded) {
            for (auto it = baseUsage.cbegin(); it != baseUsage.cend(); ++it) {
                if (!usage.contains(it.key()))
                    keys.append(it.key());
            }
        }
    }

    qint64 clock = input.clock;
    const auto tick = [&]() -> std::optional<qint64> {
        if (clock >= SyncCodec::maximumClock)
            return std::nullopt;
        const qint64 next = std::max(clock + 1, input.wall);
        if (next > SyncCodec::maximumClock)
            return std::nullopt;
        clock = next;
        return clock;
    };

    QHash<QString, SyncRecord> issued;
    QList<std::pair<qsizetype, SyncData>> adopted;
    for (const QString &key : std::as_const(keys)) {
        const bool usageKey = Baseline::isUsage(key);
        const QHash<QString, SyncData> &nowIn = usageKey ? usage : items;
        const QHash<QString, SyncData> &beforeIn = usageKey ? baseUsage : baseItems;
        const auto now = nowIn.constFind(key);
        const auto before = beforeIn.constFind(key);
        const bool present = now != nowIn.cend();
        const bool changed = present != (before != beforeIn.cend()) || (present && !SyncData::same(*now, *before));
        const std::optional<qsizetype> position = heldAt(key);
        const SyncRecord *held = position ? &records.at(*position) : nullptr;
        const bool heldIsNow = held && present && SyncData::same(held->data, *now);
        // A record holding the bytes of what the store holds now keeps the
        // item instead, read again when needed (as from the state file).
        if (heldIsNow && held->data.conversation() != now->conversation() && now->conversation())
            adopted.append({*position, *now});
        if (key == preferencesKey && !held && !changed)
            continue;

        std::optional<qint64> issuedClock;
        bool ticked = false;
        if (changed) {
            issuedClock = tick();
            ticked = true;
        } else if (!held && present) {
            // First sight of an item whose state was lost or never recorded:
            // an older clock than any real edit, so a version already in the
            // sync folder wins over this possibly stale copy.
            issuedClock = 1;
        } else if ((input.firstCapture || (usageFirst && usageKey)) && present &&
                   !heldIsNow) {
            // Changed while no capture ran (the application was closed).
            issuedClock = tick();
            ticked = true;
        }
        if (ticked && !issuedClock) {
            // The baseline stays: the change is taken again should the clock
            // ever allow it, and no pass rebuilds the store over it.
            result.spent = true;
            return result;
        }
        if (!issuedClock)
            continue;

        const qsizetype colon = key.indexOf(QLatin1Char(':'));
        if (colon <= 0 || colon == key.size() - 1)
            continue;
        SyncRecord record(SyncRecord::sharedKind(QStringView(key).left(colon)), key.mid(colon + 1), *issuedClock,
                          input.peer);
        if (present)
            record.data = *now;
        issued.insert(key, std::move(record));
    }

    for (const auto &[position, data] : std::as_const(adopted))
        records[position].data = data;
    result.issued = issued.keys();
    result.recordsChanged = !issued.isEmpty();
    result.records = result.recordsChanged ? withIssued(std::move(records), issued) : std::move(records);
    if (current.itemsChanged && current.items.size() + current.itemsGone.size() > joinedInPlaceAtMost) {
        // Many items (an import): they join the baseline here, and the result
        // carries it whole. Put in one by one where the result is applied,
        // they would hold the interface thread about 2.5 µs each.
        QHash<QString, SyncData> whole = baseItems;
        whole.reserve(whole.size() + current.items.size());
        for (auto it = current.items.cbegin(); it != current.items.cend(); ++it)
            whole.insert(it.key(), it.value());
        for (const QString &key : std::as_const(current.itemsGone))
            whole.remove(key);
        current.items = std::move(whole);
        current.itemsGone.clear();
        current.itemsChanged = false;
    }
    result.current = std::move(current);
    result.clock = clock;
    return result;
}

bool FolderSync::applyCapture(CaptureInput &input, CaptureResult &result)
{
    if (result.spent) {
        setStatus(clockSpentText());
        return false;
    }
    m_clock = std::max(m_clock, result.clock);
    Snapshot &current = result.current;
    if (current.itemsChanged) {
        // Only the items named as changed: they join the part in place, once
        // the input's hold on it has gone (no copy of the library here).
        input.baseline.items = {};
        for (auto it = current.items.cbegin(); it != current.items.cend(); ++it)
            m_baseline.items.insert(it.key(), it.value());
        for (const QString &key : std::as_const(current.itemsGone))
            m_baseline.items.remove(key);
        if (onInterfaceThread())
            baselineJoinedHere.fetch_add(current.items.size(), std::memory_order_relaxed);
    } else {
        // Without the input's hold, the part replaced is the worker's to drop.
        input.baseline.items = {};
        releaseOnWorker(std::exchange(m_baseline.items, std::move(current.items)));
    }
    m_itemsToken = current.itemsToken;
    if (!current.withheld) {
        // The input's hold goes first: held by nothing else, the usage part
        // takes the events added in place, without a copy of the year.
        input.baseline.usage = {};
        if (!current.usageAdded)
            releaseOnWorker(std::exchange(m_baseline.usage, std::move(current.usage)));
        else if (!current.usage.isEmpty())
            m_baseline.usage.insert(current.usage);
        if (!current.usageAdded || !current.usage.isEmpty())
            ++m_usageBaselineVersion;
        m_usageBaselineRevision = input.usageRevision;
    }
    QList<SyncRecord> replaced = std::exchange(m_records, std::move(result.records));
    // Without the input's hold, the list replaced may be the worker's to drop.
    input.records = {};
    releaseOnWorker(std::move(replaced));
    // The lists let go may hold their last reference here.
    if (!result.spare.isEmpty()) {
        releaseOnWorker(std::exchange(m_spare, std::move(result.spare)));
        releaseOnWorker(std::exchange(m_spareOf, m_records));
    } else if (result.recordsChanged) {
        releaseOnWorker(std::exchange(m_spare, {}));
        releaseOnWorker(std::exchange(m_spareOf, {}));
    }
    m_firstCapture = false;
    m_usageWithheld = result.usageWithheld;
    // A local record replaces a received one that was held back.
    QSet<QString> replacing;
    for (const QString &key : std::as_const(result.issued)) {
        if (m_unsaved.contains(key))
            replacing.insert(key);
    }
    if (!replacing.isEmpty()) {
        // Held by nothing else, the hash lets them go in place; otherwise the
        // state writer's copy is left alone.
        if (m_unsaved.isDetached()) {
            for (const QString &key : std::as_const(replacing))
                m_unsaved.remove(key);
        } else {
            removeGone(m_unsaved, [&](const QString &key, const Unsaved &) { return replacing.contains(key); });
        }
    }
    if (result.recordsChanged)
        ++m_captured;
    auto last = std::make_shared<CaptureInput>();
    last->conversations = input.conversations;
    last->projects = input.projects;
    last->agents = input.agents;
    last->preferences = input.preferences;
    // The revision tells an unchanged journal: its list is not held.
    if (!input.usageRevision)
        last->usage = input.usage;
    last->usageRevision = input.usageRevision;
    last->usageIn = input.usageIn;
    last->records = m_records;
    // Not the baseline, which the next capture may change in place.
    last->itemsToken = m_itemsToken;
    last->usageBaselineVersion = m_usageBaselineVersion;
    releaseOnWorker(std::shared_ptr<const void>(std::exchange(m_lastCaptured, std::move(last))));
    if (!input.usageIn && m_usageLoaded && !m_waitingForUsage && !m_settling) {
        m_waitingForUsage = true;
        captureOnceUsageLoaded();
    }
    afterCapture();
    return true;
}

void FolderSync::afterCapture()
{
    persist();
    // The store holds the received records the library file missed: another
    // write of it lets the state file take them (the journal's, for usage).
    const bool usageHeld = m_usageWritten && m_usageReleased < m_usageReceived;
    if (!m_unsaved.isEmpty() && (m_libraryReleased < m_receipt || usageHeld)) {
        saveLibraryThenRelease();
        releaseUsageOnceWritten();
    }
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

std::optional<qint64> FolderSync::nextClock() const
{
    if (m_clock >= SyncCodec::maximumClock)
        return std::nullopt;
    const qint64 next = std::max(m_clock + 1, m_wallClock());
    if (next > SyncCodec::maximumClock)
        return std::nullopt;
    return next;
}

std::optional<qint64> FolderSync::tick()
{
    const std::optional<qint64> next = nextClock();
    if (next)
        m_clock = *next;
    return next;
}

std::function<void()> FolderSync::keepDeletions(const QList<std::pair<QString, QUuid>> &removed)
{
    // A rebuild removes what another computer deleted: its file keeps that.
    if (m_applying)
        return {};
    // The clock is not moved: the capture that takes the removal issues
    // this value or a larger one, so that the state file, once it holds
    // that capture, holds each deletion at the journal's clock or later.
    // Newer than every record held, it wins over the one the state file
    // holds until then. Spent: the capture says so, and issues nothing.
    const std::optional<qint64> clock = nextClock();
    if (!clock || removed.isEmpty())
        return {};
    QList<SyncRecord> deletions;
    deletions.reserve(removed.size());
    for (const auto &[kind, id] : removed)
        deletions.append(SyncRecord(SyncRecord::sharedKind(kind), RecordJson::uuidText(id), *clock, m_peer));
    return [journal = m_deletions, deletions = std::move(deletions)] { journal->add(deletions); };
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
    // The list is made on the writer's worker: a pass that received the
    // whole library holds every record back.
    // Records let go that the hash still holds count as gone.
    m_persisted = m_stateWriter.write([records = m_records, unsaved = m_unsaved, library = m_libraryReleased,
                                       usage = m_usageReleased, apart = bool(m_usageWritten)] {
        QList<SyncRecord> held;
        held.reserve(records.size());
        for (const SyncRecord &record : records) {
            const QString key = record.key();
            const auto it = unsaved.constFind(key);
            if (it == unsaved.cend() || !stillHeld(key, *it, library, usage, apart))
                held.append(record);
            else if (it->before)
                held.append(*it->before);
        }
        return held;
    });
}

void FolderSync::saveLibraryThenRelease()
{
    // The write takes the store as it is now, which holds every receipt so far.
    const quint64 receipt = m_receipt;
    const std::weak_ptr<bool> alive = m_alive;
    m_store->save(false, [this, alive, receipt](bool written) {
        if (!written || alive.expired() || m_unsaved.isEmpty() || receipt <= m_libraryReleased)
            return;
        m_libraryReleased = receipt;
        pruneHeld();
        persist();
    });
}

void FolderSync::releaseUsageOnceWritten()
{
    if (!m_usageWritten || m_usageReleasing || m_unsaved.isEmpty() || m_usageReceived <= m_usageReleased)
        return;
    const quint64 receipt = m_receipt;
    if (releaseUsageIfWritten(receipt) || !m_usageJournal)
        return; // without the journal's signal, the next capture asks again
    m_usageReleasing = true;
    m_usageWriteWait = connect(m_usageJournal, &UsageJournal::writeEnded, this, [this, receipt] {
        if (!releaseUsageIfWritten(receipt))
            return;
        m_usageReleasing = false;
        disconnect(m_usageWriteWait);
    });
}

bool FolderSync::releaseUsageIfWritten(quint64 receipt)
{
    // The journal's writes carry every event it holds: once one that began
    // after the merge succeeds, the received events are on disk.
    const std::optional<bool> outcome = m_usageWritten();
    if (!outcome)
        return false;
    // After a failure they wait for the next capture, which asks again.
    if (!*outcome)
        return true;
    if (m_unsaved.isEmpty() || receipt <= m_usageReleased)
        return true;
    m_usageReleased = receipt;
    pruneHeld();
    persist();
    return true;
}

bool FolderSync::stillHeld(const QString &key, const Unsaved &held, quint64 libraryReleased, quint64 usageReleased,
                           bool usageApart)
{
    return held.receipt > (usageApart && isUsageKey(key) ? usageReleased : libraryReleased);
}

void FolderSync::pruneHeld()
{
    if (m_unsaved.isEmpty())
        return;
    const quint64 library = m_libraryReleased;
    const quint64 usage = m_usageReleased;
    const bool apart = bool(m_usageWritten);
    const auto gone = [library, usage, apart](const QString &key, const Unsaved &held) {
        return !stillHeld(key, held, library, usage, apart);
    };
    if (m_unsaved.size() <= prunedHereAtMost) {
        removeGone(m_unsaved, gone);
        return;
    }
    // A receipt of a whole library: walked here, and copied whole while the
    // state writer shares the hash, it would hold this thread for tens of
    // milliseconds. What the worker keeps replaces the hash if nothing
    // changed it meanwhile; persist() counts the records let go as gone
    // until then.
    if (m_pruning) {
        m_pruneAgain = true;
        return;
    }
    m_pruning = true;
    auto from = std::make_shared<QHash<QString, Unsaved>>(m_unsaved);
    auto kept = std::make_shared<QHash<QString, Unsaved>>();
    auto *watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, from, kept] {
        watcher->deleteLater();
        m_pruning = false;
        const bool current = m_unsaved.isSharedWith(*from);
        if (current)
            releaseOnWorker(std::exchange(m_unsaved, std::move(*kept)));
        else
            releaseOnWorker(std::move(*kept));
        releaseOnWorker(std::move(*from));
        if (!current || std::exchange(m_pruneAgain, false))
            pruneHeld();
    });
    watcher->setFuture(QtConcurrent::run(&captureThreads(), [from, kept, gone] {
        for (auto it = from->cbegin(); it != from->cend(); ++it) {
            if (!gone(it.key(), it.value()))
                kept->insert(it.key(), it.value());
        }
    }));
}
