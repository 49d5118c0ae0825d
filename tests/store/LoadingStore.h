#pragma once

#include "tests/store/StoreFixture.h"
#include "tests/support/HeldLibraryDecode.h"

#include <memory>

// A store built while the launch's decode of `world`'s library is held by
// `held`: it starts loading, and takes the library in once `held` opens.
inline std::unique_ptr<AssistantStore> makeLoadingStore(StoreFixture &world, HeldLibraryDecode &held)
{
    held.start(world.libraryPath());
    AssistantStore::Environment environment = world.environment();
    environment.libraryWhenLoaded = true;
    return std::make_unique<AssistantStore>(environment);
}
