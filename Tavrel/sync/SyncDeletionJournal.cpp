/*
 * Keeps deletion records as one JSON envelope on disk. Adding reads what is there, merges the new
 * records in by key and writes the result back; dropping reads it again and keeps what the written
 * state file does not cover. Both hold the mutex from read to write, so neither loses the other's
 * change.
 */
#include "Tavrel/sync/SyncDeletionJournal.h"

#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/sync/SyncEnvelope.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// Far beyond what deletions made while the state file could not be written
// come to (about 150 bytes each).
constexpr qint64 journalCap = qint64(64) << 20;

} // namespace

SyncDeletionJournal::SyncDeletionJournal(QString path) : m_path(std::move(path)) {}

QString SyncDeletionJournal::besideStateFile(const QString &stateFile)
{
    const QFileInfo state(stateFile);
    // Only the last suffix is cut: "a.b.json" gives "a.b-deletions.json".
    return state.path() + QLatin1Char('/') + state.completeBaseName() + QStringLiteral("-deletions.json");
}

QList<SyncRecord> SyncDeletionJournal::readLocked() const
{
    try {
        if (const std::optional<QByteArray> bytes = AtomicFile::readCapped(m_path, journalCap))
            return SyncCodec::inKeyOrder(SyncEnvelope::decode(*bytes).records);
    } catch (const std::exception &) {
        // A damaged journal holds nothing that can be trusted: what it held
        // is also in the state file unless the run ended in between.
    }
    return {};
}

QList<SyncRecord> SyncDeletionJournal::read() const
{
    const std::lock_guard lock(m_mutex);
    return readLocked();
}

void SyncDeletionJournal::add(const QList<SyncRecord> &deletions)
{
    if (deletions.isEmpty())
        return;
    const std::lock_guard lock(m_mutex);
    QList<SyncRecord> kept = readLocked();
    takeInto(kept, SyncCodec::inKeyOrder(deletions));
    SyncEnvelope envelope;
    envelope.records = std::move(kept);
    AtomicFile::ensureFolder(QFileInfo(m_path).path(), 0700);
    AtomicFile::write(m_path, SyncCodec::encode(envelope), 0600);
    m_maybeHeld = true;
}

void SyncDeletionJournal::dropHeldBy(const QList<SyncRecord> &written)
{
    // Read without the mutex, hence atomic; it starts true, so the first call looks at the disk.
    if (!m_maybeHeld)
        return;
    const std::lock_guard lock(m_mutex);
    if (!AtomicFile::exists(m_path)) {
        m_maybeHeld = false;
        return;
    }
    QList<SyncRecord> kept = readLocked();
    const qsizetype before = kept.size();
    kept.removeIf([&](const SyncRecord &deletion) {
        // A deletion at clock 7 goes when the state file has its key at 7 or 9, and stays when it
        // has it at 6 or not at all.
        const std::optional<qsizetype> at = SyncRecord::positionIn(written, deletion.key());
        return at && written.at(*at).clock >= deletion.clock;
    });
    try {
        if (kept.isEmpty()) {
            // Failing to remove a file that is already gone counts as done; one still there leaves
            // the flag set, so the next call tries again.
            if (!QFile::remove(m_path) && AtomicFile::exists(m_path))
                return;
            m_maybeHeld = false;
        } else if (kept.size() != before) {
            SyncEnvelope envelope;
            envelope.records = std::move(kept);
            AtomicFile::write(m_path, SyncCodec::encode(envelope), 0600);
        }
    } catch (const std::exception &) {
        // Kept as it was: its records are taken again, to no effect, at the
        // next start.
    }
}

bool SyncDeletionJournal::takeInto(QList<SyncRecord> &records, const QList<SyncRecord> &journal)
{
    bool took = false;
    for (const SyncRecord &deletion : journal) {
        // Finds the record of the same key if there is one, else the place where inserting keeps
        // the key order.
        const auto at = std::lower_bound(records.begin(), records.end(), deletion, SyncRecord::keyLess);
        if (at != records.end() && !SyncRecord::keyLess(deletion, *at)) {
            // On a full tie newer() is false: the record already there stays, and taking the same
            // journal twice changes nothing.
            if (!deletion.newer(*at))
                continue;
            *at = deletion;
        } else {
            records.insert(at, deletion);
        }
        took = true;
    }
    return took;
}
