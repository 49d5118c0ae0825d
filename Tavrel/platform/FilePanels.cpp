/*
 * Keeps one process-wide pointer to the installed panels and falls back to a set that answers
 * every request as cancelled, so shared() has an object to return even before setShared().
 */
#include "Tavrel/platform/FilePanels.h"

namespace {

class CancellingPanels : public FilePanels {
public:
    std::optional<QStringList> chooseFiles(const OpenRequest &) override { return std::nullopt; }
    std::optional<QString> chooseSaveLocation(const QString &) override { return std::nullopt; }
};

FilePanels *&installed()
{
    static FilePanels *panels = nullptr;
    return panels;
}

} // namespace

FilePanels &FilePanels::shared()
{
    static CancellingPanels cancelling;
    return installed() ? *installed() : cancelling;
}

void FilePanels::setShared(FilePanels *panels)
{
    installed() = panels;
}
