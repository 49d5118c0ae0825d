#pragma once

#include "Tavrel/platform/OwnerAuthenticator.h"
#include "Tavrel/platform/PasswordPrompt.h"

#include <QObject>

#include <chrono>
#include <memory>

// The owner check through PAM: the service "tavrel" (Debian falls back to
// "other", that is common-auth with the fingerprint where set up) for the
// session's user, with empty passwords refused. pam_authenticate runs on a
// thread of its own; each of its questions and information lines is put to
// the owner on the main thread through the PasswordPrompt at once. The
// exchange ends as cancelled when the owner cancels, when the dialog goes
// away or at its deadline, even while a module still holds its thread: an
// abandoned exchange never holds up a later one. The typed password is never
// logged and our copies of it are wiped once handed over.
struct pam_message;
struct pam_response;

class PamOwnerAuthenticator : public QObject, public OwnerAuthenticator {
    Q_OBJECT
public:
    struct Setup {
        QString service = QStringLiteral("tavrel");
        QString user;         // empty: the user running this process
        QString configFolder; // empty: the system's PAM configuration
        // The whole exchange, typing included.
        std::chrono::milliseconds deadline = std::chrono::minutes(3);
    };

    PamOwnerAuthenticator(Setup setup, std::shared_ptr<PasswordPrompt> prompt, QObject *parent = nullptr);
    ~PamOwnerAuthenticator() override;

    QCoro::Task<Result> authenticate(QString reason) override;
    void cancel() override;

    // The login name of the user running this process.
    static QString sessionUser();
    // Exchanges whose PAM modules have not returned yet, abandoned ones
    // included.
    static int workersRunning();

    struct Exchange; // shared with the worker

private:
    // Ends `exchange` with `result` on the main thread; the first call wins.
    static void settle(const std::shared_ptr<Exchange> &exchange, Result result);
    // Ends `exchange` as cancelled: the worker's next question gets no answer.
    static void abandon(const std::shared_ptr<Exchange> &exchange);
    static PasswordPrompt::Answer answerFor(const std::shared_ptr<Exchange> &exchange);
    static void show(const std::shared_ptr<Exchange> &exchange, const PasswordPrompt::Request &request);
    static std::optional<QByteArray> askOwner(Exchange &exchange, const QString &prompt, bool echo);
    static void inform(Exchange &exchange, const QString &line);
    static int conversation(int count, const struct pam_message **messages, struct pam_response **responses,
                            void *data);

    Setup m_setup;
    std::shared_ptr<PasswordPrompt> m_prompt;
    std::shared_ptr<Exchange> m_running;
};
