#pragma once

#include "Tavrel/transfer/ExportArchive.h"

#include <QByteArray>
#include <QJsonObject>

// Turns the bytes of an exported conversation file (a ChatGPT
// "conversations.json" or our own export) into one neutral archive object:
// {"conversations": [...], "projects": [...], "source": "ChatGPT"|"Tavrel"}.
namespace ExportReader {

// Pure; throws BridgeError when the bytes are not JSON or nothing in them is
// recognised.
QJsonObject decode(const QByteArray &bytes);

// The same reading straight into the archive, as ExportArchive::fromJson of
// decode() would give it, without the JSON values in between: a 100 MB export
// is parsed in place (when the buffer has room past its end, as
// AtomicFile::readCapped leaves) and its conversations are built on several
// cores. Bytes that simdjson cannot vouch to read as QJsonDocument does
// (malformed, a key given twice, a byte-order mark) are read from
// QJsonDocument's values instead, by the same rules and with the same worded
// errors as decode(). Throws BridgeError or DecodingError.
ExportArchive archive(const QByteArray &bytes);

} // namespace ExportReader
