#pragma once

#include <QCoroTask>
#include <QString>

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
    // A later launch handed over the quick-access link, with the activation
    // token of that launch (empty when it had none).
    virtual void showFromLink(const QString &activationToken) { (void)activationToken; }
    // Removes the desktop shortcut Tavrel added for the key, if any, and
    // ends once the desktop's settings no longer hold it (the reset: it
    // would outlive Tavrel's own settings).
    virtual QCoro::Task<void> removeDesktopShortcut() { co_return; }

    // Called when the panel hands its conversation over to the main window.
    std::function<void()> openMain;
};
