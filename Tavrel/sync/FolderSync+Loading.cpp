#include "Tavrel/sync/FolderSync.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/Library.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/NextEmission.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/sync/SyncDeletionJournal.h"
#include "Tavrel/sync/SyncEnvelope.h"
#include "Tavrel/sync/SyncFiles.h"

#include <QCoroSignal>
#include <QFile>
#include <QFutureWatcher>
#include <QtConcurrent>

#include <algorithm>
#include <cctype>

#include <dirent.h>
#include <sys/stat.h>

struct FolderSync::LoadedState {
    QList<SyncRecord> records;
    qint64 clock = 0;
    std::optional<qint64> oversized; // the size of a file over the cap, read for its clock only
    bool advancedDropped = false;    // records past the accepted bound were left out
    bool legacyListed = false;       // the legacy folder could be opened
    bool asWritten = false;          // the records are the file's, in its order
};

struct FolderSync::FirstEncodings {
    QHash<QUuid, Kept<Conversation>> conversations;
    QHash<QUuid, Kept<UsageEvent>> usage;
    // The records given, those holding the bytes of an item as it is now
    // holding that item's encoding instead (compared unread afterwards).
    QList<SyncRecord> records;
    QList<SyncRecord> given; // to tell whether the engine's list changed meanwhile
};

namespace {

QThreadPool &loadingThreads()
{
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool();
        made->setMaxThreadCount(1);
        return made;
    }();
    return *pool;
}

// Runs `work` on the loading worker and hands its result to `then` on
// `owner`'s thread; nothing when `owner` has gone. A failure on the worker
// (memory) hands over an empty result, as for nothing read: it never
// reaches `owner`'s thread as an exception.
template <typename Result, typename Work, typename Then> void offThread(QObject *owner, Work work, Then then)
{
    auto *watcher = new QFutureWatcher<Result>(owner);
    QObject::connect(watcher, &QFutureWatcherBase::finished, owner, [watcher, then = std::move(then)]() mutable {
        watcher->deleteLater();
        // Taken, not copied: a copy left in the future would free a list as
        // large as the library here, once `then` has replaced its own.
        then(watcher->future().takeResult());
    });
    watcher->setFuture(QtConcurrent::run(&loadingThreads(), [work = std::move(work)]() mutable -> Result {
        try {
            return work();
        } catch (...) {
            return Result();
        }
    }));
}

// The largest clock of a state file, read in pieces whatever its size: only
// that number is kept. Our envelopes are compact JSON, where the key
// "clock" is only ever the records' (a quote inside a string is escaped).
qint64 largestClock(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    static const QByteArray key = QByteArrayLiteral("\"clock\":");
    constexpr qint64 piece = 1 << 20;
    constexpr qsizetype longestNumber = 20;
    qint64 largest = 0;
    QByteArray window;
    for (;;) {
        const QByteArray read = file.read(piece);
        const bool last = read.isEmpty();
        window += read;
        // Read again with the next piece: a key or number cut at the end.
        // Reading a number twice changes no maximum.
        qsizetype carried = std::max(qsizetype(0), window.size() - key.size() - longestNumber);
        for (qsizetype from = 0;;) {
            const qsizetype at = window.indexOf(key, from);
            if (at < 0)
                break;
            qsizetype end = at + key.size();
            while (end < window.size() && std::isdigit(static_cast<unsigned char>(window.at(end))))
                ++end;
            if (end == window.size() && !last) {
                carried = std::min(carried, at);
                break;
            }
            bool ok = false;
            const qint64 clock = window.mid(at + key.size(), end - at - key.size()).toLongLong(&ok);
            if (ok && clock <= SyncCodec::acceptedClock)
                largest = std::max(largest, clock);
            from = end;
        }
        if (last)
            break;
        window = window.mid(carried);
    }
    return largest;
}

qint64 sizeOf(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    return qint64(info.st_size);
}

// Encodes every item; a held record with the same bytes takes the item's
// data (`records` in key order, one record per key). A conversation without
// a held record is left to be encoded when first needed: at a start with no
// state file (the first after an update, or of a new library) that is the
// state file's write, which then encodes the library once, not twice.
template <typename Items, typename Kept>
void encodeInto(QHash<QUuid, Kept> &kept, const Items &items, const QString &kind,
                QList<SyncRecord> &records)
{
    using Item = typename Items::value_type;
    kept.reserve(items.size());
    for (const Item &item : items) {
        try {
            QString key = kind + RecordJson::uuidText(item.id);
            const std::optional<qsizetype> at = SyncRecord::positionIn(records, key);
            if constexpr (std::is_same_v<Item, Conversation>) {
                if (!at) {
                    if (Library::writable(item))
                        kept.insert(item.id, Kept::of(item, std::move(key), SyncData::ofConversation(item)));
                    continue;
                }
            }
            const QByteArray bytes = SyncCodec::encode(item);
            SyncData data;
            if constexpr (std::is_same_v<Item, Conversation>)
                data = SyncData::ofConversation(item, bytes);
            else
                data = bytes;
            if (at) {
                const SyncData &heldData = records.at(*at).data;
                if (heldData && !heldData.conversation() && heldData.size() == bytes.size() && *heldData == bytes)
                    records[*at].data = data;
            }
            kept.insert(item.id, Kept::of(item, std::move(key), std::move(data)));
        } catch (const DecodingError &) {
            // Left to the capture, which leaves it out.
        }
    }
}

} // namespace

void FolderSync::loadState()
{
    const QString file = m_file;
    const std::optional<QString> legacy = m_legacyFolder;
    // This computer never writes a state file larger than its own file in
    // the sync folder may be, so the same cap reads it back.
    const qint64 cap = SyncFiles::maximumSize();
    const std::shared_ptr<SyncDeletionJournal> journal = m_deletions;
    const auto work = [file, cap, legacy, journal] {
        LoadedState loaded;
        // A legacy folder that cannot be listed is none: it would fail every
        // pass, and the migration would never end.
        if (legacy) {
            if (DIR *listing = ::opendir(QFile::encodeName(*legacy).constData())) {
                ::closedir(listing);
                loaded.legacyListed = true;
            }
        }
        try {
            if (const auto bytes = AtomicFile::readCapped(file, cap)) {
                // Kept in key order from here on: a capture searches it.
                QList<SyncRecord> read = SyncEnvelope::decode(*bytes).records;
                loaded.records = SyncCodec::inKeyOrder(read);
                loaded.asWritten = loaded.records.isSharedWith(read);
                read = {};
                // A record past the accepted bound (earlier builds accepted
                // more) would take the clock where it could be spent by what
                // others send: it goes alone.
                loaded.advancedDropped = loaded.records.removeIf([](const SyncRecord &record) {
                    return record.clock > SyncCodec::acceptedClock;
                }) > 0;
                loaded.asWritten = loaded.asWritten && !loaded.advancedDropped;
                for (const SyncRecord &record : std::as_const(loaded.records))
                    loaded.clock = std::max(loaded.clock, std::min(record.clock, SyncCodec::followedClock));
            }
        } catch (const FileError &) {
            // A file over the cap is not read, but not taken for none either:
            // the clocks issued from now on go above every clock it holds, so
            // no edit of this computer is issued again below its old clock.
            loaded.records.clear();
            loaded.clock = 0;
            if (const qint64 size = sizeOf(file); size > cap) {
                loaded.oversized = size;
                loaded.clock = std::min(largestClock(file), SyncCodec::followedClock);
            }
        } catch (const std::exception &) {
            // A damaged state file counts as none: every item gets a record again.
            loaded.records.clear();
            loaded.clock = 0;
        }
        // Deletions made here that the last run did not get into the state
        // file (it ended between the library's write and the state file's,
        // or the state file was refused for its size): the library lacks
        // their items, and the first capture would not tell they went.
        QList<SyncRecord> deletions = journal->read();
        deletions.removeIf([](const SyncRecord &record) { return record.clock > SyncCodec::acceptedClock; });
        if (SyncDeletionJournal::takeInto(loaded.records, deletions)) {
            loaded.asWritten = false;
            for (const SyncRecord &record : std::as_const(deletions))
                loaded.clock = std::max(loaded.clock, std::min(record.clock, SyncCodec::followedClock));
        }
        return loaded;
    };
    offThread<LoadedState>(this, work, [this](LoadedState loaded) { stateLoaded(std::move(loaded)); });
}

void FolderSync::stateLoaded(LoadedState loaded)
{
    m_stateRead = true;
    if (!loaded.legacyListed)
        m_legacyFolder.reset();
    // Over the cap: no records, as on a computer that joins with a library
    // of its own, whose first capture gives every item the oldest clock, so
    // that what another computer holds wins; the first state file written
    // replaces this one.
    if (loaded.oversized) {
        m_notice = stateReplacedText(*loaded.oversized);
        setStatus(m_notice);
    }
    m_advancedDropped = m_advancedDropped || loaded.advancedDropped;
    m_records = std::move(loaded.records);
    m_stateAsRead = loaded.asWritten;
    m_clock = std::max(m_clock, loaded.clock);
    Q_EMIT loadingStepped();
    if (m_store)
        prepareFirstCapture();
}

void FolderSync::prepareFirstCapture()
{
    if (m_firstCapturePrepared || !m_store || !m_stateRead)
        return;
    m_firstCapturePrepared = true;
    // The lists share their items with the store: copying them costs little,
    // and their encoding, as large as the library, is made on the worker.
    const QList<Conversation> conversations = m_attachedConversations;
    const bool usageIn = !m_usageLoaded || m_usageLoaded();
    const UsageEventList usage = usageIn ? m_usageEvents() : UsageEventList();
    const QList<SyncRecord> records = m_records;
    const auto work = [conversations, usage, records] {
        FirstEncodings encodings;
        encodings.given = records;
        encodings.records = records;
        // In key order (as read): each item's record is searched for.
        encodeInto(encodings.conversations, conversations, QStringLiteral("conversation:"), encodings.records);
        encodeInto(encodings.usage, usage, QStringLiteral("usage:"), encodings.records);
        return encodings;
    };
    offThread<FirstEncodings>(this, work, [this](FirstEncodings encodings) { takeFirstCapture(std::move(encodings)); });
}

void FolderSync::takeFirstCapture(FirstEncodings encodings)
{
    if (!m_store)
        return;
    // Let go, not cleared: a shared list's clear() makes an empty one of
    // the same capacity, a record's size for every conversation.
    m_attachedConversations = QList<Conversation>();
    if (!m_encodings)
        m_encodings = std::make_shared<EncodingCache>();
    m_encodings->conversations = std::move(encodings.conversations);
    m_encodings->usage = std::move(encodings.usage);
    m_encodings->generation = m_attachedGeneration;
    if (m_records.constData() == encodings.given.constData() && m_records.size() == encodings.given.size()) {
        m_records = std::move(encodings.records);
        // The same records as the file's: a start that changes nothing
        // writes nothing.
        if (m_stateAsRead)
            m_stateWriter.holds(m_records);
    }
    // What is left of the encodings (the list read from the state file, or
    // the records not taken) may hold its last reference here.
    loadingThreads().start([left = std::move(encodings)]() mutable { left = FirstEncodings(); });
    // The whole library is compared on the capture worker; this thread only
    // takes the items as they are now (shared copies). Captures wait until
    // the result is applied (the engine is not ready before).
    auto job = std::make_shared<CaptureJob>();
    job->input = captureInput(m_encodings.get());
    job->input.firstCapture = true;
    job->cache = std::move(m_encodings);
    runCaptureJob(job, &FolderSync::firstCaptureWork, &FolderSync::firstCaptureFinished);
}

void FolderSync::firstCaptureWork(CaptureJob &job)
{
    // The conversations as the store held them when attached: one deleted
    // or changed since is told as such by the capture. Items changed
    // meanwhile are encoded again by the snapshot.
    QHash<QString, SyncData> attached;
    attached.reserve(job.cache->conversations.size());
    for (const auto &kept : std::as_const(job.cache->conversations))
        attached.insert(kept.key, kept.data);
    // One snapshot for the baseline and the capture: the first capture
    // tells the items changed while no capture ran, and those changed
    // since the store was attached.
    Snapshot current = snapshotOf(job.input, *job.cache, &job.cancelled);
    if (job.cancelled) {
        job.result.cancelled = true;
        return;
    }
    Baseline baseline{current.items, current.usage};
    for (auto it = attached.cbegin(); it != attached.cend(); ++it)
        baseline.items.insert(it.key(), it.value());
    job.input.baseline = std::move(baseline);
    job.result = capturedFrom(job.input, std::move(current));
}

void FolderSync::firstCaptureFinished(const std::shared_ptr<CaptureJob> &job)
{
    m_captureRunning = false;
    m_captureJob.reset();
    if (!m_encodings)
        m_encodings = job->cache;
    if (job->result.cancelled || !m_store)
        return;
    m_ready = true;
    m_baseline = job->input.baseline;
    m_firstCapture = true;
    applyCapture(job->input, job->result);
    // The worker drops what the job alone still holds (the baseline before
    // the capture, as large as the library).
    loadingThreads().start([job] {
        job->input = CaptureInput();
        job->result = CaptureResult();
    });
    Q_EMIT loadingStepped();
    Q_EMIT captureEnded();
    // What changed while the worker compared is taken by one more capture
    // (nothing to do when nothing changed).
    requestCapture();
}

QCoro::Task<void> FolderSync::whenReady()
{
    const std::weak_ptr<bool> alive = m_alive;
    // Without a store, reading the state file is as far as it goes.
    while (!m_ready && !(m_stateRead && !m_store)) {
        co_await Async::nextEmission(this, &FolderSync::loadingStepped);
        if (alive.expired())
            co_return;
    }
}

QString FolderSync::stateReplacedText(qint64 size)
{
    return L("Le fichier d’état de la synchronisation pesait %.1f Mo, au-delà de la limite de %.1f Mo : la "
             "synchronisation reprend à partir des données de cet ordinateur, sans écraser les modifications plus "
             "récentes des autres ordinateurs.",
             double(size) / 1e6, double(SyncFiles::maximumSize()) / 1e6);
}

QString FolderSync::advancedDroppedText()
{
    return L("Des enregistrements portant une horloge trop avancée ont été ignorés.");
}
