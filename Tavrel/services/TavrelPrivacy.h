#pragma once

#include <QObject>

// The privacy lock service. For now it carries the one state other parts
// read: whether the application's content is hidden behind the lock.
class TavrelPrivacy : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    static TavrelPrivacy &shared();

    bool locked() const { return m_locked; }
    void setLocked(bool locked);

Q_SIGNALS:
    void lockedChanged();

private:
    bool m_locked = false;
};
