/*
 * Runs Qt's directory dialog to its end and answers with the path picked, or with nothing when the
 * user cancels or no path comes back, so a caller has a single empty case to handle.
 */
#include "Tavrel/computer/widgets/DialogFolderChooser.h"

#include "Tavrel/platform/widgets/FileDialogHistory.h"
#include "Tavrel/platform/widgets/QtFilePanels.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

std::optional<QString> DialogFolderChooser::chooseFolder(const Request &request)
{
    const FileDialogHistory history;
    QFileDialog dialog(QApplication::activeWindow());
    QtFilePanels::prepare(dialog, request.title, request.message);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setWindowModality(Qt::ApplicationModal);
    // A start that is empty, gone from the disk or a plain file gives way to the home folder.
    dialog.setDirectory(!request.start.isEmpty() && QFileInfo(request.start).isDir() ? request.start
                                                                                     : QDir::homePath());
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return std::nullopt;
    return chosen.first();
}

DialogFolderChooser &DialogFolderChooser::shared()
{
    static DialogFolderChooser chooser;
    return chooser;
}
