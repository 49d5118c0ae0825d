#include "Tavrel/platform/widgets/QtPasswordPrompt.h"

#include "Tavrel/platform/Localization.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Overwrites the characters of `text` where they are, when `text` is their
// only holder; a shared buffer is copied first, so at least our copy goes.
void wipe(QString &text)
{
    if (!text.isEmpty())
        std::fill_n(text.data(), text.size(), QChar(u'\0'));
    text.clear();
}

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        explicit_bzero(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

} // namespace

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
        m_reason->setObjectName(QStringLiteral("reason"));
        m_reason->setTextFormat(Qt::PlainText);
        m_reason->setWordWrap(true);
        QFont bold = m_reason->font();
        bold.setBold(true);
        m_reason->setFont(bold);
        layout->addWidget(m_reason);
        m_messages = new QLabel;
        m_messages->setObjectName(QStringLiteral("messages"));
        m_messages->setTextFormat(Qt::PlainText);
        m_messages->setWordWrap(true);
        m_messages->setForegroundRole(QPalette::PlaceholderText);
        layout->addWidget(m_messages);
        m_prompt = new QLabel;
        m_prompt->setObjectName(QStringLiteral("prompt"));
        m_prompt->setTextFormat(Qt::PlainText);
        layout->addWidget(m_prompt);
        m_field = new QLineEdit;
        m_field->setObjectName(QStringLiteral("ownerPassword"));
        layout->addWidget(m_field);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        m_unlock = buttons->button(QDialogButtonBox::Ok);
        m_unlock->setObjectName(QStringLiteral("unlock"));
        m_unlock->setText(L("Déverrouiller"));
        buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancel"));
        buttons->button(QDialogButtonBox::Cancel)->setText(L("Annuler"));
        layout->addWidget(buttons);
        QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [this] { finish(true); });
        QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, [this] { finish(false); });
        QObject::connect(dialog, &QDialog::rejected, dialog, [this] { finish(false); });
        // Deleted with a parent window that went away: nobody could answer
        // any more, so the exchange is told at once.
        m_destroyed = QObject::connect(dialog, &QObject::destroyed, [this] { dialogDestroyed(); });
        m_dialog = dialog;
    }
    m_reason->setText(request.reason);
    m_messages->setText(request.messages.join(QLatin1Char('\n')));
    m_messages->setVisible(!request.messages.isEmpty());
    m_prompt->setText(request.prompt.trimmed().isEmpty() ? L("Mot de passe") : request.prompt.trimmed());
    m_prompt->setVisible(request.question);
    m_field->setVisible(request.question);
    m_unlock->setVisible(request.question);
    if (request.question) {
        m_field->setEchoMode(request.echo ? QLineEdit::Normal : QLineEdit::Password);
        wipeField();
        m_field->setEnabled(true);
    }
    m_dialog->show();
    m_dialog->raise();
    m_dialog->activateWindow();
    if (request.question)
        m_field->setFocus();
}

void QtPasswordPrompt::wipeField()
{
    if (!m_field)
        return;
    QString typed = m_field->text();
    // setText (unlike clear) drops the undo history, which would otherwise
    // keep every typed character until the dialog is deleted.
    m_field->setText(QString());
    // The field let go of its text: `typed` now holds the only reference.
    wipe(typed);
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
    QString typed = m_field->text();
    m_field->setText(QString());
    QByteArray text = typed.toUtf8();
    wipe(typed);
    m_field->setEnabled(false); // until the system asks again or is done
    answer(text);
    // The answer took its own copy.
    wipe(text);
    // The dialog stays until the exchange ends or asks again.
}

void QtPasswordPrompt::dialogDestroyed()
{
    m_dialog.clear();
    m_reason = m_messages = m_prompt = nullptr;
    m_field = nullptr;
    m_unlock = nullptr;
    if (Answer answer = std::exchange(m_answer, {}))
        answer(std::nullopt);
}

void QtPasswordPrompt::dismiss()
{
    m_answer = {};
    if (m_dialog) {
        QObject::disconnect(m_destroyed);
        QDialog *dialog = m_dialog;
        wipeField();
        m_dialog.clear();
        m_reason = m_messages = m_prompt = nullptr;
        m_field = nullptr;
        m_unlock = nullptr;
        dialog->hide();
        // Later, since this may run inside one of the dialog's own signals.
        dialog->deleteLater();
    }
}
