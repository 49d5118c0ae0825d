#pragma once

#include "Tavrel/shell/TavrelColorScheme.h"

#include <QRect>
#include <QWidget>

class QPainter;

// The conversation pane's background: the palette's canvas colour under
// two very faint, blurred ellipses, blue towards the top left and purple
// towards the bottom right, a little stronger in dark windows. It never
// takes a click.
namespace PaneCanvas {

// Draws the part `area` of a canvas that fills `whole`. The drawing is
// kept for the last size and scheme, so repainting a strip costs a copy.
void paint(QPainter &painter, const QRect &whole, const QRect &area, TavrelColorScheme scheme);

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
