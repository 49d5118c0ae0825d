#pragma once

#include "Tavrel/library/TavrelDocument.h"
#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QList>
#include <QStringList>

#include <chrono>
#include <functional>

// Turns files the user picked into documents for a conversation.
namespace TavrelDocumentImport {

inline constexpr qsizetype maximumDocuments = 10;
inline constexpr qint64 maximumFileBytes = 10'000'000;
inline constexpr qsizetype maximumCharacters = 100'000;
// How long reading the picked files may take before it is given up.
inline constexpr std::chrono::milliseconds readingDeadline{10'000};

// One document per path, in order, each with a new id, the file name and its
// whole text (PDF text for a ".pdf" name in any case, otherwise strict UTF-8).
// Throws on the first failure and then returns nothing: BridgeError for the
// limits (more than 10 paths, not a regular file or over 10,000,000 bytes, no
// readable text, over 100,000 characters), FileError when the file cannot be
// read or is not UTF-8. FIFOs and folders are refused without being opened.
QList<TavrelDocument> read(const QStringList &paths);
// The same, stopping with CancellationError between files and between PDF
// pages once `stop` is cancelled.
QList<TavrelDocument> read(const QStringList &paths, const Cancellation::Token &stop);

// read() on a worker thread, so the interface never waits on a file: ends with
// CancellationError as soon as `token` is cancelled, and with BridgeError once
// `deadline` has passed; either way the worker stops at its next page. Awaited
// on the thread of the application object.
QCoro::Task<QList<TavrelDocument>> readInBackground(QStringList paths, Cancellation::Token token,
                                                    std::chrono::milliseconds deadline = readingDeadline);
// The same for any reading: `work` runs on a worker thread with a token that
// is cancelled when the caller stops or the deadline passes.
using Reading = std::function<QList<TavrelDocument>(const Cancellation::Token &stop)>;
QCoro::Task<QList<TavrelDocument>> readInBackground(Reading work, Cancellation::Token token,
                                                    std::chrono::milliseconds deadline = readingDeadline);

// The limit checks shared with every other way documents enter a
// conversation (a conversation file import): throws BridgeError.
void checkCount(qsizetype count);
void checkText(const QString &text);
// Documents that come with an imported conversation, after those checks, as
// copies with identifiers of their own: two imports of one file never share
// a document. Throws BridgeError.
QList<TavrelDocument> admitted(const QList<TavrelDocument> &documents);

} // namespace TavrelDocumentImport
