#pragma once

#include "Tavrel/library/StoreTask.h"
#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QObject>

#include <memory>

// Waiting for a catalogue load without owning it: the waiter leaves as soon
// as its own token is cancelled (its answer was stopped), while the load
// goes on for the other callers.
class CatalogWait : public QObject {
    Q_OBJECT
public:
    // Resumes when `task` has ended (at once when there is none or it has
    // already ended) or when `token` is cancelled. Never throws.
    static QCoro::Task<void> until(std::shared_ptr<StoreTask> task, Cancellation::Token token);

Q_SIGNALS:
    void done();

private:
    CatalogWait() = default;
};
