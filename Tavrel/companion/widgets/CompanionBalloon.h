#pragma once

#include "Tavrel/companion/CompanionTailEdge.h"

#include <QColor>
#include <QRegion>
#include <QWidget>

// The companion's speech balloon: its content padded on a rounded, outlined
// card with a shadow and a tail on one edge, in the colours of the
// application's appearance (the "appearance" choice, else the desktop's),
// which it follows as they change. The widget's own margin holds the
// shadow and the tail; the rest is transparent.
class CompanionBalloon : public QWidget {
    Q_OBJECT
public:
    struct Colours {
        QColor fill;
        QColor outline;
        QColor shadow;
    };
    static Colours colours(bool dark);

    static constexpr int margin = 12;
    static constexpr int padding = 16;
    static constexpr double radius = 22;

    explicit CompanionBalloon(QWidget *parent = nullptr);

    // Takes `content` into the card.
    void setContent(QWidget *content);
    void setTail(CompanionTailEdge edge, double anchor);
    CompanionTailEdge edge() const { return m_edge; }
    double anchor() const { return m_anchor; }
    bool dark() const;
    // The card, in the widget's coordinates.
    QRectF card() const;
    // Where the balloon is drawn, card and tail, without the shadow.
    QRegion region() const;
    // The window's shape where no compositor draws translucency: the region
    // less its one-pixel soft rim, which would show black there.
    QRegion shape() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void followAppearance();

    CompanionTailEdge m_edge = CompanionTailEdge::bottom;
    double m_anchor = 0.5;
};
