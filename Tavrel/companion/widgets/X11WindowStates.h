#pragma once

#include "Tavrel/companion/widgets/X11Display.h"

#include <QList>
#include <QObject>
#include <QPointer>

class QWidget;

// Keeps each panel above everything, on every workspace, out of the taskbar
// and the pager: _NET_WM_STATE ABOVE, STICKY, SKIP_TASKBAR, SKIP_PAGER and
// _NET_WM_DESKTOP 0xFFFFFFFF. A manager may drop them at each unmap, so they
// are set again at every show.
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
