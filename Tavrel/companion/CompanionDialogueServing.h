#pragma once

#include "Tavrel/companion/CompanionDialogueRequest.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QList>

#include <functional>

// What answers the companion's dialogue. Main thread only.
class CompanionDialogueServing {
public:
    // Receives the whole answer so far, on the main thread.
    using PartialHandler = std::function<void(const QString &text)>;

    virtual ~CompanionDialogueServing() = default;

    // The engines offered for the dialogue, "localModel" first.
    virtual QList<AIEngine> providers() const = 0;
    // Whether an engine identifier can be used now.
    virtual bool available(const QString &engine) const = 0;
    // Hands the answer out through `onPartial` only. Ends with
    // CancellationError when `token` is cancelled, before the next partial.
    virtual QCoro::Task<void> generate(CompanionDialogueRequest request, PartialHandler onPartial,
                                       Cancellation::Token token = {}) = 0;
};
