#pragma once

#include "Tavrel/sync/SyncEnvelopeEncoder.h"
#include "Tavrel/sync/SyncRecord.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>

#include <memory>
#include <optional>

// Writes the sync engine's state file on a worker thread, so that a capture
// never waits for tens of megabytes to reach the disk. One write is in flight
// at a time; the newest list handed over meanwhile waits behind it, and lists
// it replaced are never written (the file only needs the newest). The records
// are encoded on the worker too, from the list handed over, which the engine
// no longer changes. Lists are written in the order they were handed over.
// A list the same as the one last written is not written again, and one
// whose file would pass SyncFiles::maximumSize() is not written at all: the
// engine would refuse to read that file back.
class SyncStateWriter : public QObject {
    Q_OBJECT
public:
    explicit SyncStateWriter(QString file, QObject *parent = nullptr);
    // Waits for the write under way and writes the waiting list, quietly.
    ~SyncStateWriter() override;

    // Returns the list's number: once settled, it or a newer list is on disk
    // (or its write failed).
    qint64 write(QList<SyncRecord> records);
    // The same with the list made on the worker by `make` (which owns what
    // it reads).
    qint64 write(std::function<QList<SyncRecord>()> make);
    // The file holds these records already (as read at start): a write of
    // the same is none.
    void holds(QList<SyncRecord> records);
    // Runs `onDisk` on the worker each time the file is known to hold a list
    // (written, or the same as written); it must not throw. Set before the
    // first write.
    void setOnDisk(std::function<void(const QList<SyncRecord> &)> onDisk);
    bool settled(qint64 number) const { return m_settled >= number; }
    // The size of the last list settled when it was not written for being
    // over the cap; 0 otherwise.
    qint64 refusedSize() const { return m_refusedSize; }
    // Nothing in flight and nothing waiting.
    bool idle() const { return m_applied && !m_waiting; }
    // Blocks until the newest list is written (or failed); also at quit.
    void flush();
    // While held, writes keep the memory they freed; once released, the
    // heap is trimmed once for them all. A trim takes each thread's heap in
    // turn, the interface thread's too, and gives back each free range in
    // a call of its own (thousands with a large library): run after each
    // write of a sync pass, it held the pass for up to seconds, and the
    // interface thread's longest events fell in it.
    void holdMemoryRelease(bool held);
    // Runs `gate` on the worker as each write begins (empty: nothing). For
    // tests that end a run while the file is still to be written.
    static void setWriteGateForTesting(std::function<void()> gate);

Q_SIGNALS:
    // After each write, on this object's thread; `oversized` is the size of a
    // file not written for being over the cap (0 otherwise).
    void finished(bool written, qint64 oversized);

private:
    void start();
    void takeOutcome();

    struct Outcome {
        bool written = false;
        qint64 oversized = 0;
    };
    // Used on the worker only, one write at a time.
    struct Worker;

    QString m_file;
    std::unique_ptr<Worker> m_worker;
    QThreadPool m_pool;
    QFuture<Outcome> m_running;
    QFutureWatcher<Outcome> m_watcher;
    bool m_applied = true; // the outcome of m_running has been taken
    std::optional<std::function<QList<SyncRecord>()>> m_waiting;
    std::optional<QList<SyncRecord>> m_held; // what the file holds before the first write
    qint64 m_handed = 0;  // lists handed over
    qint64 m_started = 0; // the number of the list in flight
    qint64 m_settled = 0; // the number of the last list written or failed
    qint64 m_refusedSize = 0;
    bool m_releaseHeld = false;
    bool m_releaseOwed = false; // a write ran while held
};
