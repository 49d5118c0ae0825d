#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QRect>
#include <QRegion>
#include <QString>
#include <QWidget>

class QWidget;

// What the desktop companion needs of the window system: the screens, the
// front application's windows, keeping its panels above everything on every
// workspace, the input shape of a panel, and the desktop's motion settings.
// Rectangles are Qt's (y-down, logical pixels). Main thread only.
class DesktopPresence : public QObject {
    Q_OBJECT
public:
    struct Screen {
        QString name;
        QRect frame;
        QRect visibleFrame; // without panels and docks
    };

    using QObject::QObject;

    // Empty when panels can be shown; otherwise the sentence saying why.
    virtual QString unavailableReason() const = 0;
    // The primary screen first.
    virtual QList<Screen> screens() const = 0;
    // Whether a normal window of the front application has a screen's size
    // (both sides within 4 points).
    virtual bool frontApplicationCoversScreen() const = 0;
    // Makes a panel frameless, above others, on every workspace, out of the
    // taskbar and pager; `takesFocus` false keeps the focus where it is.
    virtual void preparePanel(QWidget *panel, bool takesFocus) = 0;
    // The panel receives the pointer only inside `region` (its own
    // coordinates); where no compositor draws translucency the region is
    // the window's shape too.
    virtual void setInputRegion(QWidget *panel, const QRegion &region) = 0;
    // Where no compositor draws translucency, the panel's window is cut to
    // `region` (its own coordinates); its input is left as it is.
    virtual void setShape(QWidget *panel, const QRegion &region) = 0;
    // Moves a shown panel one step of a walk (Qt's coordinates, the window's
    // frame at `topLeft`, as QWidget::move). Qt's geometry of the panel may
    // stay where the walk began, and Qt may not hear of its window, until
    // settlePanel(): settle before hiding, moving or resizing it otherwise.
    virtual void stepPanel(QWidget *panel, QPoint topLeft) { panel->move(topLeft); }
    // Ends the steps with the panel at `topLeft`, Qt's geometry included.
    virtual void settlePanel(QWidget *panel, QPoint topLeft) { panel->move(topLeft); }
    // Whether the panel's pictures go to the window system by
    // showPicture() instead of through Qt's painting (which is then off for
    // the panel).
    virtual bool showsPictures(const QWidget *panel) const
    {
        Q_UNUSED(panel);
        return false;
    }
    // Shows `picture` (premultiplied ARGB) with its top left at `at`, both
    // in the panel's device pixels, in place of what was there. A non-zero
    // `key` names the picture: the same key is always the same picture.
    virtual void showPicture(QWidget *panel, const QImage &picture, QPoint at, quint64 key)
    {
        Q_UNUSED(panel);
        Q_UNUSED(picture);
        Q_UNUSED(at);
        Q_UNUSED(key);
    }
    // Shows the picture given before with `key` at `at` again; false when
    // it was not kept (it must then be given again).
    virtual bool showKnownPicture(QWidget *panel, quint64 key, QPoint at)
    {
        Q_UNUSED(panel);
        Q_UNUSED(key);
        Q_UNUSED(at);
        return false;
    }
    // While held, what the calls above send to the window system waits and
    // goes out together when the hold ends (holds nest).
    virtual void holdRequests(bool hold) { Q_UNUSED(hold); }
    // False while the panel is not on the current workspace.
    virtual bool onCurrentWorkspace(const QWidget *panel) const = 0;
    virtual bool reduceMotion() const = 0;
    virtual bool lowPower() const = 0;

    // The window that holds the keyboard focus and its process (0 when
    // unknown), and a request to the window manager to focus a window.
    struct ActiveWindow {
        quint64 window = 0;
        qint64 pid = 0;
    };
    virtual ActiveWindow activeWindow() const { return {}; }
    virtual void activateWindow(quint64 window) { Q_UNUSED(window); }

Q_SIGNALS:
    void workspaceChanged();
    void activeWindowChanged();
    void screensChanged();
    void motionSettingsChanged();
    // What frontApplicationCoversScreen() or onCurrentWorkspace() answers
    // may have changed: nothing needs to ask them again before this comes.
    void presenceChanged();
};
