#pragma once

#include "Tavrel/platform/FilePanels.h"

class QFileDialog;

// Qt's own file dialogs, in the interface language, with the explanation
// inside and a short title.
class QtFilePanels : public FilePanels {
public:
    std::optional<QStringList> chooseFiles(const OpenRequest &request) override;
    std::optional<QString> chooseSaveLocation(const QString &proposedName) override;
    std::optional<QString> chooseSave(const SaveRequest &request) override;

    // Makes `dialog` Qt's own, titled `title`, with `message` (when not
    // empty) as a line above its file view. Every file dialog of ours
    // goes through it.
    static void prepare(QFileDialog &dialog, const QString &title, const QString &message);
};
