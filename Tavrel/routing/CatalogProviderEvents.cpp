/*
 * Passes the call on to the application's shared ProviderModelCatalog.
 */
#include "Tavrel/routing/CatalogProviderEvents.h"

#include "Tavrel/routing/ProviderModelCatalog.h"

void CatalogProviderEvents::clearModelList(AIEngine provider)
{
    ProviderModelCatalog::shared().clear(provider);
}
