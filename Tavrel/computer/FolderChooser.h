#pragma once

#include <QString>

#include <optional>

// Asks the user for one folder, modally. The desktop's file dialog lives with
// the widgets; tests install a double with preset answers.
class FolderChooser {
public:
    virtual ~FolderChooser() = default;

    // The chosen folder's path; nothing when the user cancels.
    virtual std::optional<QString> chooseFolder() = 0;

    // The chooser in use; none until the interface installs one. Not owned.
    static FolderChooser *current();
    static void install(FolderChooser *chooser);
};
