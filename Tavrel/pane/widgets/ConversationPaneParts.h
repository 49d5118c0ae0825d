#pragma once

// Puts the conversation pane's own pieces into the main window's places:
// project bar, history header, message column with its welcome and empty
// states, banners, local-model notice, composer and import menu. Call once,
// before the main window is built.
namespace ConversationPaneParts {

void install();

} // namespace ConversationPaneParts
