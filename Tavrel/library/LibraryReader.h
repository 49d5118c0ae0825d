#pragma once

#include "Tavrel/library/Library.h"
#include "Tavrel/library/MappedFile.h"

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <memory>
#include <optional>

// Reads the library file straight into its records, with no intermediate
// QJsonDocument: the records are built from a parsed index of the bytes, so a
// large library is never held twice as JSON values and records. The rules are
// those of the records' fromJson() to the word: the same keys required, the
// same types, the same error sentences naming the same place.
//
// Nothing is returned when the reader cannot vouch for reading the bytes as
// QJsonDocument would (malformed JSON, a record key given twice): the caller
// then decodes through QJsonDocument, which also words the syntax error.
// Record errors are thrown as DecodingError. Blank input is the caller's.
namespace LibraryReader {

// Bytes the parser reads past the end of its input.
inline constexpr std::size_t padding = 64;

std::optional<Library> library(const QByteArray &bytes);
// The same from a mapped file: its bytes are read once, under its guard, and
// never after. Nothing also when the file was cut short meanwhile, or where
// the document reader would have to decide: the caller then reads the file.
std::optional<Library> library(const MappedFile &file);
// The same for the launch, which shows the window before a large library's
// messages are made. Each conversation's messages are checked (a fault is
// thrown as above) and left pending (MessageList), built on first access
// from the file, which stays mapped until the last of them is built, with
// unanswered replies dropped (UnansweredReplies); the first conversation
// neither trashed nor archived is built at once. The file must not be cut
// short in place meanwhile (every save replaces it whole).
std::optional<Library> libraryAtLaunch(const std::shared_ptr<const MappedFile> &file);
// A bare array of conversations.
std::optional<QList<Conversation>> conversations(const QByteArray &bytes);

// The reader keeps its buffers (about twice the largest document read on
// the calling thread) for the next document; this gives them back.
void releaseMemory();

} // namespace LibraryReader
