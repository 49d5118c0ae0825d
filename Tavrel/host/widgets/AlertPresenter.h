#pragma once

#include <QString>
#include <QStringList>

class QMessageBox;
class QWidget;

// A confirmation the user answers by choosing one button.
struct AlertRequest {
    QString title;
    QString text;
    QString informativeText;
    QStringList buttons;
    int defaultButton = 0;      // chosen by Return
    int cancelButton = 0;       // chosen by Escape or closing the dialog
    int destructiveButton = -1; // drawn as destructive
};

// Shows confirmations. The application's presenter is a modal message box;
// tests install one with preset answers.
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // The index of the chosen button. Modal: events keep flowing meanwhile.
    virtual int present(QWidget *parent, const AlertRequest &request) = 0;

    // The presenter in use (a message box one unless another is installed).
    static AlertPresenter &current();
    // Not owned; nullptr goes back to the message box.
    static void install(AlertPresenter *presenter);
};

// The message-box presenter.
class MessageBoxAlertPresenter : public AlertPresenter {
public:
    int present(QWidget *parent, const AlertRequest &request) override;
    // The box as it is shown, so its buttons and default can be checked.
    static QMessageBox *makeBox(QWidget *parent, const AlertRequest &request);
};
