#pragma once

#include "Tavrel/computer/FolderChooser.h"

// The desktop's folder dialog, application-modal over the active window:
// folders only, every other option at its default.
class DialogFolderChooser : public FolderChooser {
public:
    std::optional<QString> chooseFolder() override;

    // The one the pages use when nothing else is installed.
    static DialogFolderChooser &shared();
};
