#pragma once

#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/PamOwnerAuthenticator.h"

#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pamworld {

inline const QString pamMatrix = QStringLiteral("/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so");
inline const QString pamEcho = QStringLiteral("/usr/lib/x86_64-linux-gnu/security/pam_echo.so");
inline const QString pamExec = QStringLiteral("/usr/lib/x86_64-linux-gnu/security/pam_exec.so");
inline const QString service = QStringLiteral("tavrel-test");
// Says something, then holds the exchange without asking anything, as a
// fingerprint reader waiting for a finger does.
inline const QString informingService = QStringLiteral("tavrel-informs");
// A module with a question of its own ("STRESS Password: "), which takes
// any answer.
inline const QString pamStress = QStringLiteral("/usr/lib/x86_64-linux-gnu/security/pam_stress.so");
inline const QString questioningService = QStringLiteral("tavrel-questions");

// A PAM configuration of our own: the services check a throwaway password
// file through pam_matrix; no system account is ever asked. The informing
// service's hold is a pipe that the world opens and closes to let it go.
struct PamWorld {
    QTemporaryDir folder;
    QString hold = folder.filePath(QStringLiteral("hold"));

    PamWorld()
    {
        const QString passwords = folder.filePath(QStringLiteral("passdb"));
        write(passwords, QStringLiteral("tavreltester:bon-mot-de-passe:%1\n"
                                        "tavreltester:bon-mot-de-passe:%2\n")
                             .arg(service, informingService));
        write(folder.filePath(service), QStringLiteral("auth required %1 passdb=%2\n").arg(pamMatrix, passwords));
        write(folder.filePath(QStringLiteral("finger")), QStringLiteral("Posez votre doigt sur le lecteur"));
        write(folder.filePath(QStringLiteral("hold.sh")), QStringLiteral("exec cat '%1' >/dev/null\n").arg(hold));
        ::mkfifo(QFile::encodeName(hold).constData(), 0600);
        write(
            folder.filePath(informingService),
            QStringLiteral("auth optional %1 file=%2\nauth required %3 quiet /bin/sh %4\nauth required %5 passdb=%6\n")
                .arg(pamEcho, folder.filePath(QStringLiteral("finger")), pamExec,
                     folder.filePath(QStringLiteral("hold.sh")), pamMatrix, passwords));
        write(folder.filePath(questioningService), QStringLiteral("auth required %1\n").arg(pamStress));
    }

    static void write(const QString &path, const QString &text)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(text.toUtf8());
    }

    std::unique_ptr<PamOwnerAuthenticator> authenticator(std::shared_ptr<PasswordPrompt> prompt,
                                                         const QString &name = service,
                                                         std::chrono::milliseconds deadline = std::chrono::minutes(3))
    {
        PamOwnerAuthenticator::Setup setup;
        setup.service = name;
        setup.user = QStringLiteral("tavreltester");
        setup.configFolder = folder.path();
        setup.deadline = deadline;
        return std::make_unique<PamOwnerAuthenticator>(setup, std::move(prompt));
    }

    // Lets a held module go: opening the pipe waits for its reader, closing
    // it ends the reader.
    void release() const
    {
        const int writer = ::open(QFile::encodeName(hold).constData(), O_WRONLY);
        if (writer >= 0)
            ::close(writer);
    }
};

// Starts an exchange and keeps its outcome when it arrives.
struct Running {
    std::optional<OwnerAuthenticator::Result> result;

    explicit Running(OwnerAuthenticator &authenticator)
    {
        Async::detach([](OwnerAuthenticator &asked, Running *self) -> QCoro::Task<void> {
            self->result = co_await asked.authenticate(QStringLiteral("Pourquoi"));
        }(authenticator, this));
    }
};

} // namespace pamworld
