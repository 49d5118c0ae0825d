#pragma once

#include "Tavrel/library/Conversation.h"

class AssistantStore;
class QMenu;
class QWidget;

// The context menu of a conversation row in the sidebar. Outside the
// trash: "Déplacer" into a project or out of every project, "Archiver" or
// "Désarchiver", then "Supprimer" (to the trash); in the trash only
// "Restaurer". Each entry acts on the conversation as the row showed it.
namespace ConversationMenu {

QMenu *build(AssistantStore &store, const Conversation &conversation, QWidget *parent);

} // namespace ConversationMenu
