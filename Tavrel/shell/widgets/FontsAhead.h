#pragma once

#include <QFont>
#include <QList>

class QWidget;

// A font's first use in a thread costs about a millisecond (fontconfig
// works out how to render it) and each of its glyphs is drawn once: a window whose
// page brings many new fonts pays that as it opens. Loaded ahead instead,
// on the interface thread while it idles, since Qt keeps fonts and glyphs
// per thread.
namespace FontsAhead {

// Loads `fonts`, a few turns of the event loop each, from `delayMs` on:
// their metrics, and a sample of text measured and drawn as `window` draws
// it (its backing store's format and pixel ratio), so that their glyphs are
// ready. Stops with the window.
void load(QWidget *window, const QList<QFont> &fonts, int delayMs);

} // namespace FontsAhead
