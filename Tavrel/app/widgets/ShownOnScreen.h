#pragma once

#include <functional>

class QWidget;

// Runs `work` once `window` has been drawn on screen (its first exposure),
// from the event loop; from the event loop too if it already is. A window
// that is never exposed (started minimised) runs it after a short while
// anyway. Work that does not draw the first window waits for it this way.
void afterShownOnScreen(QWidget *window, std::function<void()> work);
