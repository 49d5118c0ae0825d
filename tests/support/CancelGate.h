#pragma once

#include <QObject>

// Opens once a token is cancelled; a long answer waits on it. Compiled once
// here rather than moc'ed again by every test that includes a fixture using it.
class CancelGate : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void opened();
};
