#pragma once

#include <QString>

// Where the application keeps its files on this desktop. Everything is
// resolved from the XDG variables on each call, so tests can point them at a
// temporary folder before touching any store.
namespace DataPaths {

// $XDG_DATA_HOME, or ~/.local/share: the folder that holds "Zefra" and the
// earlier library folders beside it.
QString applicationSupport();
// The data folder "Zefra" inside applicationSupport().
QString dataFolder();
// $XDG_CONFIG_HOME/Zefra: the preferences and the scheduler's unit live beside it.
QString configFolder();
// $XDG_CONFIG_HOME itself.
QString configHome();
// $XDG_CACHE_HOME/Zefra.
QString cacheFolder();
// $XDG_RUNTIME_DIR, or a private folder in /tmp when the session gives none.
QString runtimeFolder();
// The user's home folder.
QString home();

} // namespace DataPaths
