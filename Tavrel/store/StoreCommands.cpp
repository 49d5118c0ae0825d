/*
 * Free functions that carry a caller's request to the AssistantStore passed in, keeping no state
 * of their own. Most forward directly to one store method. setArchived and
 * openNotifiedConversation first look the conversation up by id, so an unknown id changes no
 * selection or flag, while pickAgent and openNotifiedConversation make several store calls in
 * sequence.
 */
#include "Tavrel/store/StoreCommands.h"

#include "Tavrel/store/AssistantStore.h"

namespace {

// Scans linearly and returns a pointer into the store's list, or null when no id matches. Use it
// before any call that may change that list.
const Conversation *find(const AssistantStore &store, const QUuid &id)
{
    for (const Conversation &conversation : store.conversations()) {
        if (conversation.id == id)
            return &conversation;
    }
    return nullptr;
}

} // namespace

namespace StoreCommands {

void openProject(AssistantStore &store, std::optional<QUuid> project)
{
    store.openProject(project);
}

void openHistory(AssistantStore &store, const QString &mode)
{
    store.openHistory(mode);
}

void setArchived(AssistantStore &store, const QUuid &id, bool archived)
{
    // The store's operation reverses the flag: call it only when it would
    // reach the state asked for.
    const Conversation *conversation = find(store, id);
    // An unknown id is ignored. Archiving an already archived conversation also stops here,
    // because the call would unarchive it.
    if (conversation && conversation->isArchived() != archived)
        store.archiveConversation(id);
}

void trashConversation(AssistantStore &store, const QUuid &id)
{
    store.trashConversation(id);
}

void restoreConversation(AssistantStore &store, const QUuid &id)
{
    store.restoreConversation(id);
}

void moveConversation(AssistantStore &store, const QUuid &id, std::optional<QUuid> project)
{
    store.moveConversation(id, project);
}

QSet<QUuid> trashedConversationIDs(const AssistantStore &store)
{
    return store.trashedConversationIDs();
}

int emptyTrash(AssistantStore &store, const QSet<QUuid> &ids)
{
    return store.emptyTrash(ids);
}

void startSchedules(AssistantStore &store)
{
    store.startSchedules();
}

void importScheduledResults(AssistantStore &store)
{
    store.importScheduledResults();
}

void refreshQuota(AssistantStore &store)
{
    store.refreshQuota();
}

void resumeScheduledActions(AssistantStore &store)
{
    store.resumeScheduledActions();
}

void chooseEngine(AssistantStore &store, const QString &engine)
{
    store.chooseEngine(engine);
}

void chooseAutomaticEngine(AssistantStore &store)
{
    store.chooseAutomaticEngine();
}

void pickAgent(AssistantStore &store, const QUuid &agent, const QString &engine)
{
    // Guards the dereference of selectedID() below; without a selected conversation, only the
    // agent and engine are set.
    if (store.index()) {
        store.updateConversation(*store.selectedID(), [](Conversation &c) { c.automaticEngine = false; });
        store.save();
    }
    store.setSelectedAgentID(agent);
    store.setEngine(engine);
}

void exportConversation(AssistantStore &store)
{
    store.exportConversation();
}

void exportProject(AssistantStore &store, bool wholeLibrary)
{
    store.exportProject(wholeLibrary);
}

void importFile(AssistantStore &store)
{
    store.importFile();
}

bool openNotifiedConversation(AssistantStore &store, const QUuid &id)
{
    // Must precede the lookup: the import may add the conversation sought, or change the list the
    // pointer refers to.
    importScheduledResults(store);
    const Conversation *conversation = find(store, id);
    if (!conversation)
        return false;
    // Trash is tested first, so a conversation both archived and trashed gives "trash". The mode
    // is worked out before the setters run, so the pointer is not needed after them.
    const QString mode = conversation->isTrashed()    ? QStringLiteral("trash")
                         : conversation->isArchived() ? QStringLiteral("archive")
                                                      : QStringLiteral("active");
    store.setSearch(QString());
    store.setHistoryMode(mode);
    store.setProjectFilter(std::nullopt);
    store.select(id);
    return true;
}

} // namespace StoreCommands
