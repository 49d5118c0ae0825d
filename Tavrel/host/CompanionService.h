#pragma once

#include <QCoroTask>

class AssistantStore;

// The desktop companion as the application drives it. This base does
// nothing: the companion's own implementation replaces it in AppServices.
class CompanionService {
public:
    virtual ~CompanionService() = default;
    // Keeps the store (weakly); a later call only replaces it.
    virtual void attach(AssistantStore *store) { (void)store; }
    // Hides the companion and drops everything attach() set up.
    virtual void stop() {}
    // Stops the companion and waits for its running work to end before the
    // reset erases any file; erases nothing itself.
    virtual QCoro::Task<void> prepareForReset() { co_return; }
};
