#pragma once

#include "Tavrel/shell/PointerTrail.h"

#include <QImage>
#include <QPointer>
#include <QRegion>
#include <QTimer>
#include <QWidget>

class QMouseEvent;
#include <QWindow>

#include <functional>

// The comet trail behind the pointer: a transparent overlay that never takes
// a click. While enabled and in a window it watches that window's pointer
// movements; it animates only while the trail is visible and its window is
// the active, exposed window of the active application.
class PointerSurfaceView : public QWidget {
    Q_OBJECT
public:
    explicit PointerSurfaceView(QWidget *parent = nullptr);
    ~PointerSurfaceView() override;

    void configure(bool enabled, bool dark);
    bool enabled() const { return m_enabled; }
    bool dark() const { return m_dark; }
    bool attached() const { return m_window != nullptr; }
    bool animating() const { return m_link.isActive(); }
    const PointerTrail &trail() const { return m_trail; }

    // Seconds on the monotonic clock the trail is timed with.
    static double now();
    // Another source of those seconds (a test holding the clock still, or
    // stepping it); empty for the monotonic clock.
    void setClock(std::function<double()> clock) { m_clock = std::move(clock); }

    // Frames a second at most while the trail fades; the screen's refresh
    // rate sets the pace below that.
    static constexpr int frameRate = 120;
    int frameInterval() const { return m_link.interval(); }

    void detach();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // One piece of the drawn curve, a quadratic or the straight end, with
    // the boxes its stroke covers.
    struct Piece {
        QPointF start, control, end;
        bool curve = false;
        QList<QRect> boxes;
    };
    // What a frame shows: drawn as it was when the frame asked for it, so
    // every repaint until the next frame shows the same trail.
    struct Shown {
        QList<PointerTrail::Sample> samples;
        double opacity = 0;
        QList<Piece> pieces;
        QRegion covers;
    };

    void attach();
    void capture(const QMouseEvent *event);
    void frame();
    void stop();
    bool windowLive() const;
    double time() const { return m_clock ? m_clock() : now(); }
    QImage *windowPixels() const;
    void keepPage(const QImage &pixels, const QRegion &region);
    void dropPage();
    // Whether the window shows the overlay itself throughout `region`.
    bool nothingOver(const QRegion &region) const;
    bool paintOver(const QRegion &region, bool overKeptPage);
    // Draws the shown trail into m_trail32 unless it holds it already.
    void drawTrail(qreal ratio);
    static Shown shape(const QList<PointerTrail::Sample> &samples, double opacity);

    bool m_enabled = false;
    bool m_dark = false;
    QPointer<QWindow> m_window;
    QList<QMetaObject::Connection> m_notifications;
    QTimer m_link;
    PointerTrail m_trail;
    std::function<double()> m_clock;
    // The last frame's trail: its region is repainted (cleared) by the next.
    Shown m_shown;
    double m_shownAt = -1;
    // The page beneath the trail as the window last showed it, where kept.
    QImage m_page;
    QRegion m_pageKept;
    // The shown trail over a transparent overlay, within its boxes, drawn
    // once a frame for every pass that shows it.
    QImage m_trail32;
    bool m_trailDrawn = false;
};

// Lays the trail over `host`, sized with it and following the appearance
// (the "pointerEffect" preference, the desktop's reduced motion, the scheme).
PointerSurfaceView *zefraPointerEffect(QWidget *host);
