#pragma once

#include "Tavrel/library/StoreTask.h"
#include "Tavrel/store/AssistantStore.h"

#include <QCoroTask>

#include <memory>

// A stand-in for a long answer: it runs until it is cancelled, as a long
// generation would, and then cleans up through the store the way the answer
// pipeline does.
namespace RunningAnswer {

// Finishes once `token` is cancelled, by throwing CancellationError.
QCoro::Task<void> untilCancelled(Cancellation::Token token);

// Begins an answer in conversation `id` of `store` and attaches it; sets
// `*sawCancel` when the answer is cancelled.
std::shared_ptr<StoreTask> startAnswer(AssistantStore &store, const QUuid &id, bool computerRun, bool *sawCancel);

} // namespace RunningAnswer
