#pragma once

#include "Tavrel/host/UpdatesService.h"

class TavrelUpdates;

// The application's entry to the update manager: the main window starts it,
// termination and the reset stop it, and the menu command opens the
// settings on the updates page.
class TavrelUpdatesService : public UpdatesService {
public:
    // `updates` defaults to the shared manager.
    explicit TavrelUpdatesService(TavrelUpdates *updates = nullptr);

    void start() override;
    void stop() override;
    void show(AssistantStore *store, bool checkNow) override;

private:
    TavrelUpdates *m_updates;
};
