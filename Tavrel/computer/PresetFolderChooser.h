#pragma once

#include "Tavrel/computer/FolderChooser.h"

#include <QList>

// The folder chooser's double: answers from a preset list, in order (an
// empty list cancels), installs itself for its lifetime and keeps what it
// was asked.
class PresetFolderChooser : public FolderChooser {
public:
    PresetFolderChooser();
    ~PresetFolderChooser() override;

    QList<std::optional<QString>> answers;
    int asked = 0;
    QList<Request> requests;

    std::optional<QString> chooseFolder(const Request &request) override;
};
