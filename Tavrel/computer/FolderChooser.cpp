/*
 * Holds one process-wide pointer that install overwrites and current returns as it stands.
 */
#include "Tavrel/computer/FolderChooser.h"

namespace {

FolderChooser *installedChooser = nullptr;

} // namespace

FolderChooser *FolderChooser::current()
{
    return installedChooser;
}

void FolderChooser::install(FolderChooser *chooser)
{
    installedChooser = chooser;
}
