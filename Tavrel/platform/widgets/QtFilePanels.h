#pragma once

#include "Tavrel/platform/FilePanels.h"

// Qt's own file dialogs, in the interface language, with the explanation
// inside and a short title.
class QtFilePanels : public FilePanels {
public:
    std::optional<QStringList> chooseFiles(const OpenRequest &request) override;
    std::optional<QString> chooseSaveLocation(const QString &proposedName) override;
    std::optional<QString> chooseSave(const SaveRequest &request) override;
};
