#pragma once

#include "Tavrel/platform/OwnerAuthenticator.h"
#include "Tavrel/platform/PasswordPrompt.h"

#include <QObject>

#include <memory>

// The owner check through PAM: the service "tavrel" (Debian falls back to
// "other", that is common-auth with the fingerprint where set up) for the
// session's user, with empty passwords refused. pam_authenticate runs on a
// worker thread; each of its questions is put to the owner on the main
// thread through the PasswordPrompt. The typed password is never logged and
// our copies of it are wiped once handed over.
class PamOwnerAuthenticator : public QObject, public OwnerAuthenticator {
    Q_OBJECT
public:
    struct Setup {
        QString service = QStringLiteral("tavrel");
        QString user;         // empty: the user running this process
        QString configFolder; // empty: the system's PAM configuration
    };

    PamOwnerAuthenticator(Setup setup, std::shared_ptr<PasswordPrompt> prompt, QObject *parent = nullptr);
    ~PamOwnerAuthenticator() override;

    QCoro::Task<Result> authenticate(QString reason) override;
    void cancel() override;

    // The login name of the user running this process.
    static QString sessionUser();

    struct Exchange; // shared with the worker

private:
    Setup m_setup;
    std::shared_ptr<PasswordPrompt> m_prompt;
    std::shared_ptr<Exchange> m_running;
};
