#pragma once

#include "Tavrel/sync/SyncRecord.h"

#include <QList>
#include <QString>

#include <atomic>
#include <mutex>

// The deletion records of this computer that the state file may not hold
// yet, in a small file beside it. Each deletion the user makes is added
// before the library file loses the item: a run that ends between the
// library's write and the state file's (or while the state file is refused
// for its size) leaves its record here, and the next start takes it into
// its records. Only deletions made here are kept: a library that merely
// lacks items (set aside as damaged, restored from an older copy, edited by
// hand) deletes nothing. Safe on any thread; one object per file.
class SyncDeletionJournal {
public:
    explicit SyncDeletionJournal(QString path);

    // The journal beside `stateFile` ("sync-state.json" gives
    // "sync-state-deletions.json").
    static QString besideStateFile(const QString &stateFile);
    QString path() const { return m_path; }

    // Adds the records; on disk once it returns. Throws FileError.
    void add(const QList<SyncRecord> &deletions);
    // The records kept, one per key in key order; none when there is no
    // file or it cannot be read.
    QList<SyncRecord> read() const;
    // Drops the records a state file just written holds at their clock or
    // later (`written` in key order, one record per key): they are on disk
    // there. A failure leaves the journal as it was.
    void dropHeldBy(const QList<SyncRecord> &written);

    // Records of `journal` that win over `records`' (in key order, one per
    // key), taken into it in place; true when any was.
    static bool takeInto(QList<SyncRecord> &records, const QList<SyncRecord> &journal);

private:
    QList<SyncRecord> readLocked() const;

    const QString m_path;
    mutable std::mutex m_mutex;
    // False once the file is known to be gone: a state file write then
    // costs no look at the disk.
    std::atomic<bool> m_maybeHeld{true};
};
