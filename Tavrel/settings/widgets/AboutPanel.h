#pragma once

class QWidget;
class ZefraAboutView;

// The about window of "À propos de Tavrel": one plain top-level window,
// created on first use and kept (closing only hides it), given a new page on
// every show(), retitled at every change of the interface language, which
// also gives the shown window a new page. Main thread only.
namespace AboutPanel {

void show();
// The window, or nullptr before the first show().
QWidget *window();
// The page it shows now.
ZefraAboutView *page();
// Destroys the window (tests; the application keeps it to the end).
void destroyForTesting();

} // namespace AboutPanel
