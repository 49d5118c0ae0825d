/*
 * Registers itself as the current folder chooser and replays queued answers, counting and keeping
 * requests even when it cancels.
 */
#include "Tavrel/computer/PresetFolderChooser.h"

PresetFolderChooser::PresetFolderChooser()
{
    FolderChooser::install(this);
}

PresetFolderChooser::~PresetFolderChooser()
{
    // Another chooser may have been installed since; it must stay.
    if (FolderChooser::current() == this)
        FolderChooser::install(nullptr);
}

std::optional<QString> PresetFolderChooser::chooseFolder(const Request &request)
{
    ++asked;
    requests.append(request);
    if (answers.isEmpty())
        return std::nullopt;
    return answers.takeFirst();
}
