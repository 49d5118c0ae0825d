#pragma once

#include "Tavrel/shell/TavrelColorScheme.h"

#include <QImage>
#include <QList>
#include <QRect>
#include <QWidget>

class QPainter;

// The conversation pane's background: the palette's canvas colour under
// two very faint, blurred ellipses, blue towards the top left and purple
// towards the bottom right, a little stronger in dark windows. It never
// takes a click.
namespace PaneCanvas {

// Draws the part `area` of a canvas that fills `whole`. The drawings of the
// last few sizes and schemes are kept, so repainting a strip costs a copy.
// A size not drawn yet is drawn on a worker (it takes tens of milliseconds,
// and a window that opens a conversation asks for two at once): meanwhile a
// kept drawing stretched to the size, or the plain colour, stands in, and
// `repaint`, when given, is repainted whole once the drawing has come.
// Returns whether the canvas itself was drawn.
bool paint(QPainter &painter, const QRect &whole, const QRect &area, TavrelColorScheme scheme,
           QWidget *repaint = nullptr);

// Has the canvas of a size a pane is about to take drawn on the worker, so
// that its first paint at that size finds it and nothing is repainted when
// it comes. Kept like the others: it goes when a later drawing comes and no
// widget shows it.
void drawAhead(QSize whole, qreal ratio, TavrelColorScheme scheme);

// The canvas of a size, drawn on the calling thread.
QImage drawnNow(QSize size, qreal ratio, TavrelColorScheme scheme);

// Whether a drawing is still being made, or a widget that showed a stand-in
// still waits for its repaint to be asked: until then a window may repaint
// whole at any moment.
bool drawing();

// The sizes of the drawings kept, latest first.
QList<QSize> keptSizesForTesting();

// The ellipses' opacities in a scheme: blue, then purple.
std::pair<double, double> opacities(TavrelColorScheme scheme);

} // namespace PaneCanvas

// A widget that shows the canvas behind its children; it handles no event
// itself, so every click goes to the pieces placed on it.
class PaneCanvasWidget : public QWidget {
    Q_OBJECT
public:
    explicit PaneCanvasWidget(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // Kept from the last change: reading it anew at each paint would look
    // at the preferences file for every strip repainted.
    TavrelColorScheme m_scheme;
};
