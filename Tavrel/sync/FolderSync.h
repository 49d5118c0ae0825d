#pragma once

#include "Tavrel/library/Conversation.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/sync/SyncEnvelopeEncoder.h"
#include "Tavrel/sync/SyncFiles.h"
#include "Tavrel/sync/SyncRecord.h"
#include "Tavrel/sync/SyncStateWriter.h"
#include "Tavrel/sync/SyncedPreferences.h"
#include "Tavrel/library/AgentConfig.h"
#include "Tavrel/library/Project.h"
#include "Tavrel/sync/ZefraSyncCadence.h"
#include "Tavrel/usage/UsageEvent.h"
#include "Tavrel/usage/UsageEventList.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

class AssistantStore;
class Preferences;
class SyncDeletionJournal;
class SyncFolder;
class UsageJournal;
class ZefraNetwork;

// The one sync engine: the switch, progress and status the settings page
// shows, this computer's peer identifier, every record it knows with the
// hybrid clock, the prepared sync folder and the tasks that run there.
// Main thread only; the folder lookup, the fetch and the write of this
// computer's file run on worker threads and are awaited.
class FolderSync : public QObject {
    Q_OBJECT
public:
    // What the engine works with; shared() wires the application's own.
    struct Environment {
        Preferences *preferences = nullptr; // nullptr: Preferences::standard()
        QString stateFile;                  // empty: "sync-state.json" in the data folder
        SyncFolder *folder = nullptr;       // required
        // The usage journal as the sync sees it: every event, and the merge
        // of received events given in their JSON form (the journal adds
        // those it does not hold yet). Required.
        std::function<UsageEventList()> usageEvents;
        std::function<void(const QList<QJsonObject> &)> mergeUsage;
        // Whether the journal's events are in, and the wait for them (both
        // empty: always in). Until they are, usage items count as unchanged
        // and a pass waits before it captures or merges.
        std::function<bool()> usageLoaded;
        std::function<QCoro::Task<void>()> untilUsageLoaded;
        // Whether every change made to the journal so far is on disk:
        // nothing while a write waits or runs, false when the last write
        // failed. Empty: received events count as kept once the library is
        // written.
        std::function<std::optional<bool>()> usageWritten;
        // The journal those functions read, if they read one (it outlives
        // the engine): a capture then takes only the events it added since
        // the last one, and the waits for its load and writes end on its
        // signals. Without it, every capture reads usageEvents() whole.
        UsageJournal *usageJournal = nullptr;
        ZefraNetwork *network = nullptr; // nullptr: ZefraNetwork::shared()
        // Milliseconds since 1970 (the hybrid clock's wall clock).
        std::function<qint64()> wallClock;
        // The cadence's continuous clock.
        std::function<ZefraSyncCadence::Instant()> continuousClock;
        // Reads a sync folder on a worker thread, refusing records whose
        // clock passes the bound given (empty: SyncFiles::fetch).
        using Fetch = std::function<SyncFiles::Fetched(const QString &, const Cancellation::Token &, qint64)>;
        Fetch fetch;

        // Sets every usage function above to read `journal` (which outlives
        // the engine), as the application's engine reads its own.
        void readUsageFrom(UsageJournal &journal);
    };

    explicit FolderSync(Environment environment, QObject *parent = nullptr);
    ~FolderSync() override;

    // The application's engine, made on first use.
    static FolderSync &shared();

    // --- State shown by the settings page (changed() after every write) ---
    bool enabled() const { return m_enabled; }
    std::optional<QString> folder() const { return m_folder; }
    bool busy() const { return m_busy; }
    bool connecting() const { return m_connecting; }
    std::optional<QString> status() const { return m_status; }
    // Seconds since 2001.
    std::optional<double> lastSuccessfulSync() const { return m_lastSuccessfulSync; }
    bool includePreferences() const { return m_includePreferences; }
    void setIncludePreferences(bool include);
    bool includeUsage() const { return m_includeUsage; }
    void setIncludeUsage(bool include);
    // The chosen sync folder layer (the settings page shows and changes it).
    SyncFolder &syncFolder() const { return *m_syncFolder; }

    // --- Records and clock (sync/FolderSync+Capture.cpp) ---
    QString peer() const { return m_peer; }
    const QList<SyncRecord> &records() const { return m_records; }
    qint64 clock() const { return m_clock; }
    bool applying() const { return m_applying; }
    // The state file has been read and, with a store attached, the first
    // capture taken: captures, passes and state file writes wait for this.
    bool ready() const { return m_ready; }
    // Ends once ready(), or once the state file is read without a store.
    QCoro::Task<void> whenReady();
    // The local items by record key, each encoded; empty without a store.
    QHash<QString, SyncData> snapshot();
    // Issues a record for every item that appeared, changed or went, then
    // saves the state file. Does nothing while applying or without a store.
    // False when the clock has reached its bound: nothing is captured and the
    // status says why. Runs on the calling thread; only what changed since
    // the last capture is encoded.
    bool captureLocal();
    // The same on a worker (what a data-changed notice does): the interface
    // thread only takes the items as they are (shared copies) and applies
    // the result; a request made meanwhile is taken by one more capture.
    void requestCapture();
    // A capture runs on the worker or waits to.
    bool capturing() const { return m_captureRunning || m_captureWanted; }
    // Holds every capture worker at its start until `gate` returns (empty:
    // no hold). For tests.
    static void setCaptureGateForTesting(std::function<void()> gate);
    // Holds every rebuild of the library on its worker at its start until
    // `gate` returns (empty: no hold). For tests.
    static void setRebuildGateForTesting(std::function<void()> gate);
    // Conversations encoded by captures so far. For tests.
    static qint64 conversationsEncodedForTesting();
    // Items other than usage events compared with the baseline by captures
    // so far. For tests.
    static qint64 itemsComparedForTesting();
    // Usage events handed to captures so far. For tests.
    static qint64 usageEventsTakenForTesting();
    // Usage events captures went through, on any thread. For tests.
    static qint64 usageWalkedForTesting();
    // Usage events captures went through on the interface thread. For tests.
    static qint64 usageWalkedOnInterfaceThreadForTesting();
    // Identifiers of changed conversations gathered into a set on the
    // interface thread for captures. For tests.
    static qint64 changesGatheredOnInterfaceThreadForTesting();
    // Items a capture's result put into the baseline one by one on the
    // interface thread. For tests.
    static qint64 baselineJoinedOnInterfaceThreadForTesting();
    // What the last capture took as the library's state, in the form of
    // snapshot(). For tests.
    QHash<QString, SyncData> baselineForTesting() const;
    // Records copied on the interface thread by captures that issued
    // records. For tests.
    static qint64 recordsCopiedOnInterfaceThreadForTesting();
    // Received records held back from the state file that were walked,
    // copied or put in one by one on the interface thread. For tests.
    static qint64 heldWalkedOnInterfaceThreadForTesting();
    // Whether records of `kind` leave or enter this computer.
    bool allowed(const QString &kind) const;
    // The same with the switches given (for work done on a worker).
    static bool allowedKind(const QString &kind, bool includePreferences, bool includeUsage);
    // The next clock value: the larger of clock + 1 and the wall clock's
    // milliseconds; none (and the clock unchanged) past SyncCodec::maximumClock,
    // which other computers would refuse.
    std::optional<qint64> tick();
    // The value tick() would give now, the clock left as it is.
    std::optional<qint64> nextClock() const;
    // The sentence shown when tick() has no value.
    static QString clockSpentText();
    // Hands the records to the state file's writer (0600, on a worker); a
    // failure only sets the status, once the write has ended. A received
    // record goes there only once a write of the library (the usage journal
    // for usage) holding it has succeeded: until then the state file keeps
    // the record it replaced. Otherwise, after a restart over the older
    // library, the first capture would take that library for a local edit
    // and send it back over the received record.
    void persist();
    // Takes what a capture on the worker has not taken yet, then blocks
    // until the state file holds the last records handed over (the quit
    // does this too).
    void flushStateFile() { settleCaptures(); }
    // Where the deletions not yet in the state file are kept.
    QString deletionJournalFile() const;
    // No write of the state file runs or waits.
    bool stateFileSettled() const { return m_stateWriter.idle(); }

    // The prepared folder of the chosen sync folder, or nothing without a
    // choice. Throws BridgeError or FileError. Blocks: call off the interface thread.
    static std::optional<QString> nativeFolder(SyncFolder &folder);

    // --- Pass (sync/FolderSync+Pass.cpp) ---
    // One exchange with the sync folder; never throws. `manual` only skips
    // the cadence's wait.
    QCoro::Task<void> synchronize(bool manual = true);

    // --- Switching and attempt loop (sync/FolderSync+Switching.cpp) ---
    // Binds the engine to the store once; later calls change nothing.
    void attach(AssistantStore *store);
    void setEnabled(bool enabled);
    // The folders to erase; throws BridgeError when a pass does not end in time.
    // With `publish`, while sync is on and its folder known and online, this
    // computer's file there first takes the library as it is (a capture, no
    // merge), within the same deadline; its failure is thrown.
    QCoro::Task<QStringList> prepareForReset(bool publish = false);
    // Whether prepareForReset(true) would publish (the reset's confirmation
    // warns otherwise).
    bool canPublishForReset() const;
    // How long prepareForReset() waits for a running pass (tests shorten it).
    void setResetDeadlineForTesting(std::chrono::milliseconds deadline) { m_resetDeadline = deadline; }
    // Told the interface-thread time of each step of a pass ("capture",
    // "merge", "measure", "rebuild", "storeSave", "snapshot", "persist"; this
    // computer's file is encoded on a worker).
    // For the benchmark.
    using StepObserver = std::function<void(const char *step, qint64 nanoseconds)>;
    void setStepObserverForTesting(StepObserver observer) { m_stepObserver = std::move(observer); }

Q_SIGNALS:
    void changed();
    // The state file was read or refused, or the first capture was taken.
    void loadingStepped();
    // No capture runs or waits on the worker any more.
    void captureEnded();

private:
    // Capture: an item with its record key and encoding, kept between
    // snapshots until the item changes or goes (a conversation's encoding
    // as the conversation itself, see SyncData).
    template <typename Item> struct Kept {
        // A conversation's data holds the conversation already: a second
        // copy here would cost a record's size for every conversation.
        static constexpr bool inData = std::is_same_v<Item, Conversation>;
        [[no_unique_address]] std::conditional_t<inData, std::monostate, Item> held;
        QString key;
        SyncData data;
        quint64 round = 0; // the last snapshot that saw it

        static Kept of(const Item &item, QString key, SyncData data)
        {
            if constexpr (inData)
                return Kept{{}, std::move(key), std::move(data), 0};
            else
                return Kept{item, std::move(key), std::move(data), 0};
        }
        // The item as last encoded.
        const Item &item() const
        {
            if constexpr (inData)
                return *data.conversation();
            else
                return held;
        }
    };
    template <typename Item>
    static const Kept<Item> *keptEncoding(QHash<QUuid, Kept<Item>> &kept, const QUuid &id, const Item &item,
                                          const QString &kind, quint64 round);
    template <typename Item> static void forgetUnseen(QHash<QUuid, Kept<Item>> &kept, quint64 round);
    // The encodings kept between captures; used by one capture at a time.
    struct EncodingCache {
        QHash<QUuid, Kept<Conversation>> conversations;
        QHash<QUuid, Kept<UsageEvent>> usage;
        quint64 round = 0;
        // The store's generation the conversations were last compared at.
        std::optional<quint64> generation;
        // The journal's revision `usage` holds every event of.
        std::optional<quint64> usageRevision;
        // The baseline's items these encodings were last taken into (see
        // m_itemsToken; 0: none), and the keys of the projects and agents
        // then, which no change list names when they go.
        quint64 itemsToken = 0;
        QSet<QString> otherKeys;
    };
    // What the last capture took, by record key, usage events apart: a
    // capture after an answer adds the answer's encoding to that part in
    // place, instead of going through a year of events.
    struct Baseline {
        QHash<QString, SyncData> items; // every key but the usage ones
        QHash<QString, SyncData> usage;
        static bool isUsage(const QString &key) { return key.startsWith(QLatin1String("usage:")); }
        const QHash<QString, SyncData> &part(const QString &key) const { return isUsage(key) ? usage : items; }
        QHash<QString, SyncData> &part(const QString &key) { return isUsage(key) ? usage : items; }
    };
    // What a snapshot took: the items, whole, or only those the store named
    // as changed with the keys that went (`itemsChanged`); and the usage part
    // whole, or only the events added to the baseline's (`usageAdded`), or
    // nothing of it (`withheld`: the journal's events are not in, the
    // baseline's stay).
    struct Snapshot {
        QHash<QString, SyncData> items;
        QList<QString> itemsGone;
        bool itemsChanged = false;
        quint64 itemsToken = 0;
        QHash<QString, SyncData> usage;
        bool usageAdded = false;
        bool withheld = false;
    };
    // What a capture reads, taken on the interface thread, and what it makes.
    struct CaptureInput {
        // The items, shared with the store and the journal (copying costs little).
        QList<Conversation> conversations;
        QList<Project> projects;
        QList<AgentConfig> agents;
        SyncedPreferences preferences;
        UsageEventList usage;
        bool usageIn = true;
        // The journal's revision, and when `usage` holds only the events
        // added since the cache's revision, that revision.
        std::optional<quint64> usageRevision;
        std::optional<quint64> usageSince;
        quint64 generation = 0;
        // The conversations the store changed since the cache's generation;
        // none: every one is compared with its kept encoding. Those of large
        // changes come apart, as the lists the store keeps, and join them on
        // the worker.
        std::optional<QSet<QUuid>> changed;
        QList<QList<QUuid>> changedLarge;
        std::optional<quint64> changedSince;
        // The engine's state the capture starts from.
        QList<SyncRecord> records;
        // A copy of `records` held by nothing else (empty: none): the records
        // issued go into it in place.
        QList<SyncRecord> spare;
        Baseline baseline;
        quint64 itemsToken = 0;
        // The baseline's usage part: its version, and the journal's revision
        // whose events it holds, when known.
        quint64 usageBaselineVersion = 0;
        std::optional<quint64> usageBaselineRevision;
        qint64 clock = 0;
        qint64 wall = 0;
        QString peer;
        bool firstCapture = false;
        bool usageWithheld = false;
    };

    struct CaptureResult {
        Snapshot current; // the new baseline
        QList<SyncRecord> records;
        // A copy of `records` held by nothing else, made on the worker for
        // the next capture on the calling thread (empty: none).
        QList<SyncRecord> spare;
        QList<QString> issued;
        qint64 clock = 0;
        bool recordsChanged = false;
        bool spent = false;
        bool cancelled = false;
        bool usageWithheld = false;
    };
    struct CaptureJob {
        CaptureInput input;
        std::shared_ptr<EncodingCache> cache;
        CaptureResult result;
        std::atomic<bool> cancelled{false};
        QFuture<void> future;
    };
    // Runs `work` on the capture worker, then `finished` here unless the job
    // was settled meanwhile.
    void runCaptureJob(const std::shared_ptr<CaptureJob> &job, std::function<void(CaptureJob &)> work,
                       void (FolderSync::*finished)(const std::shared_ptr<CaptureJob> &));
    CaptureInput captureInput(const EncodingCache *cache) const;
    static Snapshot snapshotOf(const CaptureInput &input, EncodingCache &cache, const std::atomic<bool> *cancelled);
    // Both take the input's spare list, if it has one.
    static CaptureResult captureWith(CaptureInput &input, EncodingCache &cache, const std::atomic<bool> *cancelled);
    static CaptureResult capturedFrom(CaptureInput &input, Snapshot current);
    // On a worker: the result's spare list.
    static void prepareSpare(CaptureResult &result);
    // The spare list, when it still copies the records (empty otherwise).
    QList<SyncRecord> takeSpare();
    // A token no baseline held before.
    static quint64 freshItemsToken();
    // Nothing the capture reads changed since the last capture taken.
    bool unchangedSinceCapture(const CaptureInput &input) const;
    // The input was taken from the baseline as it still is.
    bool sameBaseline(const CaptureInput &input) const;
    // Drops the input's hold on the baseline's usage part, which is then
    // changed in place.
    bool applyCapture(CaptureInput &input, CaptureResult &result);
    // What every capture ends with, even one that found nothing new.
    void afterCapture();
    void startCapture();
    void captureFinished(const std::shared_ptr<CaptureJob> &job);
    // Ends once no capture runs or waits on the worker; false when the
    // engine went.
    QCoro::Task<bool> untilCaptured();
    // Captures once the journal's events are in.
    void captureOnceUsageLoaded();
    QCoro::Task<void> captureAfterUsageLoad();
    // Ends the capture on the worker and takes what it would have, then
    // writes the state file: at quit and destruction.
    void settleCaptures();
    void captureWaitingForTheWorker();
    // The deletion records of the items a write of the library removes
    // (kind and identifier), and the step that keeps them in the journal
    // before that write (empty: nothing to keep).
    std::function<void()> keepDeletions(const QList<std::pair<QString, QUuid>> &removed);
    // Loading (sync/FolderSync+Loading.cpp)
    struct LoadedState;
    struct FirstEncodings;
    void loadState();
    void stateLoaded(LoadedState loaded);
    void prepareFirstCapture();
    void takeFirstCapture(FirstEncodings encodings);
    static void firstCaptureWork(CaptureJob &job);
    void firstCaptureFinished(const std::shared_ptr<CaptureJob> &job);
    // A state file over the cap was read for its largest clock only.
    static QString stateReplacedText(qint64 size);
    // The sentence added to a pass's status once: records with a clock past
    // the accepted bound were dropped.
    static QString advancedDroppedText();
    // Pass, its steps in the order a pass takes them. A step that answers
    // false has ended the pass: the engine is gone, or the pass no longer
    // applies and busy is cleared.
    struct PassContext;
    struct PassMerge;
    struct OwnFile;
    bool stillCurrent(const PassContext &context) const;
    QCoro::Task<void> synchronizeWith(bool manual, Cancellation::Token token);
    bool beginPass(bool manual, PassContext &context);
    // Throws the cancellation; false when the pass no longer applies.
    bool stillWanted(const PassContext &context);
    // Throws the state file's refusal.
    QCoro::Task<bool> untilStateRead();
    std::optional<QString> legacyFolderToMerge(const QString &folder) const;
    QCoro::Task<SyncFiles::Fetched> fetchFolders(const PassContext &context) const;
    QCoro::Task<bool> untilUsageJournalIn();
    // Captures, then merges the received records into a copy of the records
    // (on a worker).
    QCoro::Task<PassMerge> mergeReceived(QList<SyncRecord> received);
    // Merges again on a worker while captures land meanwhile; false when the
    // engine went.
    QCoro::Task<bool> mergeAgain(PassMerge &merge);
    QList<SyncRecord> receivedAllowed(QList<SyncRecord> received) const;
    void raiseClockTo(const QList<SyncRecord> &records);
    // Issues the preferences record the captured preferences lack.
    void keepPreferencesRecord(QList<SyncRecord> &merged);
    QCoro::Task<OwnFile> encodeOwnFile(const QList<SyncRecord> &merged) const;
    QCoro::Task<bool> untilStateFileHolds(qint64 list, Cancellation::Token token);
    QCoro::Task<bool> publishOwnFile(const PassContext &context, const OwnFile &file);
    // Captures again, makes the records the merge's and rebuilds the
    // library (on a worker); true when a library save was asked.
    QCoro::Task<bool> applyMerge(PassMerge &merge, bool firstPublished);
    qint64 persistApplied();
    // The records that go to the sync folder with the switches given.
    static QList<SyncRecord> leavingWith(const QList<SyncRecord> &records, bool includePreferences, bool includeUsage);
    QList<SyncRecord> leaving(const QList<SyncRecord> &records) const;
    // "a, b, c et 2 autres".
    static QString unreadableNames(QStringList names);
    // The failure of a pass whose own file would pass the cap, with its size.
    static QString tooLargeText(qint64 size);
    void saveLibraryThenRelease();
    // Received usage records wait for the journal's write instead.
    void releaseUsageOnceWritten();
    // Releases the usage records of receipts up to `receipt` when every
    // change of the journal is written; false while a write waits or runs.
    bool releaseUsageIfWritten(quint64 receipt);
    // Throws the pass's refusal when the state file's last write was over the cap.
    void checkStateFileSize() const;
    void succeed(const PassContext &context, const SyncFiles::Fetched &fetched);
    void failPass(std::exception_ptr error);
    // Received records not yet in a library write that succeeded, by key:
    // the record held before them (none for a new key) and the number of the
    // receipt that brought them.
    struct Unsaved {
        std::optional<SyncRecord> before;
        quint64 receipt = 0;
    };
    // Whether `held` still keeps its record out of the state file with the
    // receipts let go given.
    static bool stillHeld(const QString &key, const Unsaved &held, quint64 libraryReleased, quint64 usageReleased,
                          bool usageApart);
    // Drops from the hash the records let go: here when few, otherwise on
    // the capture worker.
    void pruneHeld();
    static void noteHeldWalkedHere(qint64 count);
    // Rebuild (sync/FolderSync+Rebuild.cpp): the library the merged records
    // hold is made on a worker from shared copies of the store's items, then
    // given to the store and a save of the library asked, in one step here.
    // What it reads: the merged records and the store's items as they were
    // when it began (shared copies).
    struct RebuildInput {
        QList<SyncRecord> records;
        QList<SyncRecord> before; // the engine's records the merge replaces
        bool holdBack = false;    // tell the received records apart from `before`
        // The held records and the number the receipt will take: the rebuild
        // adds the received ones to a copy.
        QHash<QString, Unsaved> unsaved;
        quint64 receipt = 0;
        QList<Conversation> conversations;
        QList<Project> projects;
        QList<AgentConfig> agents;
        QSet<QUuid> running;
        Baseline baseline;
        quint64 generation = 0;
        bool includePreferences = true;
        bool includeUsage = true;
    };
    // The library the records hold, and the baseline it makes: each item's
    // encoding as rebuilt, so that an edit made meanwhile is still a change.
    struct RebuildResult {
        QList<Conversation> conversations;
        // The conversations added, replaced or removed against the input's,
        // and whether their order moved.
        QList<QUuid> changedConversations;
        bool conversationsReordered = false;
        QList<Project> projects;
        QList<AgentConfig> agents;
        QList<QJsonObject> usage;
        QList<QUuid> toStop;
        std::optional<SyncedPreferences> preferences;
        Baseline baseline;
        // Received records not in `before`: their key and the record they replace.
        QList<std::pair<QString, std::optional<SyncRecord>>> received;
        // The input's held records with the received ones (made when any
        // were), and whether usage records are among those.
        std::optional<QHash<QString, Unsaved>> unsaved;
        bool usageHeld = false;
    };
    RebuildInput rebuildInput(QList<SyncRecord> records, bool holdBack) const;
    static RebuildResult rebuiltFrom(const RebuildInput &input);
    // None when the engine went. On this thread when `onThisThread`.
    QCoro::Task<std::optional<RebuildResult>> rebuildOffThread(const RebuildInput &input, bool onThisThread);
    // False, with nothing applied, when the store changed meanwhile in a way
    // that names no items: the rebuild is made again.
    bool applyRebuilt(RebuildInput &input, RebuildResult &result);
    void applyPreferences(const SyncedPreferences &received);
    // Switching
    QCoro::Task<void> publishForReset(std::chrono::steady_clock::time_point deadline);
    void start(bool resetCadence);
    void stop();
    void networkChanged(bool online);
    void accountChanged();
    QCoro::Task<void> runSetup(int revision, std::shared_ptr<Cancellation> cancellation, std::shared_ptr<bool> running);
    QCoro::Task<void> attemptLoop(std::shared_ptr<Cancellation> cancellation);

    void reportStep(const char *step, QElapsedTimer &clock);
    void setStatus(std::optional<QString> status);
    void setBusy(bool busy);
    void setConnecting(bool connecting);
    void storeEnabled(bool enabled);

    Preferences &m_preferences;
    QString m_file;
    SyncFolder *m_syncFolder;
    std::function<UsageEventList()> m_usageEvents;
    std::function<void(const QList<QJsonObject> &)> m_mergeUsage;
    std::function<bool()> m_usageLoaded;
    std::function<QCoro::Task<void>()> m_untilUsageLoaded;
    std::function<std::optional<bool>()> m_usageWritten;
    QPointer<UsageJournal> m_usageJournal;
    ZefraNetwork *m_network;
    std::function<qint64()> m_wallClock;
    Environment::Fetch m_fetch;
    std::function<ZefraSyncCadence::Instant()> m_continuousClock;

    bool m_enabled = false;
    std::optional<QString> m_folder;
    // The folder an earlier version let the user choose: read, never written,
    // until one pass has merged it.
    std::optional<QString> m_legacyFolder;
    bool m_busy = false;
    bool m_connecting = false;
    std::optional<QString> m_status;
    std::optional<double> m_lastSuccessfulSync;
    bool m_includePreferences = true;
    bool m_includeUsage = true;

    QString m_peer;
    // In key order, one record per key: every list that becomes it is
    // (the state file's is put in order as it is read).
    QList<SyncRecord> m_records;
    // A copy of m_spareOf held by nothing else: a capture on this thread
    // that issues records puts them into it in place, instead of copying
    // every record here. Made on the capture worker.
    QList<SyncRecord> m_spare;
    QList<SyncRecord> m_spareOf;
    Baseline m_baseline;
    // Names the baseline's items part as it is: a new one each time it is
    // replaced or changed. A capture whose kept encodings were taken into
    // that same part compares only the items the store names as changed.
    quint64 m_itemsToken = 0;
    // Counts the changes of the baseline's usage part, and the journal's
    // revision whose events that part holds, when it holds them all and
    // nothing else (a rebuild adds the received ones before the journal
    // does): a capture then takes only the events added since.
    quint64 m_usageBaselineVersion = 0;
    std::optional<quint64> m_usageBaselineRevision;
    qint64 m_clock = 0;
    QPointer<AssistantStore> m_store;
    bool m_applying = false;
    bool m_stateRead = false;
    // What the start had to say (a state file over the cap), shown in place
    // of no status until a pass ends.
    std::optional<QString> m_notice;
    // Records past the accepted bound were dropped, by the start or a pass;
    // said once.
    bool m_advancedDropped = false;
    bool m_advancedSaid = false;
    bool m_firstCapturePrepared = false;
    bool m_stateAsRead = false; // the records were read from the state file as they are
    // The store's conversations when attached, until the first capture.
    QList<Conversation> m_attachedConversations;
    bool m_ready = false;
    bool m_firstCapture = false;
    bool m_usageWithheld = false; // a snapshot was taken before the journal's events were in
    QMetaObject::Connection m_observer;
    // Null while a capture on the worker holds it.
    std::shared_ptr<EncodingCache> m_encodings = std::make_shared<EncodingCache>();
    quint64 m_attachedGeneration = 0;
    // The input of the last capture applied, to tell that nothing changed.
    std::shared_ptr<const CaptureInput> m_lastCaptured;
    bool m_captureRunning = false;
    bool m_captureWanted = false;
    std::shared_ptr<CaptureJob> m_captureJob;
    bool m_waitingForUsage = false;
    bool m_captureMissed = false; // a capture was asked while a rebuild ran
    bool m_settling = false;
    QHash<QString, Unsaved> m_unsaved;
    quint64 m_receipt = 0;
    // The receipts let go: a held record of a receipt up to these counts as
    // gone (a usage one up to the journal's, when the journal tells its
    // writes apart) whether or not the hash has dropped it yet. The last
    // receipt that held usage records back.
    quint64 m_libraryReleased = 0;
    quint64 m_usageReleased = 0;
    quint64 m_usageReceived = 0;
    bool m_pruning = false;        // the hash drops what was let go on a worker
    bool m_pruneAgain = false;     // and again once that is taken
    bool m_usageReleasing = false; // a wait for the journal's write runs
    QMetaObject::Connection m_usageWriteWait;
    // The deletions made here that the state file may not hold yet.
    std::shared_ptr<SyncDeletionJournal> m_deletions;
    // The state file, written on a worker.
    SyncStateWriter m_stateWriter;
    qint64 m_persisted = 0; // the number of the last list handed to it
    quint64 m_captured = 0; // counts the captures that changed the records
    // This computer's file in the sync folder: each record kept encoded until
    // it changes. Used by one pass at a time, on a worker.
    std::shared_ptr<SyncEnvelopeEncoder> m_folderEncoder = std::make_shared<SyncEnvelopeEncoder>();
    StepObserver m_stepObserver;

    std::shared_ptr<Cancellation> m_timer;
    std::shared_ptr<Cancellation> m_setup;
    std::shared_ptr<bool> m_setupRunning;
    std::shared_ptr<Cancellation> m_pass;
    int m_setupRevision = 0;
    int m_networkRevision = 0;
    bool m_networkOnline = false;
    std::optional<bool> m_lastNetworkValue;
    ZefraSyncCadence m_cadence;
    // This computer's file as last written, by fingerprint: the whole file
    // would be one more copy of the library.
    std::optional<SyncData::Fingerprint> m_published;
    std::chrono::milliseconds m_resetDeadline = std::chrono::seconds(30);
    // Set while this object lives; loops and tasks hold a weak copy.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
