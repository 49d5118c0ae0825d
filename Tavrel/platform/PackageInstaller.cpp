/*
 * Installs a package file by running apt-get through pkexec, and reports the end as a plain return
 * or an exception. install() checks what it needs, starts runInstaller() on a pool thread and
 * awaits its outcome, which it then turns into the sentence shown to the user. Callers reach the
 * installer through shared(), whose target setShared() can replace.
 */
#include "Tavrel/platform/PackageInstaller.h"

#include "Tavrel/library/BridgeError.h"
#include "Tavrel/library/Localization.h"
#include "Tavrel/platform/ChildProcess.h"

#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QtConcurrent>

#include <QCoroFuture>

namespace {

PackageInstaller *&sharedInstaller()
{
    static PackageInstaller *installer = nullptr;
    return installer;
}

// The user may take a while to answer the approval prompt, and the package
// manager to unpack; past this the attempt is abandoned.
constexpr std::chrono::minutes installDeadline{30};

enum class InstallOutcome { installed, refused, unavailable, cancelled };

// Blocks until the child ends. Cancellation and child process errors come back as outcomes because
// QtConcurrent would deliver an exception that is not a QException as QUnhandledException, hiding
// its type from install(). `command` must not be empty.
InstallOutcome runInstaller(const QStringList &command, Cancellation::Token cancellation)
{
    ChildProcess::Options options;
    options.program = command.first();
    options.arguments = command.mid(1);
    options.mergeErrorIntoOutput = true;
    try {
        const ChildProcess::Result result =
            ChildProcess::run(options, {}, ChildProcess::Clock::now() + installDeadline, 4'000'000, cancellation,
                              ChildProcess::OverLimit::truncate);
        // pkexec: 126 when the user dismissed the approval, 127 when nobody
        // could be asked.
        if (result.exit.code == 126 || result.exit.code == 127)
            return InstallOutcome::refused;
        // Other failing exits, such as apt-get's own errors, count as unavailable, so they are not
        // reported as a refused approval.
        return result.exit.succeeded() ? InstallOutcome::installed : InstallOutcome::unavailable;
    } catch (const CancellationError &) {
        return InstallOutcome::cancelled;
    } catch (const ChildProcessError &) {
        return InstallOutcome::unavailable;
    }
}

} // namespace

PackageInstaller &PackageInstaller::shared()
{
    if (!sharedInstaller()) {
        static SystemPackageInstaller system;
        sharedInstaller() = &system;
    }
    return *sharedInstaller();
}

void PackageInstaller::setShared(PackageInstaller *installer)
{
    // The pointer is not owned, so the object must stay alive while it is set. Null makes the next
    // shared() go back to the system installer.
    sharedInstaller() = installer;
}

QStringList SystemPackageInstaller::commandLine(const QString &path)
{
    // The slash in an absolute path makes apt-get read the argument as a file rather than a
    // package name; --yes keeps it from stopping at its confirmation question.
    return {QStringLiteral("/usr/bin/pkexec"), QStringLiteral("/usr/bin/apt-get"), QStringLiteral("install"),
            QStringLiteral("--yes"), QDir::cleanPath(QFileInfo(path).absoluteFilePath())};
}

QCoro::Task<void> SystemPackageInstaller::install(QString path, Cancellation::Token cancellation)
{
    // Both checks come before anything is started, so the sentence that nothing was installed
    // holds.
    if (!QFileInfo(path).isAbsolute() || !QFileInfo::exists(QStringLiteral("/usr/bin/pkexec")))
        throw BridgeError(L("L’installateur du système n’est pas disponible. Aucun fichier n’a été installé."));
    const QStringList command = commandLine(path);
    // Without a pool argument this takes a thread of Qt's global pool, for as long as the user
    // takes to answer.
    QFuture<InstallOutcome> running = QtConcurrent::run(runInstaller, command, cancellation);
    const InstallOutcome outcome = co_await running;
    switch (outcome) {
    case InstallOutcome::installed:
        co_return;
    case InstallOutcome::cancelled:
        throw CancellationError();
    case InstallOutcome::refused:
        throw BridgeError(L("L’installation n’a pas été autorisée. Aucun fichier n’a été installé."));
    case InstallOutcome::unavailable:
        break;
    }
    throw BridgeError(L("L’installation n’a pas abouti. Le paquet vérifié reste disponible."));
}
