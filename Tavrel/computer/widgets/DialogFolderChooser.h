#pragma once

#include "Tavrel/computer/FolderChooser.h"

// Qt's own folder dialog, application-modal over the active window, in the
// interface language: folders only, the request's title and its
// explanation as a line above the view.
class DialogFolderChooser : public FolderChooser {
public:
    std::optional<QString> chooseFolder(const Request &request) override;

    // The one the pages use when nothing else is installed.
    static DialogFolderChooser &shared();
};
