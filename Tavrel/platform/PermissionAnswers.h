#pragma once

#include <QObject>

// Where the permission reads that answer at once with their last answer
// (the session's accessibility switch, the accessibility tree's check) say
// that an answer read since in the background differs from it: the rows on
// screen then show it without waiting for their next refresh.
class PermissionAnswers : public QObject {
    Q_OBJECT
public:
    // Lives on the interface thread; announcing from another thread
    // reaches its receivers there.
    static PermissionAnswers &shared();

    void announce();

Q_SIGNALS:
    void changed();

private:
    PermissionAnswers() = default;
};
