#pragma once

#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>

class AssistantStore;

// The store operations the main window calls, in one place, so the window's
// controls stay one call each.
namespace StoreCommands {

// History views and project filter.
void openProject(AssistantStore &store, std::optional<QUuid> project);
void openHistory(AssistantStore &store, const QString &mode);
// Archive or unarchive: sets the state named, never toggles, so a menu
// built before the state changed cannot do the opposite of its label.
void setArchived(AssistantStore &store, const QUuid &id, bool archived);
void trashConversation(AssistantStore &store, const QUuid &id);
void restoreConversation(AssistantStore &store, const QUuid &id);
void moveConversation(AssistantStore &store, const QUuid &id, std::optional<QUuid> project);
QSet<QUuid> trashedConversationIDs(const AssistantStore &store);
// Deletes those of `ids` still in the trash; throws when the library cannot
// be written, with nothing changed.
int emptyTrash(AssistantStore &store, const QSet<QUuid> &ids);

// The schedule loop, scheduled results and the Codex quota.
void startSchedules(AssistantStore &store);
void importScheduledResults(AssistantStore &store);
void refreshQuota(AssistantStore &store);
// Sends the selected conversation's scheduled question with computer actions
// allowed.
void resumeScheduledActions(AssistantStore &store);

// Engine and agent choice for the selected conversation.
void chooseEngine(AssistantStore &store, const QString &engine);
void chooseAutomaticEngine(AssistantStore &store);
// Picks an agent: the selected conversation leaves Auto mode (and is saved),
// then the agent and its engine become the composer's.
void pickAgent(AssistantStore &store, const QUuid &agent, const QString &engine);

// Exports and the text-file import; each shows its own file dialog.
void exportConversation(AssistantStore &store);
// The project export belongs to the import and export windows; until they
// provide it, this does nothing.
void exportProject(AssistantStore &store, bool wholeLibrary);
void importFile(AssistantStore &store);

// Opens a conversation the user clicked in a notification: the scheduled
// results are imported first; a conversation that no longer exists changes
// nothing (false); otherwise the history view that holds it is shown with no
// project filter and no search, and it is selected.
bool openNotifiedConversation(AssistantStore &store, const QUuid &id);

} // namespace StoreCommands
