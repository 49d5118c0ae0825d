/*
 * Runs a synchronization pass: reads the records in the sync folder, merges them with the captured
 * local ones, writes this computer's file, then rebuilds the store from the result.
 * synchronizeWith() drives the steps and sends blocking file work through offThread(); after each
 * suspension it first checks that the object still exists. m_busy keeps a second pass out, and
 * m_applying keeps captures out while rebuild() replaces the store's lists. succeed() or
 * failPass() turns the outcome into a status.
 */
#include "Tavrel/sync/ICloudSync.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/sync/SyncFiles.h"

#include <QCoroFuture>
#include <QJsonDocument>
#include <QtConcurrent>

#include <algorithm>
#include <tuple>

// The settings a pass started with. stillCurrent() compares them with the live members, which may
// change during any suspension.
struct ICloudSync::PassContext {
    int networkRevision = 0;
    QString folder;
    // Set only while the migration is pending and the legacy folder differs from the current one;
    // its presence lets succeed() mark the migration as done.
    std::optional<QString> legacyFolder;
    Cancellation::Token token;
};

namespace {

const QString migratedPreference = QStringLiteral("cloudNativeMigrated");
const QString lastSuccessPreference = QStringLiteral("cloudLastSuccessfulSync");

// A pass's own failure: its sentence is the status, whatever the network.
class PassRefused : public BridgeError {
public:
    using BridgeError::BridgeError;
};

// Never deleted: the destructor of a QThreadPool waits for its tasks, so a blocked file operation
// would hold up the exit. A pool of its own also keeps such tasks out of the global one.
QThreadPool &syncThreads()
{
    static QThreadPool *pool = new QThreadPool();
    return *pool;
}

// Runs blocking file work on a worker and hands back its result or error.
// `work` is copied before the first suspension; callers pass a named local.
template <typename Work> auto offThread(const Work &work) -> QCoro::Task<decltype(work())>
{
    using Result = decltype(work());
    // The exception travels as a plain value, so an error of any type is rethrown unchanged on the
    // awaiting side. The optional spares Result a default constructor.
    struct Outcome {
        std::optional<Result> value;
        std::exception_ptr error;
    };
    QFuture<Outcome> future = QtConcurrent::run(&syncThreads(), [work]() mutable {
        Outcome outcome;
        try {
            outcome.value = work();
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    Outcome outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

// Invalid JSON gives a null document, so this one test turns away both parse errors and arrays.
std::optional<QJsonObject> objectOf(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace

// The revision is compared besides the flag because the flag alone could read true again after a
// change during a suspension. An empty m_folder compares unequal to any folder.
bool ICloudSync::stillCurrent(const PassContext &context) const
{
    return m_enabled && m_folder == context.folder && m_networkOnline && m_networkRevision == context.networkRevision;
}

QCoro::Task<void> ICloudSync::synchronize(bool manual)
{
    const Cancellation::Token none;
    co_await synchronizeWith(manual, none);
}

// Errors inside the try end in failPass() and do not reach the awaiting caller. The returns taken
// once `alive` has expired skip setBusy(false) on purpose: no member may be touched any more.
QCoro::Task<void> ICloudSync::synchronizeWith(bool manual, Cancellation::Token token)
{
    if (!m_enabled || m_busy || !m_folder || !m_store || token.isCancelled())
        co_return;
    // Comes after the other conditions, so a call they turn down does not reach the cadence.
    if (!m_cadence.begin(m_continuousClock(), manual, m_networkOnline))
        co_return;

    PassContext context;
    context.networkRevision = m_networkRevision;
    context.folder = *m_folder;
    context.token = token;
    setBusy(true);
    // Locals live in the coroutine's frame and outlast the object; members do not. This is tested
    // after every co_await before a member is read.
    const std::weak_ptr<bool> alive = m_alive;

    try {
        if (!m_ready && !m_stateRefused) {
            co_await whenReady();
            if (alive.expired())
                co_return;
        }
        if (m_stateRefused)
            throw PassRefused(*m_stateRefused);
        // Not ready, yet nothing refused: the pass ends without changing the status.
        if (!m_ready) {
            setBusy(false);
            co_return;
        }
        // Known once the state file is in: a legacy folder that cannot be
        // listed is dropped then.
        if (!m_preferences.boolValue(migratedPreference) && m_legacyFolder && *m_legacyFolder != context.folder)
            context.legacyFolder = m_legacyFolder;
        // Copied into locals so that the worker's lambda captures values and not `this`.
        const QString folder = context.folder;
        const std::optional<QString> legacy = context.legacyFolder;
        const auto fetch = m_fetch;
        // Named: g++ 12 destroys temporaries of a co_await expression twice.
        const auto reading = [fetch, folder, legacy, token] {
            // Both folders are read as one source, their records merged and their counts and names
            // added up. An error on the legacy folder fails the pass, so the migration is not
            // marked as done and is tried again.
            SyncFiles::Fetched result = fetch(folder, token);
            if (legacy) {
                SyncFiles::Fetched earlier = fetch(*legacy, token);
                result.records = SyncCodec::merged(result.records, earlier.records);
                result.skipped += earlier.skipped;
                result.unreadable += earlier.unreadable;
            }
            return result;
        };
        SyncFiles::Fetched fetched = co_await offThread(reading);
        if (alive.expired())
            co_return;
        // Neither capture nor merge of usage before the journal's events
        // are in (a merge into the few held events would be sent back as
        // this computer's whole usage).
        if (m_usageLoaded && !m_usageLoaded()) {
            // Copied first, so the callable stays alive while suspended even if the object goes
            // away.
            const auto untilLoaded = m_untilUsageLoaded;
            co_await untilLoaded();
            if (alive.expired())
                co_return;
        }
        token.throwIfCancelled();
        if (!stillCurrent(context)) {
            setBusy(false);
            co_return;
        }

        QElapsedTimer clock;
        clock.start();
        // A change not captured would be lost to the rebuild.
        if (!captureLocal())
            throw PassRefused(clockSpentText());
        // Compared after the file is written: if it moved, a local change came in meanwhile and
        // the merge is made again.
        const quint64 captured = m_captured;
        reportStep("capture", clock);
        QList<SyncRecord> kept;
        // Received records of an excluded kind are dropped before the merge, so they enter neither
        // m_records nor this computer's file.
        if (m_includePreferences && m_includeUsage) {
            kept = std::move(fetched.records);
        } else {
            kept.reserve(fetched.records.size());
            for (SyncRecord &record : fetched.records) {
                if (allowed(record.kind))
                    kept.append(std::move(record));
            }
        }
        // The merge is applied only once this computer's file holds it: a
        // pass that fails before leaves the library, the state file and the
        // records as they were.
        bool changedSomething = false;
        QList<SyncRecord> merged = SyncCodec::merged(m_records, kept, &changedSomething);
        reportStep("merge", clock);
        // A file no computer could read must not be written.
        if (const qint64 size = m_folderEncoder->size(leaving(merged)); size > SyncFiles::maximumSize())
            throw PassRefused(tooLargeText(size));
        reportStep("measure", clock);
        // A capture while this computer's file is written issues clocks above
        // every received one, so its edit is not lost to an older copy.
        for (const SyncRecord &record : std::as_const(merged))
            m_clock = std::max(m_clock, record.clock);

        // No preferences record exists here or in what was fetched, so this computer's captured
        // ones become the first. Waiting for the merge keeps a new computer from overriding
        // preferences already shared.
        if (m_includePreferences && m_baseline.contains(QStringLiteral("preferences:global")) &&
            std::none_of(merged.cbegin(), merged.cend(),
                         [](const SyncRecord &r) { return r.kind == QLatin1String("preferences"); })) {
            const std::optional<qint64> issued = tick();
            if (!issued)
                throw PassRefused(clockSpentText());
            const SyncRecord record(QStringLiteral("preferences"), QStringLiteral("global"), *issued, m_peer,
                                    m_baseline.value(QStringLiteral("preferences:global")));
            // A local record, kept even if the pass fails; in key order, as
            // the merge and the capture expect.
            for (QList<SyncRecord> *list : {&m_records, &merged})
                list->insert(std::lower_bound(list->begin(), list->end(), record, SyncRecord::keyLess), record);
            persist();
        }
        // The wait before the folder file is written is for this value, so later captures do not
        // prolong it.
        const qint64 persisted = m_persisted;
        clock.restart();

        // This computer's file is encoded (and compared with the last one
        // written) on a worker.
        const std::shared_ptr<SyncEnvelopeEncoder> encoder = m_folderEncoder;
        // Everything the worker reads is copied or shared here, the include flags too, so it
        // touches no member while the pass is suspended. That is why leavingWith() takes the flags
        // as arguments.
        const QList<SyncRecord> records = merged;
        const std::optional<SyncData::Fingerprint> published = m_published;
        const bool preferences = m_includePreferences;
        const bool usage = m_includeUsage;
        const auto encoding = [encoder, records, published, preferences, usage] {
            QByteArray bytes = encoder->encode(leavingWith(records, preferences, usage));
            const SyncData::Fingerprint print = SyncData::fingerprint(bytes);
            // With no fingerprint yet, the first pass always counts as changed and writes its
            // file.
            const bool unchanged = published && print == *published;
            return std::make_tuple(std::move(bytes), unchanged, print);
        };
        const std::tuple<QByteArray, bool, SyncData::Fingerprint> encoded = co_await offThread(encoding);
        if (alive.expired())
            co_return;
        token.throwIfCancelled();
        const QByteArray &bytes = std::get<0>(encoded);
        // The first check relied on a size computed from the records; this one measures the real
        // bytes.
        if (bytes.size() > SyncFiles::maximumSize())
            throw PassRefused(tooLargeText(bytes.size()));
        // The state file holds every local record this computer's file will
        // hold before that file is written, and its failure shows before the
        // outcome of the pass.
        while (!m_stateWriter.settled(persisted)) {
            // The delay suspends instead of blocking the thread, and it takes the token, so the
            // wait can be cancelled.
            const auto pause = std::chrono::milliseconds(5);
            co_await Async::delay(pause, token);
            if (alive.expired())
                co_return;
        }
        token.throwIfCancelled();
        if (!stillCurrent(context)) {
            setBusy(false);
            co_return;
        }
        // Read before m_published is set below. A first publication leads to a rebuild even if the
        // merge changed nothing.
        const bool firstPublished = !m_published;
        if (!std::get<1>(encoded)) {
            const QString path = context.folder + QLatin1Char('/') + SyncFiles::fileName(m_peer);
            const auto writing = [bytes, path, token] {
                SyncFiles::write(bytes, path, token);
                // offThread() keeps the result in an optional, which cannot hold void, hence a
                // dummy value.
                return true;
            };
            co_await offThread(writing);
            if (alive.expired())
                co_return;
            token.throwIfCancelled();
            if (!stillCurrent(context)) {
                setBusy(false);
                co_return;
            }
            // Set only after the write and the checks. A pass that stops earlier keeps the old
            // fingerprint, so the next one writes these bytes again.
            m_published = std::get<2>(encoded);
        }
        clock.restart();

        // No suspension from here to the rebuild. A change made while the
        // file was written would be lost to the rebuild: it is captured and
        // the merge made again (it leaves in the next pass).
        if (!captureLocal())
            throw PassRefused(clockSpentText());
        reportStep("capture", clock);
        // Merges the same received records with the newly captured ones, which is why `kept` must
        // survive the first merge. The flags are joined with "or": a change found by either merge
        // calls for the rebuild.
        if (m_captured != captured) {
            bool changedSince = false;
            merged = SyncCodec::merged(m_records, kept, &changedSince);
            changedSomething = changedSomething || changedSince;
            for (const SyncRecord &record : std::as_const(merged))
                m_clock = std::max(m_clock, record.clock);
        }
        const QList<SyncRecord> before = m_records;
        m_records = std::move(merged);
        if (changedSomething)
            holdBackReceived(before);
        if ((changedSomething || firstPublished) && rebuild() && m_store) {
            // Lets the state file take the received records in this pass.
            co_await m_store->savesFinished();
            if (alive.expired())
                co_return;
        }
        clock.restart();
        // Saves the merged records, received ones included; the wait below lets success be
        // reported only once that save has settled.
        persist();
        const qint64 applied = m_persisted;
        reportStep("persist", clock);
        while (!m_stateWriter.settled(applied)) {
            const auto pause = std::chrono::milliseconds(5);
            co_await Async::delay(pause, token);
            if (alive.expired())
                co_return;
        }
        succeed(context, fetched.unreadable);
    } catch (...) {
        // Tested first, because failPass() and setBusy() both use members.
        if (alive.expired())
            co_return;
        failPass(std::current_exception());
    }
    setBusy(false);
}

// Replaces the store's lists with what m_records describes, reusing the local item wherever its
// bytes did not change. It needs a store and must run without suspension, since the maps below
// point into the store's own lists.
bool ICloudSync::rebuild()
{
    QElapsedTimer clock;
    clock.start();
    // The store is half replaced until the new baseline is taken; a capture in between would
    // record the missing items as deletions.
    m_applying = true;
    const QSet<QUuid> running = m_store->runningIDs();
    // The pointers are valid only until the store's lists change, so they are last used in the
    // loop, before preferences, stops and the setters.
    QHash<QUuid, const Conversation *> localConversations;
    for (const Conversation &conversation : m_store->conversations())
        localConversations.insert(conversation.id, &conversation);
    QHash<QUuid, const Project *> localProjects;
    for (const Project &project : m_store->projects())
        localProjects.insert(project.id, &project);
    QHash<QUuid, const AgentConfig *> localAgents;
    for (const AgentConfig &agent : m_store->agents())
        localAgents.insert(agent.id, &agent);

    // Reserved: a conversation is copied, not moved, when a list grows.
    QList<Conversation> conversations;
    conversations.reserve(std::count_if(m_records.cbegin(), m_records.cend(), [](const SyncRecord &record) {
        return record.kind == QLatin1String("conversation");
    }));
    QList<Project> projects;
    QList<AgentConfig> agents;
    QList<QJsonObject> usage;
    QList<QUuid> toStop;
    std::optional<SyncedPreferences> preferences;

    for (const SyncRecord &record : std::as_const(m_records)) {
        // A record of an excluded kind stays in m_records but has no effect on the store.
        if (!allowed(record.kind))
            continue;
        // No data means deleted: the item is simply not added to the new lists. A conversation
        // that is still running is also noted, to be stopped.
        if (!record.data) {
            if (record.kind == QLatin1String("conversation")) {
                const auto id = RecordJson::parseUuid(record.id);
                if (id && running.contains(*id))
                    toStop.append(*id);
            }
            continue;
        }
        // An item whose bytes are what this computer captured is the store's
        // own item: no decoding needed.
        const QString key = record.key();
        const auto captured = m_baseline.constFind(key);
        const bool unchanged = captured != m_baseline.cend() && SyncData::same(*captured, record.data);
        const auto id = RecordJson::parseUuid(record.id);
        try {
            if (record.kind == QLatin1String("conversation")) {
                const Conversation *local = id ? localConversations.value(*id) : nullptr;
                // A running conversation keeps its local version even when a different one was
                // received, so its run goes on with the content it started from.
                if (local && (unchanged || running.contains(local->id)))
                    conversations.append(*local);
                else if (const auto object = objectOf(*record.data))
                    conversations.append(Conversation::fromJson(*object));
            } else if (record.kind == QLatin1String("project")) {
                const Project *local = id ? localProjects.value(*id) : nullptr;
                if (local && unchanged)
                    projects.append(*local);
                else if (const auto object = objectOf(*record.data))
                    projects.append(Project::fromJson(*object));
            } else if (record.kind == QLatin1String("agent")) {
                const AgentConfig *local = id ? localAgents.value(*id) : nullptr;
                if (local && unchanged)
                    agents.append(*local);
                else if (const auto object = objectOf(*record.data))
                    agents.append(AgentConfig::fromJson(*object));
            } else if (record.kind == QLatin1String("usage")) {
                // The journal holds what this computer captured already.
                if (!unchanged) {
                    if (const auto object = objectOf(*record.data))
                        usage.append(*object);
                }
            } else if (record.kind == QLatin1String("preferences")) {
                if (const auto object = objectOf(*record.data))
                    preferences = SyncedPreferences::fromJson(*object);
            }
        } catch (const DecodingError &) {
            // A record that does not decode leaves its item out.
        }
    }

    if (preferences)
        applyPreferences(*preferences);
    // Stopped while the conversations are still in the store, before the lists are replaced.
    for (const QUuid &id : std::as_const(toStop))
        m_store->stopConversation(id);

    // Latest first. Equal dates keep the order of the records, so repeated rebuilds give the same
    // list.
    std::stable_sort(conversations.begin(), conversations.end(),
                     [](const Conversation &a, const Conversation &b) { return a.updated > b.updated; });
    const std::optional<QUuid> selected = m_store->selectedID();
    const bool selectionKept = selected && std::any_of(conversations.cbegin(), conversations.cend(),
                                                       [&](const Conversation &c) { return c.id == *selected; });
    // Taken before the list is moved into the store; it is the most recent conversation, and it
    // stays empty if there is none.
    std::optional<QUuid> first;
    if (!conversations.isEmpty())
        first = conversations.first().id;
    m_store->setConversations(std::move(conversations));
    m_store->setProjects(std::move(projects));
    m_store->setAgents(std::move(agents));
    if (!usage.isEmpty())
        m_mergeUsage(usage);
    // The selected conversation is gone: select the most recent one, or nothing if the list is
    // empty.
    if (selected && !selectionKept)
        m_store->setSelectedID(first);
    reportStep("rebuild", clock);
    saveLibraryThenRelease();
    reportStep("storeSave", clock);
    // Taken from the rebuilt store, so the next capture finds the received items unchanged. With
    // the old baseline they would pass for local edits and get new clocks.
    m_baseline = snapshot();
    reportStep("snapshot", clock);
    m_applying = false;
    return true;
}

// With both kinds included the list is returned as it is, which Qt's implicit sharing makes a
// cheap copy.
QList<SyncRecord> ICloudSync::leavingWith(const QList<SyncRecord> &records, bool includePreferences, bool includeUsage)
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

QList<SyncRecord> ICloudSync::leaving(const QList<SyncRecord> &records) const
{
    return leavingWith(records, m_includePreferences, m_includeUsage);
}

// Sizes are in decimal megabytes with one digit: 12,500,000 bytes show as 12.5.
QString ICloudSync::tooLargeText(qint64 size)
{
    return L("Le fichier de synchronisation de cet ordinateur atteindrait %.1f Mo, au-delà de la limite de %.1f Mo ; "
             "rien n’a été modifié. Videz la corbeille, ou exportez puis supprimez d’anciennes conversations, puis "
             "réessayez.",
             double(size) / 1e6, double(SyncFiles::maximumSize()) / 1e6);
}

// Restarts even without an observer, so each step is timed from the end of the last one; time
// spent in the observer is not counted.
void ICloudSync::reportStep(const char *step, QElapsedTimer &clock)
{
    if (m_stepObserver)
        m_stepObserver(step, clock.nsecsElapsed());
    clock.restart();
}

void ICloudSync::applyPreferences(const SyncedPreferences &received)
{
    const double temperature = std::clamp(received.temperature, 0.1, 1.0);
    // Applying equal values would rebuild every window for nothing.
    if (received.instructions != m_store->instructions() || received.context != m_store->globalContext() ||
        temperature != m_store->temperature()) {
        // All values are set first, then applied once. When only the language differs, the branch
        // below sets it without applySettings().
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

// Takes a copy, so sorting leaves the caller's list alone. Three names are all shown; a, b, c, d,
// e give "a, b, c et 2 autres".
QString ICloudSync::unreadableNames(QStringList names)
{
    // At most three names, in a stable order; the rest counted.
    std::sort(names.begin(), names.end());
    constexpr qsizetype shown = 3;
    if (names.size() <= shown)
        return names.join(QStringLiteral(", "));
    return L("%@ et %d autres", names.first(shown).join(QStringLiteral(", ")), qint64(names.size() - shown));
}

// Reached only after the merged records are saved, so a pass that failed earlier leaves the
// migration pending and reads the legacy folder again.
void ICloudSync::succeed(const PassContext &context, const QStringList &unreadable)
{
    if (context.legacyFolder)
        m_preferences.set(migratedPreference, true);
    // The wall clock counts milliseconds and the date takes seconds: 1500 becomes 1.5.
    m_lastSuccessfulSync = RecordDate::fromUnixSeconds(double(m_wallClock()) / 1000.0);
    m_preferences.set(lastSuccessPreference, *m_lastSuccessfulSync);
    // Unreadable files do not fail the pass; their names are added to the success text.
    if (!unreadable.isEmpty())
        setStatus(L("Données mises à jour dans le dossier de synchronisation. Fichiers illisibles ignorés : %@.",
                    unreadableNames(unreadable)));
    else
        setStatus(L("Données mises à jour dans le dossier de synchronisation."));
}

// Rethrows the error to sort it by type. A cancellation leaves the previous status, a PassRefused
// shows its own sentence, and the rest get a general text chosen by the state of the network.
void ICloudSync::failPass(std::exception_ptr error)
{
    // An error inside rebuild() would otherwise leave this set, and every later capture would
    // return at once.
    m_applying = false;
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
