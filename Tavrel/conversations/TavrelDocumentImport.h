#pragma once

#include "Tavrel/conversations/TavrelDocument.h"

#include <QList>
#include <QStringList>

// Turns files the user picked into documents for a conversation.
namespace TavrelDocumentImport {

inline constexpr qsizetype maximumDocuments = 10;
inline constexpr qint64 maximumFileBytes = 10'000'000;
inline constexpr qsizetype maximumCharacters = 100'000;

// One document per path, in order, each with a new id, the file name and its
// whole text (PDF text for a ".pdf" name in any case, otherwise strict UTF-8).
// Throws on the first failure and then returns nothing: BridgeError for the
// limits (more than 10 paths, not a regular file or over 10,000,000 bytes, no
// readable text, over 100,000 characters), FileError when the file cannot be
// read or is not UTF-8. FIFOs and folders are refused without being opened.
QList<TavrelDocument> read(const QStringList &paths);

// The limit checks shared with every other way documents enter a
// conversation (a conversation file import): throws BridgeError.
void checkCount(qsizetype count);
void checkText(const QString &text);

} // namespace TavrelDocumentImport
