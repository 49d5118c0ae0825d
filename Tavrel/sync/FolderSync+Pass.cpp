#include "Tavrel/sync/FolderSync.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/OffThread.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/sync/SyncFiles.h"
#include "Tavrel/usage/UsageJournal.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <array>
#include <coroutine>

struct FolderSync::PassContext {
    int networkRevision = 0;
    QString folder;
    std::optional<QString> legacyFolder;
    Cancellation::Token token;
};

// The merge of a pass, from the first capture until the records take it.
struct FolderSync::PassMerge {
    QList<SyncRecord> received; // the fetched records the switches let in
    QList<SyncRecord> records;  // this computer's records merged with them
    bool changed = false;       // whether the merge changed any record
    quint64 captured = 0;       // the capture count the merge was made at
    qint64 persisted = 0;       // the state file list that holds its local records
};

// This computer's file as encoded for the sync folder.
struct FolderSync::OwnFile {
    QByteArray bytes;
    bool unchanged = false; // the same as the file last written
    SyncData::Fingerprint fingerprint;
};

namespace {

const QString migratedPreference = QStringLiteral("cloudNativeMigrated");
const QString lastSuccessPreference = QStringLiteral("cloudLastSuccessfulSync");

// A pass's own failure: its sentence is the status, whatever the network.
class PassRefused : public BridgeError {
public:
    using BridgeError::BridgeError;
};

// The fetch, the encoding and the write of this computer's file.
QThreadPool &syncThreads()
{
    static QThreadPool *pool = new QThreadPool();
    return *pool;
}

// Values as large as the library whose last references this thread may hold:
// a worker frees them.
template <typename... Values> void dropOnWorker(Values &&...values)
{
    syncThreads().start([... held = std::move(values)]() mutable { ((held = std::decay_t<Values>()), ...); });
}

// Resumes in a later turn once the journal's merges have landed, or the
// journal is gone.
struct MergesLanded {
    QPointer<UsageJournal> journal;
    bool await_ready() const noexcept { return !journal || !journal->isMerging(); }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        auto connections = std::make_shared<std::array<QMetaObject::Connection, 2>>();
        auto fired = std::make_shared<bool>(false);
        const auto resume = [connections, fired, handle] {
            if (*fired)
                return;
            *fired = true;
            for (const QMetaObject::Connection &connection : *connections)
                QObject::disconnect(connection);
            handle.resume();
        };
        QObject *context = QCoreApplication::instance();
        (*connections)[0] = QObject::connect(journal, &UsageJournal::mergeLanded, context, resume, Qt::QueuedConnection);
        (*connections)[1] = QObject::connect(journal, &QObject::destroyed, context, resume, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

bool sharesRecords(const QList<SyncRecord> &a, const QList<SyncRecord> &b)
{
    return a.isSharedWith(b) && a.constData() == b.constData() && a.size() == b.size();
}

} // namespace

bool FolderSync::stillCurrent(const PassContext &context) const
{
    return m_enabled && m_folder == context.folder && m_networkOnline && m_networkRevision == context.networkRevision;
}

QCoro::Task<void> FolderSync::synchronize(bool manual)
{
    const Cancellation::Token none;
    co_await synchronizeWith(manual, none);
}

QCoro::Task<void> FolderSync::synchronizeWith(bool manual, Cancellation::Token token)
{
    PassContext context;
    context.token = token;
    if (!beginPass(manual, context))
        co_return;
    const std::weak_ptr<bool> alive = m_alive;

    try {
        const bool ready = co_await untilStateRead();
        if (!ready)
            co_return;
        context.legacyFolder = legacyFolderToMerge(context.folder);
        SyncFiles::Fetched fetched = co_await fetchFolders(context);
        if (alive.expired())
            co_return;
        const bool usageIn = co_await untilUsageJournalIn();
        if (!usageIn || !stillWanted(context))
            co_return;

        PassMerge merge = co_await mergeReceived(std::move(fetched.records));
        if (alive.expired())
            co_return;
        OwnFile file = co_await encodeOwnFile(merge.records);
        if (alive.expired())
            co_return;
        token.throwIfCancelled();
        if (file.bytes.size() > SyncFiles::maximumSize())
            throw PassRefused(tooLargeText(file.bytes.size()));
        // The state file holds every local record this computer's file will
        // hold before that file is written, and its failure shows before the
        // outcome of the pass.
        const bool held = co_await untilStateFileHolds(merge.persisted, token);
        if (!held || !stillWanted(context))
            co_return;
        checkStateFileSize();
        // Read before the write sets it: the first file written asks for a
        // rebuild even when the merge changed nothing.
        const bool firstPublished = !m_published;
        const bool published = co_await publishOwnFile(context, file);
        if (!published)
            co_return;
        // What changed while the file was written is captured, and merged,
        // on the worker: the capture before the rebuild then has next to
        // nothing left to take.
        const bool merged = co_await mergeAgain(merge);
        if (!merged || !stillWanted(context))
            co_return;

        // The merge reaches the library only once this computer's file holds
        // it: a pass that failed before left the library, the state file and
        // the records as they were.
        const bool saving = co_await applyMerge(merge, firstPublished);
        if (alive.expired())
            co_return;
        // The journal unites the received usage on its worker: the pass
        // ends once it holds it.
        while (m_usageJournal && m_usageJournal->isMerging()) {
            // Named: g++ 12 destroys temporaries of a co_await expression twice.
            MergesLanded landed{m_usageJournal};
            co_await landed;
            if (alive.expired())
                co_return;
        }
        if (saving) {
            // Lets the state file take the received records in this pass.
            co_await m_store->savesFinished();
            if (alive.expired())
                co_return;
        }
        const qint64 applied = persistApplied();
        const bool settled = co_await untilStateFileHolds(applied, token);
        if (!settled)
            co_return;
        checkStateFileSize();
        succeed(context, fetched);
        // The received records and this computer's file.
        dropOnWorker(std::move(merge), std::move(file));
    } catch (...) {
        if (alive.expired())
            co_return;
        failPass(std::current_exception());
    }
    setBusy(false);
}

bool FolderSync::beginPass(bool manual, PassContext &context)
{
    if (!m_enabled || m_busy || !m_folder || !m_store || context.token.isCancelled())
        return false;
    if (!m_cadence.begin(m_continuousClock(), manual, m_networkOnline))
        return false;
    context.networkRevision = m_networkRevision;
    context.folder = *m_folder;
    setBusy(true);
    return true;
}

bool FolderSync::stillWanted(const PassContext &context)
{
    context.token.throwIfCancelled();
    if (stillCurrent(context))
        return true;
    setBusy(false);
    return false;
}

QCoro::Task<bool> FolderSync::untilStateRead()
{
    if (!m_ready) {
        const std::weak_ptr<bool> alive = m_alive;
        co_await whenReady();
        if (alive.expired())
            co_return false;
    }
    if (!m_ready) {
        setBusy(false);
        co_return false;
    }
    co_return true;
}

std::optional<QString> FolderSync::legacyFolderToMerge(const QString &folder) const
{
    // Known once the state file is in: a legacy folder that cannot be
    // listed is dropped then.
    if (!m_preferences.boolValue(migratedPreference) && m_legacyFolder && *m_legacyFolder != folder)
        return m_legacyFolder;
    return std::nullopt;
}

QCoro::Task<SyncFiles::Fetched> FolderSync::fetchFolders(const PassContext &context) const
{
    const QString folder = context.folder;
    const std::optional<QString> legacy = context.legacyFolder;
    const Cancellation::Token token = context.token;
    const auto fetch = m_fetch;
    // A record no edit here could come after would keep its item as it is
    // on every computer, whatever is edited later.
    const qint64 bound = SyncCodec::receivedClockBound(m_wallClock());
    // Named: g++ 12 destroys temporaries of a co_await expression twice.
    const auto reading = [fetch, folder, legacy, token, bound] {
        SyncFiles::Fetched result = fetch(folder, token, bound);
        if (legacy) {
            SyncFiles::Fetched earlier = fetch(*legacy, token, bound);
            result.records = SyncCodec::merged(result.records, earlier.records);
            result.skipped += earlier.skipped;
            result.unreadable += earlier.unreadable;
            result.advanced += earlier.advanced;
        }
        return result;
    };
    SyncFiles::Fetched fetched = co_await OffThread::run(reading, &syncThreads());
    co_return fetched;
}

QCoro::Task<bool> FolderSync::untilUsageJournalIn()
{
    // Neither capture nor merge of usage before the journal's events are in
    // (a merge into the few held events would be sent back as this
    // computer's whole usage).
    if (!m_usageLoaded || m_usageLoaded())
        co_return true;
    const std::weak_ptr<bool> alive = m_alive;
    const auto untilLoaded = m_untilUsageLoaded;
    co_await untilLoaded();
    co_return !alive.expired();
}

namespace {

struct Merged {
    QList<SyncRecord> records;
    bool changed = false;
    qint64 size = 0;
    qint64 largestClock = 0;
};

// The merge, its size as this computer's file and its largest clock.
Merged mergeOnWorker(const QList<SyncRecord> &records, const QList<SyncRecord> &received,
                     const std::shared_ptr<SyncEnvelopeEncoder> &encoder, bool measure, bool preferences, bool usage)
{
    Merged merged;
    merged.records = SyncCodec::merged(records, received, &merged.changed);
    if (measure) {
        QList<SyncRecord> leaving;
        leaving.reserve(merged.records.size());
        for (const SyncRecord &record : std::as_const(merged.records)) {
            if (FolderSync::allowedKind(record.kind, preferences, usage))
                leaving.append(record);
        }
        merged.size = encoder->size(leaving);
    }
    for (const SyncRecord &record : std::as_const(merged.records))
        merged.largestClock = std::max(merged.largestClock, record.clock);
    return merged;
}

} // namespace

QCoro::Task<FolderSync::PassMerge> FolderSync::mergeReceived(QList<SyncRecord> received)
{
    const std::weak_ptr<bool> alive = m_alive;
    // Captured on the worker first: the capture below only takes what
    // changed since.
    const bool captured = co_await untilCaptured();
    if (!captured || alive.expired())
        co_return PassMerge();
    QElapsedTimer clock;
    clock.start();
    // A change not captured would be lost to the rebuild.
    if (!captureLocal())
        throw PassRefused(clockSpentText());
    PassMerge merge;
    merge.captured = m_captured;
    reportStep("capture", clock);
    merge.received = receivedAllowed(std::move(received));
    const std::shared_ptr<SyncEnvelopeEncoder> encoder = m_folderEncoder;
    const bool preferences = m_includePreferences;
    const bool usage = m_includeUsage;
    // Moved into the run, not copied: the worker's copy may be the last hold
    // on records a capture replaces meanwhile.
    auto merging = [records = m_records, incoming = merge.received, encoder, preferences, usage] {
        return mergeOnWorker(records, incoming, encoder, true, preferences, usage);
    };
    Merged merged = co_await OffThread::run(std::move(merging), &syncThreads());
    if (alive.expired())
        co_return PassMerge();
    clock.restart();
    merge.records = std::move(merged.records);
    merge.changed = merged.changed;
    // A file no computer could read must not be written.
    if (merged.size > SyncFiles::maximumSize())
        throw PassRefused(tooLargeText(merged.size));
    reportStep("measure", clock);
    m_clock = std::max(m_clock, std::min(merged.largestClock, SyncCodec::followedClock));
    keepPreferencesRecord(merge.records);
    merge.persisted = m_persisted;
    reportStep("merge", clock);
    co_return merge;
}

QCoro::Task<bool> FolderSync::mergeAgain(PassMerge &merge)
{
    const std::weak_ptr<bool> alive = m_alive;
    // A few rounds at most: what lands after them is taken by the capture
    // and the merge made before the rebuild, on this thread.
    for (int round = 0; round < 3; ++round) {
        const bool captured = co_await untilCaptured();
        if (!captured || alive.expired())
            co_return false;
        if (m_captured == merge.captured)
            co_return true;
        const quint64 at = m_captured;
        QList<SyncRecord> records = m_records;
        const std::shared_ptr<SyncEnvelopeEncoder> encoder = m_folderEncoder;
        auto merging = [records, incoming = merge.received, encoder] {
            return mergeOnWorker(records, incoming, encoder, false, true, true);
        };
        Merged merged = co_await OffThread::run(std::move(merging), &syncThreads());
        if (alive.expired())
            co_return false;
        if (m_captured != at || !sharesRecords(records, m_records)) {
            // The records a capture replaced meanwhile, and the merge made
            // from them.
            dropOnWorker(std::move(records), std::move(merged));
            continue;
        }
        merge.records = std::move(merged.records);
        merge.changed = merge.changed || merged.changed;
        merge.captured = at;
        m_clock = std::max(m_clock, std::min(merged.largestClock, SyncCodec::followedClock));
    }
    co_return true;
}

QList<SyncRecord> FolderSync::receivedAllowed(QList<SyncRecord> received) const
{
    if (m_includePreferences && m_includeUsage)
        return received;
    QList<SyncRecord> kept;
    kept.reserve(received.size());
    for (SyncRecord &record : received) {
        if (allowed(record.kind))
            kept.append(std::move(record));
    }
    return kept;
}

void FolderSync::raiseClockTo(const QList<SyncRecord> &records)
{
    // A capture while this computer's file is written issues clocks above
    // every received one, so its edit is not lost to an older copy; but not
    // so far that the records it issues would be refused elsewhere (a record
    // near the accepted bound keeps its key, and only that key).
    for (const SyncRecord &record : records)
        m_clock = std::max(m_clock, std::min(record.clock, SyncCodec::followedClock));
}

void FolderSync::keepPreferencesRecord(QList<SyncRecord> &merged)
{
    const QString key = QStringLiteral("preferences:global");
    if (!m_includePreferences || !m_baseline.items.contains(key) ||
        std::any_of(merged.cbegin(), merged.cend(),
                    [](const SyncRecord &r) { return r.kind == QLatin1String("preferences"); }))
        return;
    const std::optional<qint64> issued = tick();
    if (!issued)
        throw PassRefused(clockSpentText());
    const SyncRecord record(QStringLiteral("preferences"), QStringLiteral("global"), *issued, m_peer,
                            m_baseline.items.value(key));
    // A local record, kept even if the pass fails; in key order, as the
    // merge and the capture expect.
    for (QList<SyncRecord> *list : {&m_records, &merged})
        list->insert(std::lower_bound(list->begin(), list->end(), record, SyncRecord::keyLess), record);
    persist();
}

QCoro::Task<FolderSync::OwnFile> FolderSync::encodeOwnFile(const QList<SyncRecord> &merged) const
{
    // Encoded (and compared with the last file written) on a worker.
    const std::shared_ptr<SyncEnvelopeEncoder> encoder = m_folderEncoder;
    const QList<SyncRecord> records = merged;
    const std::optional<SyncData::Fingerprint> published = m_published;
    const bool preferences = m_includePreferences;
    const bool usage = m_includeUsage;
    const auto encoding = [encoder, records, published, preferences, usage] {
        QByteArray bytes = encoder->encode(leavingWith(records, preferences, usage));
        const SyncData::Fingerprint print = SyncData::fingerprint(bytes);
        const bool unchanged = published && print == *published;
        return OwnFile{std::move(bytes), unchanged, print};
    };
    OwnFile file = co_await OffThread::run(encoding, &syncThreads());
    co_return file;
}

QCoro::Task<bool> FolderSync::untilStateFileHolds(qint64 list, Cancellation::Token token)
{
    const std::weak_ptr<bool> alive = m_alive;
    while (!m_stateWriter.settled(list)) {
        const auto pause = std::chrono::milliseconds(5);
        co_await Async::delay(pause, token);
        if (alive.expired())
            co_return false;
    }
    co_return true;
}

QCoro::Task<bool> FolderSync::publishOwnFile(const PassContext &context, const OwnFile &file)
{
    if (file.unchanged)
        co_return true;
    const std::weak_ptr<bool> alive = m_alive;
    const QByteArray bytes = file.bytes;
    const QString path = context.folder + QLatin1Char('/') + SyncFiles::fileName(m_peer);
    const Cancellation::Token token = context.token;
    const auto writing = [bytes, path, token] { SyncFiles::write(bytes, path, token); };
    co_await OffThread::run(writing, &syncThreads());
    if (alive.expired() || !stillWanted(context))
        co_return false;
    m_published = file.fingerprint;
    co_return true;
}

QCoro::Task<bool> FolderSync::applyMerge(PassMerge &merge, bool firstPublished)
{
    const std::weak_ptr<bool> alive = m_alive;
    // The rebuild runs on a worker; should the store change meanwhile in a
    // way that names no items, it is made again, the third time on this
    // thread, where nothing comes between the read and the write.
    for (int round = 0;; ++round) {
        // After a rebuild dropped, what changed meanwhile is captured on the
        // worker first (the first round follows the merge made again, which
        // waited for it).
        if (round > 0) {
            const bool captured = co_await untilCaptured();
            if (!captured || alive.expired())
                co_return false;
        }
        QElapsedTimer clock;
        clock.start();
        // A change made while the file was written would be lost to the
        // rebuild: it is captured and the merge made again (it leaves in the
        // next pass).
        if (!captureLocal())
            throw PassRefused(clockSpentText());
        reportStep("capture", clock);
        if (m_captured != merge.captured) {
            bool changedSince = false;
            merge.records = SyncCodec::merged(m_records, merge.received, &changedSince);
            merge.changed = merge.changed || changedSince;
            merge.captured = m_captured;
            raiseClockTo(merge.records);
        }
        if (!merge.changed && !firstPublished) {
            m_records = std::move(merge.records);
            co_return false;
        }
        RebuildInput input = rebuildInput(merge.records, merge.changed);
        std::optional<RebuildResult> result = co_await rebuildOffThread(input, round >= 2);
        if (alive.expired() || !result || !m_store)
            co_return false;
        // Records the engine changed meanwhile are merged again.
        if (sharesRecords(input.before, m_records) && applyRebuilt(input, *result))
            co_return bool(m_store);
        // Not applied: the library, the baseline and the rebuilt lists they
        // hold.
        dropOnWorker(std::move(input), std::move(*result));
    }
}

qint64 FolderSync::persistApplied()
{
    QElapsedTimer clock;
    clock.start();
    persist();
    const qint64 applied = m_persisted;
    reportStep("persist", clock);
    return applied;
}

QList<SyncRecord> FolderSync::leavingWith(const QList<SyncRecord> &records, bool includePreferences, bool includeUsage)
{
    if (includePreferences && includeUsage)
        return records;
    QList<SyncRecord> leaving;
    leaving.reserve(records.size());
    for (const SyncRecord &record : records) {
        if (allowedKind(record.kind, includePreferences, includeUsage))
            leaving.append(record);
    }
    return leaving;
}

QList<SyncRecord> FolderSync::leaving(const QList<SyncRecord> &records) const
{
    return leavingWith(records, m_includePreferences, m_includeUsage);
}

QString FolderSync::tooLargeText(qint64 size)
{
    return L("Le fichier de synchronisation de cet ordinateur atteindrait %.1f Mo, au-delà de la limite de %.1f Mo ; "
             "rien n’a été modifié. Videz la corbeille, ou exportez puis supprimez d’anciennes conversations, puis "
             "réessayez.",
             double(size) / 1e6, double(SyncFiles::maximumSize()) / 1e6);
}

void FolderSync::reportStep(const char *step, QElapsedTimer &clock)
{
    if (m_stepObserver)
        m_stepObserver(step, clock.nsecsElapsed());
    clock.restart();
}

QString FolderSync::unreadableNames(QStringList names)
{
    // At most three names, in a stable order; the rest counted.
    std::sort(names.begin(), names.end());
    constexpr qsizetype shown = 3;
    if (names.size() <= shown)
        return names.join(QStringLiteral(", "));
    const QString first = names.first(shown).join(QStringLiteral(", "));
    if (names.size() == shown + 1)
        return L("%@ et 1 autre", first);
    return L("%@ et %d autres", first, qint64(names.size() - shown));
}

void FolderSync::checkStateFileSize() const
{
    // A state file this computer would refuse to read back is not written:
    // the pass says how to make it smaller.
    if (const qint64 size = m_stateWriter.refusedSize(); size > 0)
        throw PassRefused(tooLargeText(size));
}

void FolderSync::succeed(const PassContext &context, const SyncFiles::Fetched &fetched)
{
    const QStringList &unreadable = fetched.unreadable;
    m_notice.reset();
    m_lastSuccessfulSync = RecordDate::fromUnixSeconds(double(m_wallClock()) / 1000.0);
    // Written on the preferences' worker: every pass ends here, and the
    // file's lock, which other processes take too, would hold this thread.
    QJsonObject written{{lastSuccessPreference, *m_lastSuccessfulSync}};
    if (context.legacyFolder)
        written.insert(migratedPreference, true);
    m_preferences.updateInBackground(written);
    QString status =
        unreadable.isEmpty()
            ? L("Données mises à jour dans le dossier de synchronisation.")
            : L("Données mises à jour dans le dossier de synchronisation. Fichiers illisibles ignorés : %@.",
                unreadableNames(unreadable));
    if ((m_advancedDropped || fetched.advanced > 0) && !m_advancedSaid) {
        m_advancedSaid = true;
        status += QLatin1Char(' ') + advancedDroppedText();
    }
    setStatus(status);
}

void FolderSync::failPass(std::exception_ptr error)
{
    m_applying = false;
    m_notice.reset();
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &) {
        return;
    } catch (const PassRefused &refused) {
        setStatus(refused.message());
        return;
    } catch (...) {
    }
    if (m_networkOnline)
        setStatus(L("Le dossier de synchronisation n’est pas disponible. Les données locales restent accessibles."));
    else
        setStatus(L("En attente du réseau. La synchronisation reprendra automatiquement."));
}
