#pragma once

#include "Tavrel/library/CodexRunSettings.h"

#include <QMap>
#include <QString>
#include <QStringList>

// How Codex run settings travel: as keys of an "ask" request and as the
// command-line options of one Codex run.
namespace CodexRunArguments {

// "model", "effort" and "serviceTier" for the fields that are present,
// values unchanged (an empty text is kept).
QMap<QString, QString> request(const CodexRunSettings &settings);

// The options of one run. Only plain identifiers (at most 99 ASCII letters,
// digits, ".", "_" and "-") reach the command line: anything else throws
// BridgeError "Modèle invalide.", so the quoting never needs escapes.
QStringList arguments(const CodexRunSettings &settings);

} // namespace CodexRunArguments
