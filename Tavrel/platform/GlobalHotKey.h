#pragma once

#include <QKeySequence>
#include <QObject>

// A key combination that reaches this application from anywhere on the
// desktop. One combination at a time; grabbing again replaces it. Main
// thread only. `activated` is queued, never emitted from inside the
// windowing system's event dispatch.
class GlobalHotKey : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        grabbed,
        unavailable, // no global keys on this desktop (not X11, offscreen)
        taken,       // another client holds the combination
    };

    using QObject::QObject;

    virtual Outcome grab(const QKeySequence &key) = 0;
    virtual void release() = 0;
    virtual bool isGrabbed() const = 0;

Q_SIGNALS:
    // The combination was pressed; `timestamp` is the windowing system's
    // time of the press (0 when unknown), for activating a window.
    void activated(quint32 timestamp);
};
