#pragma once

#include <QByteArray>
#include <QJsonObject>

// Turns the bytes of an exported conversation file (a ChatGPT
// "conversations.json" or our own export) into one neutral archive object:
// {"conversations": [...], "projects": [...], "source": "ChatGPT"|"Tavrel"}.
namespace ExportReader {

// Pure; throws BridgeError when the bytes are not JSON or nothing in them is
// recognised.
QJsonObject decode(const QByteArray &bytes);

} // namespace ExportReader
