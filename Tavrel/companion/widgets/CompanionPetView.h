#pragma once

#include "Tavrel/companion/CompanionSpriteAtlas.h"

#include <QHash>
#include <QImage>
#include <QPointer>
#include <QRegion>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <map>
#include <optional>
#include <tuple>

class DesktopPresence;
class QPainter;
class TavrelCompanion;

// Draws the companion's current sprite frame, cross-fading between frames,
// answers whether a point lies on an opaque pixel of the character, and
// turns the pointer into the controller's actions: a click opens the
// dialogue, a press-and-move drags the pet, a right-click shows its menu.
// It is an accessible button whose press opens the dialogue.
class CompanionPetView : public QWidget {
    Q_OBJECT
public:
    static constexpr int fadeMilliseconds = 70;
    // Pictures drawn over a fade: the character's frames differ little, so
    // one blend half-way softens the change as well as one per display
    // frame would; each picture is a wake-up and a trip to the server.
    static constexpr int fadeSteps = 2;

    explicit CompanionPetView(QWidget *parent = nullptr);

    void setCompanion(TavrelCompanion *companion);
    TavrelCompanion *companion() const;

    // Shows a frame, fading from the previous one when `blend` is set; the
    // fade counts as begun `begunMs` ago (a change planned earlier).
    void show(const CompanionSpriteAtlas::Frame &frame, bool blend, int begunMs = 0);
    const std::optional<CompanionSpriteAtlas::Frame> &sprite() const { return m_sprite; }
    // Where the frame is drawn, in the widget's own y-down coordinates.
    QRectF pictureRect() const;
    // The device pixel ratio the picture is drawn for: its window's, or 2
    // while the view is in no panel.
    qreal pictureScale() const;
    bool fading() const { return m_previous.has_value(); }
    // Off, the fade steps only when stepFade() is called, by what animates
    // the view's other changes on a timer of its own (one wake-up for both).
    void setOwnFadeClock(bool own);
    // Milliseconds until the fade's next step falls due; none without a fade.
    std::optional<int> nextFadeStep() const;
    // Draws the step the fade has reached, if it has reached a new one.
    void stepFade();
    // How far the fade to the frame shown is drawn, from 0 to 1.
    qreal fadeProgress() const { return m_fadeProgress; }

    // Whether a point of the y-up screen space lies on an opaque pixel of the
    // frame shown; false in no panel or without a frame.
    bool containsOpaque(QPointF screenPoint) const;
    // The same for a point of the widget (y-down).
    bool containsLocal(QPointF widgetPoint) const;

    // The opaque pixels (alpha above 32) of the frame shown (the previous one
    // until a fade draws its first step), in the widget's
    // coordinates: where the pet takes the pointer.
    QRegion opaqueRegion() const;

    // The accessibility press: opens the dialogue.
    void performPress();

Q_SIGNALS:
    // A fade began; without its own clock, whoever steps it plans the steps.
    void fadeStarted();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // The pointer in the y-up screen space.
    QPointF screenPoint(QPointF globalPosition) const;
    double primaryHeight() const;
    QPointF panelOrigin() const;
    bool inPanel() const;

    // `frame` drawn at the window's pixel density, ready to be copied.
    const QImage &picture(const CompanionSpriteAtlas::Frame &frame) const;
    // Forgets what was derived for another size or density.
    void keepCachesFor(QSize size, qreal scale) const;
    // Where a frame is drawn, in whole pixels of the widget.
    QRect drawnRect(const CompanionSpriteAtlas::Frame &frame) const;
    // What a change of picture repaints: both frames' rectangles.
    QRect changedRect() const;
    void advanceFade();
    // Shows what changed in `changed` (the widget's coordinates): by Qt's
    // painting, or drawn here and handed to the desktop layer.
    // A non-zero `key` names the picture (the same key, the same pixels).
    void present(const QRect &changed, quint64 key = 0);
    // The desktop layer that takes the pictures of the companion's pet panel
    // from this view, rather than Qt's painting of it; null otherwise.
    DesktopPresence *pictureDesktop() const;
    // The key of the fade's `step` between the two frames shown.
    quint64 blendKey(int step) const;
    void drawPicture(QPainter &painter) const;

    QPointer<TavrelCompanion> m_companion;
    // Per frame (its image's cache key), for the size and density below:
    // a clip's frames come round again and again, and each is derived once.
    mutable QHash<qint64, QRegion> m_regions;
    mutable QHash<qint64, QImage> m_pictures;
    mutable QSize m_cachedSize;
    mutable qreal m_cachedScale = 0;
    std::optional<CompanionSpriteAtlas::Frame> m_sprite;
    std::optional<CompanionSpriteAtlas::Frame> m_previous;
    mutable std::map<std::tuple<qint64, qint64, int>, quint64> m_blendKeys;
    mutable quint64 m_lastBlendKey = 0;
    bool m_direct = false;
    QTimer *m_fadeTimer = new QTimer(this);
    bool m_ownFadeClock = true;
    QElapsedTimer m_fadeClock;
    int m_fadeBegunMs = 0;
    qint64 fadeElapsed() const { return m_fadeClock.elapsed() + m_fadeBegunMs; }
    qreal m_fadeProgress = 1;
    QPointF m_start;
    QPointF m_origin;
    bool m_pressed = false;
    bool m_dragging = false;
};
