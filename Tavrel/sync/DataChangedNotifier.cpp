/*
 * Creates one notifier on first use, never deletes it, and emits through it.
 */
#include "Tavrel/sync/DataChangedNotifier.h"

DataChangedNotifier &DataChangedNotifier::instance()
{
    static DataChangedNotifier *notifier = new DataChangedNotifier;
    return *notifier;
}

void DataChangedNotifier::post()
{
    Q_EMIT instance().zefraDataChanged();
}
