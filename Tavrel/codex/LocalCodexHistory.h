#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// Read-only access to the history the Codex agent keeps in the user's own
// Codex folder: the state database "state_5.sqlite" and the rollout files it
// names. Nothing is written, cached or kept open between calls. Calls block
// on the disk: run them off the main thread.
namespace LocalCodexHistory {

// One result row: column name to its value as text; NULL columns are absent.
using Row = QMap<QString, QString>;

// "~/.codex".
QString root();

// Runs one fixed statement with bound text parameters on the database opened
// read-only. Throws BridgeError: "Les projets Codex locaux sont
// indisponibles." when it cannot be opened or a step fails, "Conversation
// indisponible." when the statement cannot be prepared.
QList<Row> rows(const QString &statement, const QStringList &parameters = {}, const QString &folder = root());

// "list", "read" and "projectRead" requests; any other "op" throws
// "Opération inconnue.".
QJsonObject perform(const QJsonObject &request, const QString &folder = root());

// One thread as {"title", "messages"}. Throws BridgeError "Conversation
// indisponible." for an unknown thread or a rollout file outside the folder,
// FileError when the file cannot be read.
QJsonObject read(const QString &threadId, const QString &folder = root());

} // namespace LocalCodexHistory
