#pragma once

#include "Tavrel/usage/UsageEvent.h"
#include "Tavrel/usage/UsageEventList.h"
#include "Tavrel/usage/UsageJournalWriter.h"

#include <QCoroTask>
#include <QFuture>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct OnDeviceUsage;
struct UsageDashboard;

// The journal of every model call, kept in "usage.json" of the data folder.
// The application and the scheduler worker each hold one on the same file:
// every write takes the lock file beside it, re-reads the file when another
// process replaced it and adds that process's events by identifier before
// replacing it, so both keep their events. Main thread only; nothing throws,
// a failed write shows in error() and its events reach the file with the
// next successful write.
//
// The file (a year of use is about 10 MB) is read and written on a worker
// thread. Until the read is in (isLoaded(), loaded(), untilLoaded()),
// events() holds only what was appended or merged meanwhile, nothing is
// written and no snapshot is published; those events then join the file's
// and are written once. Afterwards the events change at once, the write
// follows, and changes made while a write runs share the next one. flush()
// (run at quit and on destruction) completes the read and the last write.
class UsageJournal : public QObject {
    Q_OBJECT
public:
    // The journal of the process on the default file, created on first use.
    static UsageJournal &shared();
    // Drops the shared journal so the next shared() reads the file again.
    // For tests.
    static void resetSharedForTesting();
    // Before the reset removes the data files: waits for a write under way
    // and writes nothing more in this process.
    static void stopSharedForReset();

    // Starts reading `file` (default: "usage.json" in the data folder)
    // without a lock; once read, publishes the widget snapshot.
    explicit UsageJournal(std::optional<QString> file = std::nullopt, QObject *parent = nullptr);
    ~UsageJournal() override;

    static QString defaultFile();

    const QString &file() const { return m_file; }
    // Readers may keep a copy as long as they like, on any thread: it costs
    // a reference, and the appends that follow write after its events
    // instead of copying them.
    const UsageEventList &events() const { return m_events; }
    // Counts the changes of events() other than appends: while it stays,
    // the events held earlier are still its first ones.
    quint64 replacements() const { return m_replacements; }
    // How many of the first events() are known to be in date order: a
    // reader of recent events searches there instead of walking them all.
    qsizetype sortedCount() const { return std::min(m_sortedUpTo, m_events.size()); }
    // The engines named by the first `count` events, as the file's read
    // found them, while those are still the first events (count 0 once a
    // change other than an append came): a reader of every engine reads only
    // the events after them.
    struct KnownEngines {
        qsizetype count = 0;
        QStringList names;
    };
    KnownEngines knownEngines() const;
    // Counts the changes of events(): one for each event added (appended
    // or merged in), one for any other change.
    quint64 revision() const { return m_revision; }
    // The events added since `revision`, in the order they came; nothing
    // when events() changed otherwise since, or when that is too far back:
    // events() tells then. Spares a reader of every change a walk of the
    // whole list.
    std::optional<QList<UsageEvent>> addedSince(quint64 revision) const;
    // The localised failure of the last write; absent after a successful one.
    const std::optional<QString> &error() const { return m_error; }

    // Sanitises and records one event, starts its write, publishes the
    // snapshot and posts zefraDataChanged.
    void append(const UsageEvent &event);
    // The event of one on-device answer, timed from `started` (seconds
    // since 2001) to now.
    void localModel(const OnDeviceUsage &usage, double started);
    // Adds the events whose identifiers are new; writes and publishes only
    // when that changed the events. Never posts zefraDataChanged.
    void merge(const QList<UsageEvent> &incoming);
    // The same for a merge of many events into a year of them: `incoming`
    // is made, and united with the events, on the journal's worker; the
    // result lands in a later turn (at once before the file is read).
    // Meanwhile isMerging() and isWriting() hold, and flush() lands it.
    void mergeOnWorker(std::function<QList<UsageEvent>()> incoming);
    bool isMerging() const { return m_merging.isValid(); }
    // Waits until every change made so far is written (or failed, in
    // error()). The wait is bounded by the lock's deadline and one write.
    void flush();
    // True while a change waits for its write or the write runs.
    bool isWriting() const { return isMerging() || !m_applied || (m_pending && !m_stopped); }

    // Whether the file's events are in events(). Once true, stays true.
    bool isLoaded() const { return m_loaded; }
    // Ends once the file's events are in (at once when they are already).
    // The journal must outlive the wait.
    QCoro::Task<void> untilLoaded();
    // Holds the read of every journal made afterwards on its worker until
    // `gate` returns (empty: no hold). For tests.
    static void setLoadGateForTesting(std::function<void()> gate);
    // Events counted for the widgets' week so far. For tests.
    qint64 weekEventsCountedForTesting() const { return m_weekCounted; }
    // Runs `gate` where the week is counted from every event, before it is
    // counted (empty: nothing). For tests.
    static void setWeekCountGateForTesting(std::function<void()> gate);
    // Holds every merge of received events where it unites the lists until
    // `gate` returns (empty: no hold). For tests.
    static void setMergeGateForTesting(std::function<void()> gate);

Q_SIGNALS:
    void eventsChanged();
    void errorChanged();
    // A write ended, written or not (error() tells), and what was pending
    // meanwhile has started (isWriting()).
    void writeEnded();
    // The file's events are in; sent once, after eventsChanged().
    void loaded();
    // The merges under way have landed.
    void mergeLanded();

private:
    struct Read {
        std::optional<QList<UsageEvent>> events;
        qsizetype sorted = 0; // how many of the first events are in date order
        QStringList engines;  // every engine the events name; empty: unknown
    };
    static Read readFile(const QString &file, UsageJournalWriter &writer);
    void loadFinished();
    void startJoin(QList<UsageEvent> base);
    void joinFinished();
    // Blocks until the read (and a join under way) ended, then adopts.
    void completeLoadNow(bool quietly);
    void adopt(Read read, bool quietly, bool joined = false);
    void requestWrite();
    void startWrite();
    void writeFinished();
    void apply(UsageJournalWriter::Outcome outcome);
    UsageJournalWriter::Request request();
    // `added`: the events it adds to the current ones, when that may be all
    // it changes but their order (told by the sizes). `differs`: known to
    // differ from the current ones.
    // `sorted`: how many of its first events are known to be in date order.
    void setEvents(UsageEventList events, const QList<UsageEvent> *added = nullptr, bool differs = false,
                   qsizetype sorted = 0);
    void recordAdded(const QList<UsageEvent> &added);
    void recordReplaced();
    void setError(std::optional<QString> error);
    void publish();
    void startWeekCount(double now);
    void weekCounted();
    struct Merge {
        QList<UsageEvent> incoming;
        QList<UsageEvent> events; // united with the list the merge began from
        QList<UsageEvent> added;
        bool changed = false;
        quint64 revision = 0; // of the list it began from
        bool stale = false;   // the writer's list was not the journal's: not made
        // A copy of `events` of its own, made on the worker for the next
        // write; empty once `events` was made again here.
        QList<UsageEvent> forWriter;
        // The list it replaced, freed with it on the worker.
        UsageEventList replaced;
    };
    void startMerge(std::function<QList<UsageEvent>()> incoming);
    void mergeFinished();
    // Takes the result of the merge under way (waiting for it), and makes
    // the merge again here when the events changed meanwhile.
    Merge finishedMerge();
    void landMerge(Merge merge);

    QString m_file;
    UsageEventList m_events;
    std::optional<QString> m_error;
    std::unique_ptr<UsageJournalWriter> m_writer;
    // One thread, so that writes keep their order.
    QThreadPool m_pool;
    QFuture<UsageJournalWriter::Outcome> m_running;
    QFutureWatcher<UsageJournalWriter::Outcome> m_watcher;
    QFuture<Read> m_reading;
    QFutureWatcher<Read> m_readWatcher;
    // The year read joined with the events held meanwhile, on the worker.
    QFuture<QList<UsageEvent>> m_joining;
    QFutureWatcher<QList<UsageEvent>> m_joinWatcher;
    // The merge under way, and what was received while it ran.
    QFuture<Merge> m_merging;
    QFutureWatcher<Merge> m_mergeWatcher;
    std::vector<std::function<QList<UsageEvent>()>> m_mergesWaiting;
    int m_mergeRounds = 0;
    quint64 m_heldChanges = 0;
    quint64 m_heldAtJoin = 0;
    bool m_loaded = false;
    bool m_applied = true;  // the outcome of m_running is taken into account
    bool m_pending = false; // a change not yet handed to a write
    bool m_stopped = false;
    // How many of the first events the writer holds as they are here (-1:
    // unknown), so that a write is handed only the events added since.
    qsizetype m_writerHas = 0;
    // The first events as a list of their own, for the next write that
    // hands over the whole list: it then shares nothing with m_events.
    std::optional<QList<UsageEvent>> m_writerCopy;
    // The outcomes taken in that changed the writer's list.
    quint64 m_writerChanges = 0;
    // Counts replacements of the list (appends do not count), and what the
    // running write started from, so its outcome knows what it describes.
    quint64 m_replacements = 0;
    quint64 m_replacementsAtStart = 0;
    qsizetype m_sizeAtStart = 0;
    // The events added since revision m_addedFrom (so m_revision is
    // m_addedFrom plus their number), trimmed from the front.
    quint64 m_revision = 0;
    quint64 m_addedFrom = 0;
    QList<UsageEvent> m_added;
    // The revisions of the last change that added many events.
    quint64 m_batchFrom = 0;
    quint64 m_batchEnd = 0;
    // How many of the first events are in date order: the week's count is
    // handed only the events after a search there, not the whole list.
    qsizetype m_sortedUpTo = 0;
    // The engines of the file's events as read, while the list read stays
    // (m_replacements unchanged since).
    KnownEngines m_readEngines;
    quint64 m_readEnginesAt = 0;
    // The widgets' week as last published, and the revision it counts.
    std::unique_ptr<UsageDashboard> m_week;
    quint64 m_weekRevision = 0;
    qint64 m_weekCounted = 0;
    // The week counted from every event on a worker, and the revision it
    // counts; a later change is counted into it once it lands.
    QFuture<std::shared_ptr<UsageDashboard>> m_weekCounting;
    QFutureWatcher<std::shared_ptr<UsageDashboard>> m_weekWatcher;
    quint64 m_weekCountRevision = 0;
};
