#pragma once

#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/sync/SyncRecord.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The files of the sync folder: one "zefra-state-<peer>.json" per computer,
// carried between computers by the user's own file-sync tool. Every operation
// blocks the calling thread; callers run them off the interface thread.
namespace SyncFiles {

constexpr qint64 defaultMaximumSize = 150'000'000;
constexpr int maximumFiles = 100;

// The size above which a file is neither read nor written.
qint64 maximumSize();
void setMaximumSizeForTesting(qint64 bytes); // 0 restores the default

// Names that take part in the exchange: "zefra-state-" … ".json", case-sensitive.
// Conflict copies that sync tools leave ("zefra-state-<peer>.sync-conflict-….json")
// match too and are read like any other file.
bool isSyncFileName(const QString &name);
QString fileName(const QString &peer);

// The bytes of one regular file of this user, capped while reading; never
// blocks on a FIFO and never follows a link (checked on the file opened).
// Throws BridgeError "Le fichier de synchronisation est trop volumineux."
// above the cap, FileError otherwise.
QByteArray read(const QString &path);

// Replaces the file in one step (0600): a reader sees the old or the new
// bytes, never a mix. A cancelled token writes nothing and throws
// CancellationError. Throws FileError.
void write(const QByteArray &bytes, const QString &path, const Cancellation::Token &token = {});

struct Fetched {
    QList<SyncRecord> records; // one per key, ascending key order
    // Matching files that brought nothing: unreadable, over the cap, not an
    // envelope, another schema, not a regular file of this user, or beyond
    // the first maximumFiles.
    int skipped = 0;
    // Their names, as many as `skipped`.
    QStringList unreadable;
    // Records dropped for a clock past the bound that a computer could
    // still issue (an earlier build, or a clock far ahead).
    int advanced = 0;
};

// Reads and merges every computer's file of `folder`, the first
// maximumFiles matching names in listing order. A bad file contributes
// nothing and never fails the fetch. A record whose clock passes
// `acceptedUpTo` is dropped alone, before it can take the place of another
// file's record of its key. Throws FileError when the folder cannot be
// listed, CancellationError (dropping what was read) when cancelled.
// `afterFile`, when given, is called after each file taken in hand (progress).
Fetched fetch(const QString &folder, const Cancellation::Token &token = {},
              const std::function<void()> &afterFile = {}, qint64 acceptedUpTo = SyncCodec::acceptedClock);

} // namespace SyncFiles
