#include "Tavrel/sync/SyncStateWriter.h"

#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/BackgroundPool.h"
#include "Tavrel/platform/FileStamp.h"
#include "Tavrel/sync/SyncEnvelopeEncoder.h"
#include "Tavrel/sync/SyncFiles.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QScopeGuard>
#include <QtConcurrent>

#include <cerrno>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace {

bool readFileAt(int fd, qint64 at, char *into, qsizetype length)
{
    while (length > 0) {
        const ssize_t read = ::pread(fd, into, size_t(length), off_t(at));
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            return false;
        into += read;
        at += read;
        length -= read;
    }
    return true;
}

std::function<void()> &writeGate()
{
    static std::function<void()> gate;
    return gate;
}

bool sameRecords(const QList<SyncRecord> &a, const QList<SyncRecord> &b)
{
    if (a.size() != b.size())
        return false;
    if (a.constData() == b.constData())
        return true;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (!a.at(i).identical(b.at(i)))
            return false;
    }
    return true;
}

} // namespace

struct SyncStateWriter::Worker {
    SyncEnvelopeEncoder encoder;
    std::optional<QList<SyncRecord>> written; // the list on disk, as far as known
    // The file as the encoder's last output left it: while it is still that
    // file, the records unchanged since are copied from it.
    std::optional<FileStamp> stamp;
    std::function<void(const QList<SyncRecord> &)> onDisk;
};

SyncStateWriter::SyncStateWriter(QString file, QObject *parent)
    : QObject(parent), m_file(std::move(file)), m_worker(std::make_unique<Worker>())
{
    m_pool.setMaxThreadCount(1);
    connect(&m_watcher, &QFutureWatcherBase::finished, this, &SyncStateWriter::takeOutcome);
    // The last records reach the disk before the application goes.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &SyncStateWriter::flush);
}

SyncStateWriter::~SyncStateWriter()
{
    m_watcher.disconnect(this);
    if (m_running.isValid())
        m_running.waitForFinished();
    if (m_waiting) {
        m_applied = true;
        start();
        m_running.waitForFinished();
    }
}

qint64 SyncStateWriter::write(QList<SyncRecord> records)
{
    return write([records = std::move(records)] { return records; });
}

qint64 SyncStateWriter::write(std::function<QList<SyncRecord>()> make)
{
    // The list it replaces may hold its last reference: as large as the
    // library, it is freed off this thread, and at once (behind the write
    // under way, a run of captures would pile lists up).
    if (m_waiting)
        BackgroundPool::shared().start([replaced = std::move(*m_waiting)]() mutable { replaced = {}; });
    m_waiting = std::move(make);
    ++m_handed;
    if (m_applied)
        start();
    return m_handed;
}

void SyncStateWriter::holds(QList<SyncRecord> records)
{
    // Told to the worker with the next write; after a write, the file holds
    // what that wrote.
    if (m_handed == 0)
        m_held = std::move(records);
}

void SyncStateWriter::setOnDisk(std::function<void(const QList<SyncRecord> &)> onDisk)
{
    m_worker->onDisk = std::move(onDisk);
}

void SyncStateWriter::setWriteGateForTesting(std::function<void()> gate)
{
    writeGate() = std::move(gate);
}

void SyncStateWriter::holdMemoryRelease(bool held)
{
    m_releaseHeld = held;
    // Behind the write under way: the pool runs one job at a time.
    if (!held && std::exchange(m_releaseOwed, false))
        m_pool.start([] { ::malloc_trim(0); });
}

void SyncStateWriter::flush()
{
    for (;;) {
        if (!m_applied) {
            m_running.waitForFinished();
            takeOutcome();
        } else if (m_waiting) {
            start();
        } else {
            return;
        }
    }
}

void SyncStateWriter::start()
{
    m_applied = false;
    m_started = m_handed;
    Worker *worker = m_worker.get();
    const bool release = !m_releaseHeld;
    m_releaseOwed = m_releaseOwed || !release;
    m_running = QtConcurrent::run(&m_pool, [worker, release, file = m_file, make = std::move(*m_waiting),
                                            held = std::exchange(m_held, std::nullopt), gate = writeGate()] {
        if (gate)
            gate();
        if (held)
            worker->written = *held;
        Outcome outcome;
        // Nothing may reach the interface thread from here: whatever fails
        // is a write that failed (the records' conversations are made while
        // they are encoded, of anything the library holds).
        try {
            const QList<SyncRecord> records = make();
            if (worker->written && sameRecords(*worker->written, records)) {
                outcome.written = true;
                if (worker->onDisk)
                    worker->onDisk(records);
                return outcome;
            }
            // The file last written, while it is still that file: the records
            // unchanged since are copied from it, not encoded again (a
            // conversation's bytes are made anew from the conversation).
            int fd = -1;
            if (const std::optional<FileStamp> stamp = std::exchange(worker->stamp, std::nullopt)) {
                fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0 && FileStamp::ofOpen(fd) != stamp) {
                    ::close(fd);
                    fd = -1;
                }
            }
            const auto closing = qScopeGuard([fd] {
                if (fd >= 0)
                    ::close(fd);
            });
            SyncEnvelopeEncoder::LastOutput last;
            if (fd >= 0)
                last = [fd](qint64 at, char *into, qsizetype length) { return readFileAt(fd, at, into, length); };
            // Written as it is made, a piece at a time: the file, as large as
            // the library, is never whole in memory. It is measured on the
            // way; one over the cap is made to its end for its size alone,
            // and the previous file stays.
            AtomicFile::ensureFolder(QFileInfo(file).path(), 0700);
            // Unknown once the file may be replaced; still on disk when it is not.
            std::optional<QList<SyncRecord>> previous = std::exchange(worker->written, std::nullopt);
            qint64 size = 0;
            const bool placed = AtomicFile::write(
                file,
                [&](AtomicFile::Output &output) {
                    const auto sink = [&](QByteArrayView piece) {
                        size += piece.size();
                        if (size <= SyncFiles::maximumSize())
                            output.append(piece);
                    };
                    if (!worker->encoder.encodeTo(records, last, sink)) {
                        // The previous file could not be read: every record made anew.
                        output.rewind();
                        size = 0;
                        worker->encoder.encodeTo(records, {}, sink);
                    }
                    return size <= SyncFiles::maximumSize();
                },
                0600);
            if (!placed) {
                worker->written = std::move(previous);
                outcome.oversized = size;
            } else {
                worker->written = records;
                if (const std::optional<FileStamp> stamp = FileStamp::of(file); stamp && stamp->size == size)
                    worker->stamp = stamp;
                outcome.written = true;
                if (worker->onDisk)
                    worker->onDisk(records);
            }
        } catch (...) {
            outcome.written = false;
        }
        // What the write made (records encoded anew, the previous output's
        // index) was freed amid the heap, where the allocator would keep it:
        // give its pages back.
        if (release)
            ::malloc_trim(0);
        return outcome;
    });
    m_waiting.reset();
    m_watcher.setFuture(m_running);
}

void SyncStateWriter::takeOutcome()
{
    // The watcher may report a write that flush() already took.
    if (m_applied || !m_running.isFinished())
        return;
    m_applied = true;
    m_settled = m_started;
    const Outcome outcome = m_running.result();
    m_refusedSize = outcome.oversized;
    if (m_waiting)
        start();
    Q_EMIT finished(outcome.written, outcome.oversized);
}
