#pragma once

#include "Tavrel/host/SyncService.h"

#include <memory>

// The application's sync slot: forwards to FolderSync::shared().
class FolderSyncService : public SyncService {
public:
    static std::unique_ptr<SyncService> make();
    void attach(AssistantStore *store) override;
};
