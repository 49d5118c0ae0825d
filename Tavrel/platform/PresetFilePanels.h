#pragma once

#include "Tavrel/platform/FilePanels.h"

#include <QList>

// Test double: answers every panel with the preset choice and records what
// was asked. Installs itself for its lifetime.
class PresetFilePanels : public FilePanels {
public:
    PresetFilePanels() { FilePanels::setShared(this); }
    ~PresetFilePanels() override { FilePanels::setShared(nullptr); }

    std::optional<QStringList> files;    // nothing: the open panel is cancelled
    std::optional<QString> saveLocation; // nothing: the save panel is cancelled
    QList<OpenRequest> openRequests;
    QStringList proposedNames;
    QList<SaveRequest> saveRequests;

    std::optional<QStringList> chooseFiles(const OpenRequest &request) override
    {
        openRequests.append(request);
        return files;
    }
    std::optional<QString> chooseSaveLocation(const QString &proposedName) override
    {
        proposedNames.append(proposedName);
        return saveLocation;
    }
    std::optional<QString> chooseSave(const SaveRequest &request) override
    {
        saveRequests.append(request);
        return chooseSaveLocation(request.proposedName);
    }
};
