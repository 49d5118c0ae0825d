#include "Tavrel/platform/widgets/QtFilePanels.h"

#include "Tavrel/platform/widgets/FileDialogHistory.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

std::optional<QStringList> QtFilePanels::chooseFiles(const OpenRequest &request)
{
    const FileDialogHistory history;
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (!request.message.isEmpty())
        dialog.setWindowTitle(request.message);
    if (!request.nameFilters.isEmpty())
        dialog.setNameFilters(request.nameFilters);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return std::nullopt;
    return chosen;
}

std::optional<QString> QtFilePanels::chooseSaveLocation(const QString &proposedName)
{
    return chooseSave(SaveRequest{proposedName, QString(), QStringList()});
}

std::optional<QString> QtFilePanels::chooseSave(const SaveRequest &request)
{
    const FileDialogHistory history;
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    if (!request.message.isEmpty())
        dialog.setWindowTitle(request.message);
    if (!request.nameFilters.isEmpty()) {
        dialog.setNameFilters(request.nameFilters);
        const QString suffix = QFileInfo(request.proposedName).suffix();
        if (!suffix.isEmpty())
            dialog.setDefaultSuffix(suffix);
    }
    dialog.selectFile(QDir::home().filePath(request.proposedName));
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return std::nullopt;
    return chosen.first();
}
