#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The open and save panels of the desktop. Store operations ask through
// this interface; the application installs the dialog implementation
// (QtFilePanels, in the widgets layer) and tests install preset answers.
// Until one is installed every panel counts as cancelled. Main thread only.
class FilePanels {
public:
    struct OpenRequest {
        QString message;         // shown in the panel; may be empty
        QString title;           // the panel's short title; empty: the toolkit's
        QStringList nameFilters; // e.g. "Texte (*.txt *.md)"; empty: any file
        bool multiple = false;
    };

    struct SaveRequest {
        QString proposedName;
        QString message;         // shown in the panel; may be empty
        QStringList nameFilters; // e.g. "JSON (*.json)"; empty: any file
        QString title;           // the panel's short title; empty: the toolkit's
    };

    virtual ~FilePanels() = default;
    // Modal. Nothing when the user cancels; otherwise the chosen local paths.
    virtual std::optional<QStringList> chooseFiles(const OpenRequest &request) = 0;
    // Modal. Nothing when the user cancels; otherwise the chosen local path.
    virtual std::optional<QString> chooseSaveLocation(const QString &proposedName) = 0;
    // The same with a message and the kinds of file offered.
    virtual std::optional<QString> chooseSave(const SaveRequest &request)
    {
        return chooseSaveLocation(request.proposedName);
    }

    static FilePanels &shared();
    // The caller keeps ownership; nullptr goes back to the cancelling panels.
    static void setShared(FilePanels *panels);
};
