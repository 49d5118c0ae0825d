#include "Tavrel/computer/widgets/DialogFolderChooser.h"

#include "Tavrel/platform/widgets/FileDialogHistory.h"

#include <QApplication>
#include <QFileDialog>

std::optional<QString> DialogFolderChooser::chooseFolder()
{
    const FileDialogHistory history;
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setWindowModality(Qt::ApplicationModal);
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
