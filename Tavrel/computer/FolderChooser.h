#pragma once

#include <QString>

#include <optional>

// Asks the user for one folder, modally. The desktop's file dialog lives with
// the widgets; tests install a double with preset answers.
class FolderChooser {
public:
    // What the dialog says and where it opens.
    struct Request {
        QString title;   // short, for the window's title bar
        QString message; // why the folder is asked for, a line inside
        QString start;   // the folder it opens in; the home folder when empty or gone
    };

    virtual ~FolderChooser() = default;

    // The chosen folder's path; nothing when the user cancels.
    virtual std::optional<QString> chooseFolder(const Request &request) = 0;

    // The chooser in use; none until the interface installs one. Not owned.
    static FolderChooser *current();
    static void install(FolderChooser *chooser);
};
