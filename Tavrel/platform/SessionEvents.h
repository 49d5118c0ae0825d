#pragma once

#include <QObject>

// What the desktop session says about its own state: the computer going to
// sleep and waking, the screen being locked and unlocked, and this login
// losing or regaining the seat when another user takes over. Each state is
// reported on its own so that a caller can hold off until all have passed
// (a wake while still locked is not a return). Signals arrive on the main
// thread and only for changes.
class SessionEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool sleeping() const { return m_sleeping; }
    bool locked() const { return m_locked; }
    // False while another user's session holds the seat.
    bool active() const { return m_active; }

Q_SIGNALS:
    void sleepingChanged(bool sleeping);
    void lockedChanged(bool locked);
    void activeChanged(bool active);

protected:
    void setSleeping(bool sleeping);
    void setLocked(bool locked);
    void setActive(bool active);

private:
    bool m_sleeping = false;
    bool m_locked = false;
    bool m_active = true;
};
