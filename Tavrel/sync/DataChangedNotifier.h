#pragma once

#include <QObject>

// The process-wide "local data changed" notification. The store posts it
// after a synchronising save and after shared preferences change; the sync
// engine listens and captures the local data for its next pass.
class DataChangedNotifier : public QObject {
    Q_OBJECT
public:
    static DataChangedNotifier &instance();
    // Emits zefraDataChanged() synchronously on the calling thread.
    static void post();

Q_SIGNALS:
    void zefraDataChanged();

private:
    using QObject::QObject;
};
