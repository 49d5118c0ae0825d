#pragma once

class AssistantStore;

// Carries out the window requests of the store's conversation operations:
// the reading window of a document and the instructions window of a project
// found by the global search. The application calls it once per store.
namespace ConversationWindows {

void install(AssistantStore *store);

} // namespace ConversationWindows
