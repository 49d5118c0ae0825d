#pragma once

#include "Tavrel/companion/widgets/X11Display.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPoint>

class QWidget;
class X11EventMasks;

// The steps of a walking panel, sent as bare moves of its window. Qt's move
// also rewrites the window's size hints, which the window manager answers
// with two property changes and by cutting its frame anew (an exposure):
// thirty times a second while the pet walks. The manager's notices of the
// steps are not listened to (Qt would ask the server for the frame's
// margins at each); Qt hears of the place once, when the steps settle.
class X11WalkSteps {
public:
    X11WalkSteps(const X11Display &x, X11EventMasks &masks);

    void step(QWidget *panel, QPoint topLeft);
    void settle(QWidget *panel, QPoint topLeft);
    // Whether a notice of the window at `at` answers one of its steps (it
    // is then kept from Qt); the steps up to it are done.
    bool takeStep(quint32 window, QPoint at);

private:
    // Qt hears of its window again; sent before any request of Qt's, whose
    // answers it waits for.
    void listen(quint32 window);

    const X11Display &m_x;
    X11EventMasks &m_masks;
    // Where each panel window was stepped to, oldest first: the manager's
    // notices of these moves are not handed to Qt.
    struct Step {
        QPoint at;
        qint64 when = 0;
    };
    QHash<quint32, QList<Step>> m_steps;
    // The last step of each panel not yet settled.
    QHash<quint32, QPoint> m_stepped;
    QElapsedTimer m_clock;
};
