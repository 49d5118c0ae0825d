#pragma once

class AssistantStore;

// The self-update checker. This base does nothing: the updater replaces it
// in AppServices.
class UpdatesService {
public:
    virtual ~UpdatesService() = default;
    // Starts the hourly check task; a second call does nothing.
    virtual void start() {}
    // Cancels a running check or download and the hourly task.
    virtual void stop() {}
    // Shows the updates page and, with `checkNow`, checks at once.
    virtual void show(AssistantStore *store, bool checkNow)
    {
        (void)store;
        (void)checkNow;
    }
};
