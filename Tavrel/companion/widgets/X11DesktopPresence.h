#pragma once

#include "Tavrel/platform/widgets/DesktopPresence.h"

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>

#include <memory>
#include <optional>

class PowerProfile;
class QScreen;

// The companion's desktop on X11 (Qt's xcb platform, an X11 session or
// XWayland), through Xlib on Qt's own display connection. Its parts, one
// job each: the panels' window states, their SHAPE, the upload of their
// pictures, the walk steps kept from Qt and the full-screen check. Root
// property changes of _NET_CURRENT_DESKTOP and _NET_ACTIVE_WINDOW are
// followed, never polled; so are the front application's windows, the
// panels' workspaces and the power profile.
// On another platform every panel is refused with the X11 sentence.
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
    void holdRequests(bool hold) override;
    bool onCurrentWorkspace(const QWidget *panel) const override;
    bool reduceMotion() const override;
    bool lowPower() const override;
    ActiveWindow activeWindow() const override;
    void activateWindow(quint64 window) override;

private:
    struct X; // the connection and the parts working on it

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;
    // Drops the screens read last, and follows the geometry of `screen`.
    void screensMoved();
    void followScreen(QScreen *screen);
    // `answered`: the full-screen check dropped an answer it had given.
    void forgetFront(bool answered);

    std::unique_ptr<X> m_x;
    PowerProfile *m_power = nullptr;
    // Asked several times at each step of a walk: read again only after
    // Qt says a screen came, went or changed.
    mutable std::optional<QList<Screen>> m_screens;
};
