#pragma once

#include "Tavrel/companion/CompanionMemory.h"
#include "Tavrel/library/Library.h"
#include "Tavrel/computer/RememberedPermission.h"
#include "Tavrel/schedule/ScheduledResult.h"
#include "Tavrel/schedule/ScheduledTask.h"
#include "Tavrel/usage/UsageEvent.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// What the files of tests/fixtures/pre-rename hold: the writer program puts
// it there through the stores, the test reads it back through the same
// stores. Every identifier and date is fixed, so the objects read back
// compare equal to these.
namespace PreRenameContent {

// The library: conversations in file order (one in a project, with
// documents and an agent; one waiting for an action's approval; one in the
// trash), a project, agents.
Library library();
// The titles of the conversations that are not in the trash, newest first.
QStringList activeTitles();
QString trashedTitle();

// Preferences written as they are, by key (the companion's, the local
// model's, the action switch and work folder, the language and answer
// settings).
QJsonObject plainPreferences();
// The permission mode and the sync folder, written by their owners.
QString permissionMode(); // a raw value of the permission mode
QString syncFolderChoice();
// The sync switches, written by the engine.
bool syncIncludePreferences();
bool syncIncludeUsage();

// The schedule: a one-time task on the local model, a daily task on a
// hosted engine with Codex settings, a weekly agent task that already ran,
// an hourly task switched off; and one result.
QList<ScheduledTask> tasks();
ScheduledResult result();

// The action tools' stores: a remembered approval kept in the file, and the
// journal's entries (action, provider, target, status, authorization).
RememberedPermission permission();
struct Action {
    QString action;
    QString provider;
    QString target;
    QString status;
    QString authorization;
};
QList<Action> actions();

CompanionMemory companionMemory();
QList<UsageEvent> usageEvents();

} // namespace PreRenameContent
