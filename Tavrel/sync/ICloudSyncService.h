#pragma once

#include "Tavrel/host/SyncService.h"

#include <memory>

// The application's sync slot: forwards to ICloudSync::shared().
class ICloudSyncService : public SyncService {
public:
    static std::unique_ptr<SyncService> make();
    void attach(AssistantStore *store) override;
};
