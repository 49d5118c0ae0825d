#pragma once

#include "Tavrel/platform/FilePanels.h"

// The desktop's file dialogs (QFileDialog, native where the desktop offers it).
class QtFilePanels : public FilePanels {
public:
    std::optional<QStringList> chooseFiles(const OpenRequest &request) override;
    std::optional<QString> chooseSaveLocation(const QString &proposedName) override;
    std::optional<QString> chooseSave(const SaveRequest &request) override;
};
