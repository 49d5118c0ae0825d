#pragma once

#include "Tavrel/platform/widgets/DesktopPresence.h"

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QElapsedTimer>

#include <memory>

// The companion's desktop on X11 (Qt's xcb platform, an X11 session or
// XWayland), through Xlib on Qt's own display connection:
// - panels get _NET_WM_STATE ABOVE, STICKY, SKIP_TASKBAR and SKIP_PAGER and
//   _NET_WM_DESKTOP 0xFFFFFFFF;
// - the input region is the SHAPE extension's input shape, and also the
//   bounding shape where no compositing manager owns _NET_WM_CM_S<n>;
// - the front application is the _NET_WM_PID of _NET_ACTIVE_WINDOW, its
//   windows those of _NET_CLIENT_LIST_STACKING with their _NET_FRAME_EXTENTS;
// - a panel's pictures may be drawn into a server pixmap that is its
//   window's background (no round trip per picture, exposures repainted by
//   the server);
// - root property changes of _NET_CURRENT_DESKTOP and _NET_ACTIVE_WINDOW are
//   followed, never polled; so is power-profiles-daemon's "power-saver".
// On another platform every panel is refused with the Wayland sentence.
class X11DesktopPresence : public DesktopPresence, private QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit X11DesktopPresence(QDBusConnection system = QDBusConnection::systemBus(), QObject *parent = nullptr);
    ~X11DesktopPresence() override;

    QString unavailableReason() const override;
    QList<Screen> screens() const override;
    bool frontApplicationCoversScreen() const override;
    void preparePanel(QWidget *panel, bool takesFocus) override;
    void setInputRegion(QWidget *panel, const QRegion &region) override;
    void setShape(QWidget *panel, const QRegion &region) override;
    void stepPanel(QWidget *panel, QPoint topLeft) override;
    void settlePanel(QWidget *panel, QPoint topLeft) override;
    bool showsPictures(const QWidget *panel) const override;
    void showPicture(QWidget *panel, const QImage &picture, QPoint at, quint64 key) override;
    bool showKnownPicture(QWidget *panel, quint64 key, QPoint at) override;
    bool onCurrentWorkspace(const QWidget *panel) const override;
    bool reduceMotion() const override;
    bool lowPower() const override { return m_lowPower; }
    ActiveWindow activeWindow() const override;
    void activateWindow(quint64 window) override;

    struct X; // the Xlib connection and its helpers

private Q_SLOTS:
    void powerPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;
    void followPowerProfile();
    void readPowerProfile();
    bool compositing() const;
    // The depth of a panel's window (asked once) when we may draw its
    // pictures.
    quint8 panelDepth(const QWidget *panel) const;

    std::unique_ptr<X> m_x;
    QDBusConnection m_system;
    bool m_lowPower = false;
    // The last answer of compositing() and when it was asked.
    mutable bool m_compositing = false;
    mutable QElapsedTimer m_compositingChecked;
};
