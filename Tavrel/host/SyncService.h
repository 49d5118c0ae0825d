#pragma once

class AssistantStore;

// The synchronisation engine as the main window attaches it. This base does
// nothing: the sync engine replaces it in AppServices.
class SyncService {
public:
    virtual ~SyncService() = default;
    // Does nothing when a store is already attached.
    virtual void attach(AssistantStore *store) { (void)store; }
};
