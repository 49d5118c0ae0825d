/*
 * Runs modal dialogs for opening and saving files and returns the chosen paths, or nullopt when
 * the user cancels or nothing is selected. Both paths hold a FileDialogHistory, pass the dialog
 * through prepare(), set its mode and filters, and start in the folder of the last accepted
 * choice. That folder is shared by opening and saving, and changes only on success.
 */
#include "Tavrel/platform/widgets/QtFilePanels.h"

#include "Tavrel/platform/widgets/FileDialogHistory.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>

namespace {

// The folder of the last choice, for this run only: the dialogs keep no
// history on disk (FileDialogHistory).
QString &lastFolder()
{
    static QString folder;
    return folder;
}

QString startFolder()
{
    const QString folder = lastFolder();
    // The remembered folder may have been removed or unmounted since, so it is checked at each
    // use; otherwise the home folder is used.
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QDir::homePath();
}

void remember(const QString &chosen)
{
    // Keeps the containing folder: "/home/a/b.txt" leaves "/home/a".
    lastFolder() = QFileInfo(chosen).absolutePath();
}

} // namespace

// Qt's own dialog, never the desktop's: a native one follows the system's
// language rather than the interface's, cannot show the explanation, and
// makes the application inactive while it is open.
void QtFilePanels::prepare(QFileDialog &dialog, const QString &title, const QString &message)
{
    // Comes first because Qt wants this option set before other properties change, and the grid
    // read below belongs to Qt's own dialog.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (!title.isEmpty())
        dialog.setWindowTitle(title);
    if (message.isEmpty())
        return;
    // The explanation is a line above the file view, as a window title
    // would be cut by the window manager.
    auto *grid = qobject_cast<QGridLayout *>(dialog.layout());
    if (!grid)
        return;
    struct Placed {
        QLayoutItem *item;
        int row, column, rowSpan, columnSpan;
    };
    QList<Placed> placed;
    int columns = 1;
    // Runs backwards because takeAt() shifts the indexes after the one taken. Each position is
    // read before its item leaves the grid, and prepend() restores the original order.
    for (int index = grid->count() - 1; index >= 0; --index) {
        Placed entry{nullptr, 0, 0, 1, 1};
        grid->getItemPosition(index, &entry.row, &entry.column, &entry.rowSpan, &entry.columnSpan);
        // Widest extent seen, so the label spans the whole grid: an item at column 1 spanning 2
        // makes it 3.
        columns = std::max(columns, entry.column + entry.columnSpan);
        entry.item = grid->takeAt(index);
        placed.prepend(entry);
    }
    auto *label = new QLabel(message, &dialog);
    label->setObjectName(QStringLiteral("panelMessage"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    grid->addWidget(label, 0, 0, 1, columns);
    // Every item moves down one row, leaving row 0 to the label; an item from row 2 lands in row 3
    // with its spans unchanged.
    for (const Placed &entry : std::as_const(placed))
        grid->addItem(entry.item, entry.row + 1, entry.column, entry.rowSpan, entry.columnSpan);
}

std::optional<QStringList> QtFilePanels::chooseFiles(const OpenRequest &request)
{
    const FileDialogHistory history;
    QFileDialog dialog(QApplication::activeWindow());
    prepare(dialog, request.title, request.message);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    dialog.setDirectory(startFolder());
    if (!request.nameFilters.isEmpty())
        dialog.setNameFilters(request.nameFilters);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return std::nullopt;
    // The first path is enough, as one dialog selects files from a single folder.
    remember(chosen.first());
    return chosen;
}

std::optional<QString> QtFilePanels::chooseSaveLocation(const QString &proposedName)
{
    return chooseSave(SaveRequest{proposedName, QString(), QStringList(), QString()});
}

std::optional<QString> QtFilePanels::chooseSave(const SaveRequest &request)
{
    const FileDialogHistory history;
    QFileDialog dialog(QApplication::activeWindow());
    prepare(dialog, request.title, request.message);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    if (!request.nameFilters.isEmpty()) {
        dialog.setNameFilters(request.nameFilters);
        // Completes a name typed without an extension: proposing "report.tar.gz" gives "gz", the
        // part after the last dot.
        const QString suffix = QFileInfo(request.proposedName).suffix();
        if (!suffix.isEmpty())
            dialog.setDefaultSuffix(suffix);
    }
    dialog.setDirectory(startFolder());
    dialog.selectFile(QDir(startFolder()).filePath(request.proposedName));
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return std::nullopt;
    remember(chosen.first());
    return chosen.first();
}
