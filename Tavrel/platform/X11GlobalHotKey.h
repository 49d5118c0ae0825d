#pragma once

#include "Tavrel/platform/GlobalHotKey.h"

#include <QAbstractNativeEventFilter>

#include <memory>
#include <optional>

// The hot key as a passive grab on the X11 root window, on Qt's own
// connection, with the Caps Lock and Num Lock variants; a native event
// filter turns the press into `activated`, and lets every other event pass.
// Anywhere else than an X11 session a grab is "unavailable"; a combination
// another client holds (BadAccess) is "taken"; any other refusal is
// "unavailable". A failed grab leaves none of its variants behind.
class X11GlobalHotKey : public GlobalHotKey {
    Q_OBJECT
public:
    explicit X11GlobalHotKey(QObject *parent = nullptr);
    ~X11GlobalHotKey() override;

    Outcome grab(const QKeySequence &key) override;
    void release() override;
    bool isGrabbed() const override { return m_keycode != 0; }

    // Whether the filter is installed (once, whatever the number of grabs).
    bool filtering() const { return bool(m_filter); }
    // Grabs on this window instead of the root (tests: a window that no
    // longer exists makes the server refuse with another error than
    // BadAccess).
    void setGrabWindowForTesting(std::optional<quint32> window) { m_grabWindow = window; }

private:
    class Filter;
    friend class Filter;
    void pressed(quint8 keycode, quint16 state, quint32 time);

    std::unique_ptr<Filter> m_filter;
    quint8 m_keycode = 0;
    quint16 m_modifiers = 0;
    std::optional<quint32> m_grabWindow;
    quint32 m_window = 0;
};
