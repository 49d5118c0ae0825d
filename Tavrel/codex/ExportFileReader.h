#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QByteArray>
#include <QString>

// Reads the bytes of a conversation export chosen by the user: a JSON file
// read directly, or the "conversations.json" entry of a ZIP archive read with
// libzip (entries by exact name; no archive program is started).
namespace ExportFileReader {

// `cap`: an export of `cap` bytes or more is refused. A JSON file is refused
// from its size before it is read ("Cet export dépasse 150 Mo."); an archive
// entry by its declared size and again while it is inflated ("Le fichier est
// trop volumineux."). Throws BridgeError, FileError, or CancellationError
// when the token is cancelled while an entry is inflated.
QByteArray read(const QString &path, qint64 cap, const Cancellation::Token &token);

} // namespace ExportFileReader
