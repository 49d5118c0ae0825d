/*
 * Connects the store's two window-request signals to the views that open those windows.
 */
#include "Tavrel/conversations/widgets/ConversationWindows.h"

#include "Tavrel/conversations/widgets/ProjectPromptView.h"
#include "Tavrel/conversations/widgets/TavrelDocumentView.h"
#include "Tavrel/store/AssistantStore.h"

#include <QPointer>

namespace ConversationWindows {

void install(AssistantStore *store)
{
    // A property on the store itself marks it as connected, so a second call cannot connect the
    // signals twice and open windows twice.
    if (!store || store->property("tavrelConversationWindows").toBool())
        return;
    store->setProperty("tavrelConversationWindows", true);
    QObject::connect(store, &AssistantStore::documentWindowRequested, store,
                     [](const TavrelDocument &document) { TavrelDocumentView::show(document); });
    // Guarded because openForSearch() hands the pointer on.
    QPointer<AssistantStore> target(store);
    QObject::connect(store, &AssistantStore::projectInstructionsWindowRequested, store,
                     [target](const QUuid &projectID) { ProjectPromptView::openForSearch(target, projectID); });
}

} // namespace ConversationWindows
