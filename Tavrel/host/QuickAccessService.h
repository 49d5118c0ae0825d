#pragma once

#include <functional>

class AssistantStore;

// The global quick-access panel. This base does nothing: the panel's own
// implementation replaces it in AppServices.
class QuickAccessService {
public:
    virtual ~QuickAccessService() = default;
    // Keeps the store (weakly) and registers the hot key when quick access is on.
    virtual void attach(AssistantStore *store) { (void)store; }
    // Unregisters the hot key and closes the panel.
    virtual void stop() {}
    // Brings the panel forward.
    virtual void show() {}

    // Called when the panel hands its conversation over to the main window.
    std::function<void()> openMain;
};
