/*
 * Builds the menu from a snapshot of one conversation. Each action carries only copied ids and a
 * guarded store pointer, and leaves the change itself to a store operation when it is triggered.
 */
#include "Tavrel/pane/widgets/ConversationMenu.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/routing/widgets/ComposerModelMenus.h"

#include <QMenu>
#include <QPointer>

namespace ConversationMenu {

QMenu *build(AssistantStore &store, const Conversation &conversation, QWidget *parent)
{
    auto *menu = new QMenu(parent);
    // Turns null if the store is destroyed while the menu still exists; the actions then do
    // nothing.
    QPointer<AssistantStore> target(&store);
    // Copied, as the conversation reference may no longer be valid when an action runs.
    const QUuid id = conversation.id;
    if (conversation.trashedAt) {
        menu->addAction(L("Restaurer"), menu, [target, id] {
            if (target)
                target->restoreConversation(id);
        });
        return menu;
    }
    QMenu *move = menu->addMenu(L("Déplacer"));
    move->addAction(L("Sans projet"), menu, [target, id] {
        if (target)
            target->moveConversation(id, std::nullopt);
    });
    for (const Project &project : store.projects()) {
        const QUuid projectID = project.id;
        move->addAction(ComposerModelMenus::menuText(project.name), menu, [target, id, projectID] {
            if (target)
                target->moveConversation(id, projectID);
        });
    }
    // An unset flag counts as not archived.
    const bool archived = conversation.archived.value_or(false);
    // The label was read when the row was built; the store's operation
    // toggles, so a stale menu is checked again before acting.
    menu->addAction(archived ? L("Désarchiver") : L("Archiver"), menu, [target, id, archived] {
        if (!target)
            return;
        // Looks the conversation up afresh. If the menu offered to archive it and it has been
        // archived since, the toggle would bring it back, so nothing is called; an id no longer in
        // the list does nothing either.
        for (const Conversation &current : target->conversations()) {
            if (current.id == id) {
                if (current.archived.value_or(false) == archived)
                    target->archiveConversation(id);
                return;
            }
        }
    });
    menu->addSeparator();
    menu->addAction(L("Supprimer"), menu, [target, id] {
        if (target)
            target->trashConversation(id);
    });
    return menu;
}

} // namespace ConversationMenu
