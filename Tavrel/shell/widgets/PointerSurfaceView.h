#pragma once

#include "Tavrel/shell/PointerTrail.h"

#include <QPointer>
#include <QRegion>
#include <QTimer>
#include <QWidget>

class QMouseEvent;
class QPainterPath;
#include <QWindow>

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
    void attach();
    void capture(const QMouseEvent *event);
    void frame();
    void stop();
    bool windowLive() const;
    // What the trail covers at `time`, with its stroke; empty without one.
    QRegion trailBounds(double time) const;
    static QPainterPath trailPath(const QList<PointerTrail::Sample> &samples);

    bool m_enabled = false;
    bool m_dark = false;
    QPointer<QWindow> m_window;
    QList<QMetaObject::Connection> m_notifications;
    QTimer m_link;
    PointerTrail m_trail;
    // Where the last frame drew: repainted (cleared) by the next one.
    QRegion m_painted;
};

// Lays the trail over `host`, sized with it and following the appearance
// (the "pointerEffect" preference, the desktop's reduced motion, the scheme).
PointerSurfaceView *zefraPointerEffect(QWidget *host);
