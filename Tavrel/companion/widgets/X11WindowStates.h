#pragma once

#include "Tavrel/companion/widgets/X11Display.h"

#include <QList>
#include <QObject>
#include <QPointer>

class QWidget;

// Keeps each panel above everything, on every workspace, out of the taskbar
// and the pager: _NET_WM_STATE ABOVE, STICKY, SKIP_TASKBAR, SKIP_PAGER and
// _NET_WM_DESKTOP 0xFFFFFFFF. A manager may drop them at each unmap, so they
// are set again at every show. Each panel is also a utility window
// (_NET_WM_WINDOW_TYPE_UTILITY), out of the window switcher, that belongs to
// no other window: managers show it whichever application is active.
class X11WindowStates : public QObject {
public:
    explicit X11WindowStates(const X11Display &x, QObject *parent = nullptr);

    // Marks the panel's window now and at each of its shows.
    void follow(QWidget *panel);
    // A window was mapped: a panel's is marked again.
    void mapped(quint32 window);
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    const X11Display &m_x;
    QList<QPointer<QWidget>> m_panels;
};
