#include "Tavrel/usage/UsageJournal.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/OnDeviceModel.h"
#include "Tavrel/sync/DataChangedNotifier.h"
#include "Tavrel/usage/UsageDashboard.h"
#include "Tavrel/usage/ZefraWidgets.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace {

std::unique_ptr<UsageJournal> &sharedInstance()
{
    static std::unique_ptr<UsageJournal> instance;
    return instance;
}

std::function<void()> &loadGate()
{
    static std::function<void()> gate;
    return gate;
}

std::function<void()> &mergeGate()
{
    static std::function<void()> gate;
    return gate;
}

std::function<void()> &weekCountGate()
{
    static std::function<void()> gate;
    return gate;
}

QThreadPool &weekCountPool()
{
    // Never waited for on destruction: a count only reads its own copy.
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(1);
        return made;
    }();
    return *pool;
}

UsageEvent sanitised(UsageEvent event)
{
    for (std::optional<qint64> *count : {&event.input, &event.output, &event.cached}) {
        if (*count && **count < 0)
            count->reset();
    }
    if (event.seconds) {
        if (!std::isfinite(*event.seconds))
            event.seconds.reset();
        else
            event.seconds = std::max(0.0, *event.seconds);
    }
    return event;
}

// How far back addedSince() reaches: far more than a reader that follows
// every change falls behind, far less than a year of events.
constexpr qsizetype addedKept = 4096;

// How many of the first events are in date order, knowing that the first
// `from` are.
template <typename List> qsizetype sortedPrefix(const List &events, qsizetype from)
{
    qsizetype end = std::max<qsizetype>(from, std::min<qsizetype>(events.size(), 1));
    while (end < events.size() && events.at(end - 1).date <= events.at(end).date)
        ++end;
    return end;
}

QString failureText()
{
    return L("Les statistiques n’ont pas pu être enregistrées.");
}

} // namespace

UsageJournal &UsageJournal::shared()
{
    std::unique_ptr<UsageJournal> &instance = sharedInstance();
    if (!instance)
        instance = std::make_unique<UsageJournal>();
    return *instance;
}

void UsageJournal::resetSharedForTesting()
{
    sharedInstance().reset();
}

void UsageJournal::stopSharedForReset()
{
    UsageJournal *journal = sharedInstance().get();
    if (!journal)
        return;
    // Events appended while the file was being read were due to be written.
    if (!journal->m_loaded) {
        journal->completeLoadNow(false);
    }
    journal->m_stopped = true;
    journal->flush();
}

void UsageJournal::setLoadGateForTesting(std::function<void()> gate)
{
    loadGate() = std::move(gate);
}

void UsageJournal::setMergeGateForTesting(std::function<void()> gate)
{
    mergeGate() = std::move(gate);
}

void UsageJournal::setWeekCountGateForTesting(std::function<void()> gate)
{
    weekCountGate() = std::move(gate);
}

QString UsageJournal::defaultFile()
{
    return DataPaths::dataFolder() + QStringLiteral("/usage.json");
}

UsageJournal::UsageJournal(std::optional<QString> file, QObject *parent)
    : QObject(parent), m_file(file ? *file : defaultFile()), m_writer(std::make_unique<UsageJournalWriter>(m_file))
{
    m_pool.setMaxThreadCount(1);
    connect(&m_watcher, &QFutureWatcherBase::finished, this, &UsageJournal::writeFinished);
    connect(&m_readWatcher, &QFutureWatcherBase::finished, this, &UsageJournal::loadFinished);
    connect(&m_joinWatcher, &QFutureWatcherBase::finished, this, &UsageJournal::joinFinished);
    connect(&m_mergeWatcher, &QFutureWatcherBase::finished, this, &UsageJournal::mergeFinished);
    connect(&m_weekWatcher, &QFutureWatcherBase::finished, this, &UsageJournal::weekCounted);
    // The last change is written before the application goes.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &UsageJournal::flush);
    // The pool's one thread runs the read before any write.
    m_reading = QtConcurrent::run(&m_pool, [path = m_file, writer = m_writer.get(), gate = loadGate()] {
        if (gate)
            gate();
        return readFile(path, *writer);
    });
    m_readWatcher.setFuture(m_reading);
}

UsageJournal::~UsageJournal()
{
    // Quietly: no signal or snapshot from an object that is going.
    m_watcher.disconnect(this);
    m_readWatcher.disconnect(this);
    m_joinWatcher.disconnect(this);
    m_mergeWatcher.disconnect(this);
    m_weekWatcher.disconnect(this);
    if (!m_loaded)
        completeLoadNow(true);
    if (isMerging()) {
        // What was received joins the last write.
        Merge merge = finishedMerge();
        if (merge.changed) {
            m_events = std::move(merge.events);
            m_writerCopy.reset();
            m_writerHas = -1;
            m_pending = true;
        }
    }
    if (m_running.isValid())
        m_running.waitForFinished();
    if (m_pending && !m_stopped)
        m_writer->write(request());
}

UsageJournal::Read UsageJournal::readFile(const QString &file, UsageJournalWriter &writer)
{
    Read read;
    try {
        // Taken before reading: a write in between only costs a re-read later.
        const std::optional<UsageJournalWriter::FileStamp> stamp = UsageJournalWriter::stampOf(file);
        const std::optional<QByteArray> bytes = AtomicFile::readCapped(file, UsageJournalWriter::readCap);
        if (bytes) {
            read.events = UsageJournalWriter::decode(*bytes, &read.engines);
            if (read.events) {
                writer.remember(*read.events, *bytes, stamp);
                read.sorted = sortedPrefix(*read.events, 0);
            }
        }
    } catch (const FileError &) {
        // An unreadable journal leaves the list empty; a write will say so.
    }
    return read;
}

QCoro::Task<void> UsageJournal::untilLoaded()
{
    if (!m_loaded)
        co_await qCoro(this, &UsageJournal::loaded);
}

void UsageJournal::loadFinished()
{
    // flush() may have taken the read already.
    if (m_loaded || !m_reading.isFinished())
        return;
    // Taken out: a result left in the future would hold the year read for
    // as long as the journal lives.
    Read read = m_reading.takeResult();
    if (m_events.isEmpty() || !read.events) {
        adopt(std::move(read), false);
        return;
    }
    // Events held during the read join the year read on the worker too.
    startJoin(std::move(*read.events));
}

void UsageJournal::startJoin(QList<UsageEvent> base)
{
    m_heldAtJoin = m_heldChanges;
    m_joining = QtConcurrent::run(
        &m_pool, [base = std::move(base), held = m_events] { return UsageJournalWriter::united(base, held); });
    m_joinWatcher.setFuture(m_joining);
}

void UsageJournal::joinFinished()
{
    if (m_loaded || !m_joining.isFinished())
        return;
    QList<UsageEvent> joined = m_joining.takeResult();
    m_joining = {};
    // Held events that came during the join join in one more round.
    if (m_heldChanges != m_heldAtJoin) {
        startJoin(std::move(joined));
        return;
    }
    adopt(Read{std::move(joined)}, false, true);
}

void UsageJournal::completeLoadNow(bool quietly)
{
    // A join under way has taken the read already.
    Read read;
    if (m_reading.isValid())
        read = m_reading.takeResult();
    if (m_joining.isValid()) {
        // Its list lacks only what was held since it began: the union below.
        m_joining.waitForFinished();
        read.events = m_joining.takeResult();
        m_joining = {};
    }
    adopt(std::move(read), quietly);
}

void UsageJournal::adopt(Read read, bool quietly, bool joined)
{
    m_loaded = true;
    m_writerCopy.reset();
    // What was appended or merged while the file was read joins its events;
    // the file's copy of an identifier wins, as it would have in a merge.
    // A joined list holds them already.
    const bool held = joined || !m_events.isEmpty();
    if (read.events) {
        if (joined) {
            m_events = std::move(*read.events);
            m_sortedUpTo = m_events.size();
        } else if (!held) {
            m_events = std::move(*read.events);
            m_writerHas = m_events.size();
            m_sortedUpTo = read.sorted;
        } else {
            m_events = UsageJournalWriter::united(*read.events, m_events);
            m_sortedUpTo = m_events.size();
        }
        ++m_replacements;
        recordReplaced();
        if (!joined && !held && (!read.engines.isEmpty() || m_events.isEmpty())) {
            m_readEngines = {m_events.size(), std::move(read.engines)};
            m_readEnginesAt = m_replacements;
        }
    }
    // The writer remembered the file as read, or nothing: unless the list is
    // that file's, the first write hands over every event.
    if (!read.events || held)
        m_writerHas = -1;
    if (quietly) {
        m_pending = m_pending || held;
        return;
    }
    if (read.events)
        Q_EMIT eventsChanged();
    if (held)
        requestWrite();
    publish();
    Q_EMIT loaded();
}

UsageJournal::KnownEngines UsageJournal::knownEngines() const
{
    if (m_readEnginesAt != m_replacements || m_readEngines.count > m_events.size())
        return {};
    return m_readEngines;
}

void UsageJournal::append(const UsageEvent &event)
{
    if (!m_loaded)
        ++m_heldChanges;
    const bool sorted = m_sortedUpTo == m_events.size();
    m_events.append(sanitised(event));
    if (sorted)
        m_sortedUpTo = sortedPrefix(m_events, m_sortedUpTo);
    recordAdded({m_events.last()});
    Q_EMIT eventsChanged();
    requestWrite();
    publish();
    DataChangedNotifier::post();
}

void UsageJournal::localModel(const OnDeviceUsage &usage, double started)
{
    const double now = RecordDate::now();
    append(UsageEvent(QStringLiteral("apple"), QStringLiteral("Apple"), usage.inputTokens, usage.outputTokens,
                      usage.cachedInputTokens, now - started, true, QUuid::createUuid(), now));
}

void UsageJournal::merge(const QList<UsageEvent> &incoming)
{
    if (!m_loaded)
        ++m_heldChanges;
    QList<UsageEvent> added;
    QList<UsageEvent> merged = UsageJournalWriter::united(m_events, incoming, &added);
    if (added.isEmpty() && merged == m_events)
        return;
    const qsizetype sorted = merged.size();
    setEvents(std::move(merged), &added, false, sorted);
    requestWrite();
    publish();
}

void UsageJournal::mergeOnWorker(std::function<QList<UsageEvent>()> incoming)
{
    // Before the file is in, the events held are few.
    if (!m_loaded) {
        merge(incoming());
        return;
    }
    if (isMerging()) {
        m_mergesWaiting.push_back(std::move(incoming));
        return;
    }
    startMerge(std::move(incoming));
}

void UsageJournal::startMerge(std::function<QList<UsageEvent>()> incoming)
{
    // On the pool's one thread, so that it follows the write under way.
    // Begun from the writer's copy of the list when it holds it, with only
    // what was added since handed over: the writer's list may hold events
    // of the other process that a write joined.
    UsageJournalWriter *writer = nullptr;
    UsageEventList base;
    if (m_writerHas >= 0 && m_writerHas <= m_events.size()) {
        writer = m_writer.get();
        base = m_events.mid(m_writerHas);
    } else {
        base = m_events;
    }
    m_merging = QtConcurrent::run(&m_pool, [base = std::move(base), writer, changes = m_writerChanges,
                                            incoming = std::move(incoming), gate = mergeGate(),
                                            revision = m_revision] {
        if (gate)
            gate();
        Merge merge;
        merge.incoming = incoming();
        merge.revision = revision;
        UsageEventList whole = base;
        if (writer) {
            // A write that ran first changed its list (the other process's
            // events joined): the merge is made again once that is taken in.
            std::optional<QList<UsageEvent>> held = writer->listIf(changes);
            if (!held) {
                merge.stale = true;
                return merge;
            }
            whole = std::move(*held);
            whole.append(base);
        }
        merge.events = UsageJournalWriter::united(whole, merge.incoming, &merge.added);
        merge.changed = !merge.added.isEmpty() || !(merge.events == whole);
        if (merge.changed) {
            // Room for the answers that come before the write takes it.
            merge.forWriter = QList<UsageEvent>(merge.events.cbegin(), merge.events.cend());
            merge.forWriter.reserve(merge.forWriter.size() + 256);
        }
        return merge;
    });
    m_mergeWatcher.setFuture(m_merging);
}

void UsageJournal::mergeFinished()
{
    // flush() may have taken it already.
    if (!isMerging() || !m_merging.isFinished())
        return;
    Merge merge = m_merging.takeResult();
    m_merging = {};
    if ((merge.stale || merge.revision != m_revision) && m_mergeRounds < 2) {
        // The events changed meanwhile (an append, a write's outcome): the
        // lists are united again, the third time here.
        ++m_mergeRounds;
        startMerge([incoming = std::move(merge.incoming)] { return incoming; });
        return;
    }
    landMerge(std::move(merge));
    if (isMerging())
        return;
    Q_EMIT mergeLanded();
    // A merge that changed nothing writes nothing: whoever waits for the
    // write of what it received learns that nothing is left to write.
    if (!isWriting())
        Q_EMIT writeEnded();
}

UsageJournal::Merge UsageJournal::finishedMerge()
{
    m_merging.waitForFinished();
    Merge merge = m_merging.takeResult();
    m_merging = {};
    const bool more = !m_mergesWaiting.empty();
    for (auto &make : std::exchange(m_mergesWaiting, {}))
        merge.incoming.append(make());
    if (merge.stale || merge.revision != m_revision || more) {
        merge.stale = false;
        merge.forWriter.clear();
        merge.added.clear();
        merge.events = UsageJournalWriter::united(m_events, merge.incoming, &merge.added);
        merge.changed = !merge.added.isEmpty() || !(merge.events == m_events);
        merge.revision = m_revision;
    }
    return merge;
}

void UsageJournal::landMerge(Merge merge)
{
    m_mergeRounds = 0;
    if (merge.stale || merge.revision != m_revision) {
        merge.forWriter.clear();
        merge.added.clear();
        merge.events = UsageJournalWriter::united(m_events, merge.incoming, &merge.added);
        merge.changed = !merge.added.isEmpty() || !(merge.events == m_events);
    }
    if (merge.changed) {
        UsageEventList replaced = m_events;
        const qsizetype sorted = merge.events.size();
        const qsizetype size = merge.events.size();
        setEvents(std::move(merge.events), &merge.added, false, sorted);
        if (merge.forWriter.size() == size && m_events.size() == size)
            m_writerCopy = std::move(merge.forWriter);
        requestWrite();
        publish();
        merge.replaced = std::move(replaced);
    }
    if (m_pending && m_applied && !m_stopped)
        startWrite();
    // A year of events each, freed on the worker.
    m_pool.start([merge = std::move(merge)]() mutable { merge = Merge(); });
    if (!m_mergesWaiting.empty()) {
        startMerge([waiting = std::exchange(m_mergesWaiting, {})] {
            QList<UsageEvent> incoming;
            for (const auto &make : waiting)
                incoming.append(make());
            return incoming;
        });
    }
}

void UsageJournal::flush()
{
    bool ended = false;
    for (;;) {
        if (!m_loaded) {
            completeLoadNow(false);
        } else if (isMerging()) {
            landMerge(finishedMerge());
            if (!isMerging())
                Q_EMIT mergeLanded();
        } else if (!m_applied) {
            m_running.waitForFinished();
            apply(m_running.takeResult());
            ended = true;
        } else if (m_pending && !m_stopped) {
            startWrite();
        } else if (m_weekCounting.isValid()) {
            // The week the widgets show at quit includes the last change.
            m_weekCounting.waitForFinished();
            weekCounted();
        } else {
            break;
        }
    }
    // At quit this may be what started the widgets' write, after their own
    // quit hook had its turn: the process must not end under that write.
    if (ZefraWidgets::feeds(m_file))
        ZefraWidgets::flush();
    // Once, when nothing is left to write.
    if (ended)
        Q_EMIT writeEnded();
}

void UsageJournal::requestWrite()
{
    if (m_stopped)
        return;
    m_pending = true;
    // A write under way is followed by one more that carries this change
    // and any other made meanwhile; until the file is read, nothing is
    // written over it.
    if (m_applied && m_loaded)
        startWrite();
}

void UsageJournal::startWrite()
{
    m_pending = false;
    m_applied = false;
    m_replacementsAtStart = m_replacements;
    m_sizeAtStart = m_events.size();
    UsageJournalWriter *writer = m_writer.get();
    m_running = QtConcurrent::run(&m_pool, [writer, next = request()] { return writer->write(next); });
    m_watcher.setFuture(m_running);
}

UsageJournalWriter::Request UsageJournal::request()
{
    // The tail only when the writer holds the rest: it then copies none of
    // the year again.
    UsageJournalWriter::Request next;
    if (m_writerHas >= 0 && m_writerHas <= m_events.size()) {
        next = {m_events.mid(m_writerHas), true};
    } else if (m_writerCopy && m_writerCopy->size() <= m_events.size()) {
        // The same events followed by those appended since, made on the
        // merge's worker already.
        QList<UsageEvent> copy = std::move(*m_writerCopy);
        copy.append(m_events.mid(copy.size()));
        next = {std::move(copy), false};
    } else {
        next = {m_events, false};
    }
    m_writerCopy.reset();
    m_writerHas = m_events.size();
    return next;
}

void UsageJournal::writeFinished()
{
    // The watcher may report a write that flush() already took.
    if (m_applied || !m_running.isFinished())
        return;
    apply(m_running.takeResult());
    // A merge under way is followed by a write that takes what is pending;
    // started now, this one would miss what the merge brings and find it
    // again in the file.
    if (m_pending && !m_stopped && !isMerging())
        startWrite();
    Q_EMIT writeEnded();
}

void UsageJournal::apply(UsageJournalWriter::Outcome outcome)
{
    m_applied = true;
    if (outcome.events) {
        ++m_writerChanges;
        // The other process's events joined, or the order was restored: the
        // writer now holds that list, followed here by what was appended
        // since the write began. Readers of the changes are told what
        // joined; an order restored adds nothing.
        if (m_replacements == m_replacementsAtStart) {
            const qsizetype written = outcome.events->size();
            QList<UsageEvent> events = std::move(*outcome.events);
            events.append(m_events.mid(m_sizeAtStart));
            // The writer's list is in date order; those appended since may not be.
            const qsizetype sorted = sortedPrefix(events, written);
            // It differs from the list the write was given: no need to
            // compare a year of events to know.
            setEvents(std::move(events), &outcome.joined, true, sorted);
            m_writerHas = written;
            publish();
        } else {
            // The list was replaced meanwhile (a merge landed): the written
            // list joins it like received events, united on the worker.
            // The write of the result follows the merge.
            mergeOnWorker([written = std::move(*outcome.events)] { return written; });
        }
    }
    setError(outcome.written ? std::nullopt : std::optional<QString>(failureText()));
}

void UsageJournal::setEvents(UsageEventList events, const QList<UsageEvent> *added, bool differs,
                             qsizetype sorted)
{
    if (!differs && (!added || added->isEmpty()) && events == m_events)
        return;
    // Nothing went (a duplicate dropped would): the same events and those
    // added, perhaps in another order.
    const bool onlyAdded = added && events.size() == m_events.size() + added->size();
    UsageEventList previous = std::exchange(m_events, std::move(events));
    m_writerCopy.reset();
    m_sortedUpTo = sorted;
    // A year of events is freed on the worker.
    if (previous.size() > addedKept)
        m_pool.start([previous = std::move(previous)]() mutable { previous = {}; });
    ++m_replacements;
    m_writerHas = -1;
    if (onlyAdded)
        recordAdded(*added);
    else
        recordReplaced();
    Q_EMIT eventsChanged();
}

std::optional<QList<UsageEvent>> UsageJournal::addedSince(quint64 revision) const
{
    if (revision < m_addedFrom || revision > m_revision)
        return std::nullopt;
    return m_added.mid(qsizetype(revision - m_addedFrom));
}

void UsageJournal::recordAdded(const QList<UsageEvent> &added)
{
    const quint64 from = m_revision;
    m_revision += quint64(added.size());
    if (added.size() > addedKept / 2) {
        m_batchFrom = from;
        m_batchEnd = m_revision;
    }
    m_added.append(added);
    if (m_added.size() <= addedKept)
        return;
    quint64 cut = m_revision - addedKept / 2;
    // A merge of many events is kept whole until as many more came after
    // it: a reader that had followed every change before it (a capture) is
    // told it as it is, instead of reading the whole list.
    if (m_batchEnd > m_batchFrom && m_revision - m_batchEnd < quint64(addedKept))
        cut = std::min(cut, m_batchFrom);
    if (cut <= m_addedFrom)
        return;
    // Sliced, not removed from: a list shared with a reader would be
    // copied whole first.
    m_added = m_added.sliced(qsizetype(cut - m_addedFrom));
    m_addedFrom = cut;
}

void UsageJournal::recordReplaced()
{
    ++m_revision;
    m_addedFrom = m_revision;
    m_batchFrom = m_batchEnd = 0;
    m_added.clear();
}

void UsageJournal::setError(std::optional<QString> error)
{
    if (error == m_error)
        return;
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

void UsageJournal::publish()
{
    // A snapshot of the events held during the read would show an empty week.
    if (!m_loaded || !ZefraWidgets::feeds(m_file))
        return;
    // A count under way takes this change in once it lands.
    if (m_weekCounting.isValid())
        return;
    // The week counts the events added since it was counted; it is counted
    // from every event, on a worker, when the list changed otherwise or the
    // day did.
    const double now = ZefraWidgets::now();
    const std::optional<QList<UsageEvent>> added =
        m_week ? addedSince(m_weekRevision) : std::optional<QList<UsageEvent>>();
    if (!added || !m_week->extend(*added, now)) {
        startWeekCount(now);
        return;
    }
    m_weekCounted += added->size();
    m_weekRevision = m_revision;
    ZefraWidgets::publishWeek(m_week->days, now);
}

void UsageJournal::startWeekCount(double now)
{
    m_weekCounted += m_events.size();
    m_weekCountRevision = m_revision;
    // The count is handed only what the week and the one before may hold
    // (with a margin for the calendar's long days) and what lies after the
    // part in date order.
    const double cut = now - 16 * 86400.0;
    const auto ordered = m_events.cbegin() + std::min(m_sortedUpTo, m_events.size());
    const qsizetype from = std::partition_point(m_events.cbegin(), ordered,
                                                [cut](const UsageEvent &event) { return event.date < cut; }) -
                           m_events.cbegin();
    const qsizetype kept = m_events.size() - from;
    // Little of it in date order (a file written out of order): the worker
    // shares the whole list rather than have it copied here.
    const bool whole = kept > std::max<qsizetype>(16384, m_events.size() / 4);
    UsageEventList events = whole ? m_events : UsageEventList(m_events.mid(from));
    m_weekCounting =
        QtConcurrent::run(&weekCountPool(), [events = std::move(events), now, gate = weekCountGate()]() mutable {
            if (gate)
                gate();
            return std::make_shared<UsageDashboard>(UsageDashboard::make(events, 7, QStringLiteral("all"), now));
        });
    m_weekWatcher.setFuture(m_weekCounting);
}

void UsageJournal::weekCounted()
{
    // flush() may have taken it already.
    if (!m_weekCounting.isValid() || !m_weekCounting.isFinished())
        return;
    std::shared_ptr<UsageDashboard> week = m_weekCounting.takeResult();
    m_weekCounting = {};
    m_week = std::make_unique<UsageDashboard>(std::move(*week));
    m_weekRevision = m_weekCountRevision;
    // What changed meanwhile is counted into it; a count the list has left
    // behind (replaced, or too far back) is dropped and made again.
    publish();
}
