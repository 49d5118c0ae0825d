#include "Tavrel/platform/widgets/QtPasswordPrompt.h"

#include "Tavrel/library/Localization.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>
#include <utility>

QtPasswordPrompt::QtPasswordPrompt() = default;

QtPasswordPrompt::~QtPasswordPrompt()
{
    dismiss();
}

void QtPasswordPrompt::ask(const Request &request, Answer answer)
{
    m_answer = std::move(answer);
    if (!m_dialog) {
        auto *dialog = new QDialog(QApplication::activeWindow());
        dialog->setObjectName(QStringLiteral("ownerPasswordDialog"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(QStringLiteral("Tavrel"));
        dialog->setWindowModality(Qt::ApplicationModal);
        auto *layout = new QVBoxLayout(dialog);
        m_reason = new QLabel;
        m_reason->setTextFormat(Qt::PlainText);
        m_reason->setWordWrap(true);
        QFont bold = m_reason->font();
        bold.setBold(true);
        m_reason->setFont(bold);
        layout->addWidget(m_reason);
        m_messages = new QLabel;
        m_messages->setTextFormat(Qt::PlainText);
        m_messages->setWordWrap(true);
        m_messages->setForegroundRole(QPalette::PlaceholderText);
        layout->addWidget(m_messages);
        m_prompt = new QLabel;
        m_prompt->setTextFormat(Qt::PlainText);
        layout->addWidget(m_prompt);
        m_field = new QLineEdit;
        m_field->setObjectName(QStringLiteral("ownerPassword"));
        layout->addWidget(m_field);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        buttons->button(QDialogButtonBox::Ok)->setText(L("Déverrouiller"));
        buttons->button(QDialogButtonBox::Cancel)->setText(L("Annuler"));
        layout->addWidget(buttons);
        QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [this] { finish(true); });
        QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, [this] { finish(false); });
        QObject::connect(dialog, &QDialog::rejected, dialog, [this] { finish(false); });
        m_dialog = dialog;
    }
    m_reason->setText(request.reason);
    m_messages->setText(request.messages.join(QLatin1Char('\n')));
    m_messages->setVisible(!request.messages.isEmpty());
    m_prompt->setText(request.prompt.trimmed().isEmpty() ? L("Mot de passe") : request.prompt.trimmed());
    m_field->setEchoMode(request.echo ? QLineEdit::Normal : QLineEdit::Password);
    m_field->clear();
    m_field->setEnabled(true);
    m_dialog->show();
    m_dialog->raise();
    m_dialog->activateWindow();
    m_field->setFocus();
}

void QtPasswordPrompt::finish(bool accepted)
{
    Answer answer = std::exchange(m_answer, {});
    if (!answer)
        return;
    if (!accepted) {
        answer(std::nullopt);
        dismiss();
        return;
    }
    QByteArray text = m_field->text().toUtf8();
    m_field->clear();
    m_field->setEnabled(false); // until the system asks again or is done
    answer(text);
    // The answer took its own copy.
    if (!text.isEmpty())
        explicit_bzero(text.data(), size_t(text.size()));
    // The dialog stays until the exchange ends or asks again.
}

void QtPasswordPrompt::dismiss()
{
    m_answer = {};
    if (m_dialog) {
        QDialog *dialog = m_dialog;
        m_dialog.clear();
        m_field->clear();
        dialog->hide();
        dialog->deleteLater();
    }
}
