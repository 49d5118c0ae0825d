#pragma once

#include <QString>
#include <QStringList>

// The application's private Codex home: every Codex child runs with it as
// CODEX_HOME, never with the user's own Codex folder, and without the
// credential and endpoint variables of our environment.
namespace ZefraCodexSession {

// DataPaths::dataFolder() + "/Codex". Reading it does not create it.
QString directory();
// The sign-in file of the private home.
QString credentialFile();
// True when "auth.json" exists in the private home; nothing else is checked.
bool hasCredentials();
// Creates the home 0700 (parents too) and narrows an existing one to 0700.
// Throws FileError.
void prepare();
// The environment of a Codex child, as "NAME=value" entries: `environment`
// without the seven credential and endpoint variables, with CODEX_HOME set.
QStringList environment(const QStringList &environment);
// The same, from this process's environment.
QStringList environment();
// The leading options that keep the sign-in as a plain file in the home.
QStringList configuration();
// After a sign-in: makes "auth.json" readable by its owner only.
void protectCredentials();

} // namespace ZefraCodexSession
