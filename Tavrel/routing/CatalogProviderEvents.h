#pragma once

#include "Tavrel/engines/ProviderEvents.h"

// The provider events that the model catalogues follow: a disconnected
// provider's live model list is forgotten, so the next connection (perhaps
// with another account) loads its own.
class CatalogProviderEvents : public ProviderEvents {
public:
    void clearModelList(AIEngine provider) override;
};
