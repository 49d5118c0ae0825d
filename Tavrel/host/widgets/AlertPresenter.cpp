/*
 * Asks the user to pick one of a request's buttons and returns its index. Callers go through
 * current(), which gives the installed presenter or else a shared message box. present() runs the
 * box from makeBox() and reads the index back from the clicked button.
 */
#include "Tavrel/host/widgets/AlertPresenter.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

namespace {

// Borrowed: whoever installs a presenter keeps it alive until another one, or nullptr, replaces
// it.
AlertPresenter *installed = nullptr;

} // namespace

AlertPresenter &AlertPresenter::current()
{
    static MessageBoxAlertPresenter messageBox;
    return installed ? *installed : messageBox;
}

void AlertPresenter::install(AlertPresenter *presenter)
{
    installed = presenter;
}

QMessageBox *MessageBoxAlertPresenter::makeBox(QWidget *parent, const AlertRequest &request)
{
    auto *box = new QMessageBox(parent);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(request.title);
    box->setText(request.title);
    box->setTextFormat(Qt::PlainText);
    // A request whose text repeats its title (the question) says it once.
    QStringList paragraphs;
    if (!request.text.isEmpty() && request.text != request.title)
        paragraphs.append(request.text);
    if (!request.informativeText.isEmpty())
        paragraphs.append(request.informativeText);
    box->setInformativeText(paragraphs.join(QStringLiteral("\n\n")));
    for (qsizetype i = 0; i < request.buttons.size(); ++i) {
        // Cancel is tested first, so an index named as both cancel and destructive gets the reject
        // role.
        const QMessageBox::ButtonRole role = i == request.cancelButton        ? QMessageBox::RejectRole
                                             : i == request.destructiveButton ? QMessageBox::DestructiveRole
                                                                              : QMessageBox::AcceptRole;
        QPushButton *button = box->addButton(request.buttons.at(i), role);
        // The box orders its buttons by role and platform style, so each one carries its position
        // in the request for present() to return.
        button->setProperty("alertIndex", int(i));
        if (i == request.defaultButton)
            box->setDefaultButton(button);
        if (i == request.cancelButton)
            box->setEscapeButton(button);
    }
    return box;
}

int MessageBoxAlertPresenter::present(QWidget *parent, const AlertRequest &request)
{
    std::unique_ptr<QMessageBox> box(makeBox(parent, request));
    box->exec();
    QAbstractButton *clicked = box->clickedButton();
    // A box that ends without a clicked button counts as cancelled.
    return clicked ? clicked->property("alertIndex").toInt() : request.cancelButton;
}
