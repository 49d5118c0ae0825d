#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into an ordinary quit of the event loop,
// so the application ends through its normal termination (and saves). The
// handler only writes a byte into a pipe; the loop reads it. Installed once
// per process, after the application object exists.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    static void install();
    static bool installed();
    // The last signal received, 0 when none.
    static int lastSignal();

Q_SIGNALS:
    void received(int signalNumber);

public:
    static TerminationSignals *instance();

private:
    TerminationSignals();
    ~TerminationSignals() override;
    void readPipe();

    QSocketNotifier *m_notifier = nullptr;
};
