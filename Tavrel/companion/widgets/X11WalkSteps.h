#pragma once

#include "Tavrel/companion/widgets/X11Display.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPoint>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class QWidget;
class X11EventMasks;

// The steps of a walking panel, sent as bare moves of its window. Qt's move
// also rewrites the window's size hints, which the window manager answers
// with two property changes and by cutting its frame anew (an exposure):
// thirty times a second while the pet walks. The manager's notices of the
// steps are not listened to (Qt would ask the server for the frame's
// margins at each); Qt hears of the place once, when the steps settle.
// A whole walk can be stepped by a thread of its own: each step is then one
// request from a sleeping thread, and the interface thread's event loop is
// not woken thirty times a second for it.
class X11WalkSteps {
public:
    X11WalkSteps(const X11Display &x, X11EventMasks &masks);
    ~X11WalkSteps();
    X11WalkSteps(const X11WalkSteps &) = delete;
    X11WalkSteps &operator=(const X11WalkSteps &) = delete;

    void step(QWidget *panel, QPoint topLeft);
    void settle(QWidget *panel, QPoint topLeft);
    // Whether a notice of the window at `at` answers one of its steps (it
    // is then kept from Qt); the steps up to it are done.
    bool takeStep(quint32 window, QPoint at);

    // Steps `panel` along `path` (seconds of CLOCK_MONOTONIC to its top
    // left) from `began` to `end` on the walking thread; false when its
    // window cannot be stepped so (step() then falls back to Qt's moves).
    bool walk(QWidget *panel, std::function<QPoint(double)> path, double began, double end, double step);
    // Stops the walking thread; the last step it sent, if any.
    std::optional<QPoint> halt();
    std::optional<QPoint> walkedTo() const;

private:
    struct Walk {
        std::function<QPoint(double)> path;
        quint32 window = 0;
        // From the frame's top left to the window's.
        QPoint offset;
        QPoint from;
        double began = 0;
        double end = 0;
        double step = 0;
    };
    // Qt hears of its window again; sent before any request of Qt's, whose
    // answers it waits for.
    void listen(quint32 window);
    // Sends the window to `window` (the server's coordinates). Under m_mutex.
    void send(quint32 window, QPoint at);
    void run(const Walk &walk);

    const X11Display &m_x;
    X11EventMasks &m_masks;
    // Where each panel window was stepped to, oldest first: the manager's
    // notices of these moves are not handed to Qt.
    struct Step {
        QPoint at;
        qint64 when = 0;
    };
    // Guards the steps below, shared with the walking thread.
    mutable std::mutex m_mutex;
    QHash<quint32, QList<Step>> m_steps;
    // The last step of each panel not yet settled.
    QHash<quint32, QPoint> m_stepped;
    QElapsedTimer m_clock;
    std::thread m_walker;
    std::condition_variable m_wake;
    bool m_halting = false;
    std::optional<QPoint> m_walkedTo;
};
