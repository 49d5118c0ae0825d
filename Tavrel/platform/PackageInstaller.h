#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QString>

// Hands a verified package to the system's package manager. The application
// never writes into system folders itself: the system's installer does, after
// asking the user for an administrator's approval.
class PackageInstaller {
public:
    virtual ~PackageInstaller() = default;

    // Installs the package at `path` (absolute). Throws BridgeError with a
    // sentence for the user when the installation did not complete, and
    // CancellationError when cancelled.
    virtual QCoro::Task<void> install(QString path, Cancellation::Token cancellation) = 0;

    // The process-wide installer: SystemPackageInstaller unless replaced.
    static PackageInstaller &shared();
    // Replaces the shared installer (not owned); nothing puts the system one back.
    static void setShared(PackageInstaller *installer);
};

// apt-get through pkexec, so polkit asks for the approval in the desktop
// session. The program paths are fixed and PATH is never searched; the
// package goes as one absolute path, which apt-get reads as a file (never as
// a package name or an option).
class SystemPackageInstaller : public PackageInstaller {
public:
    QCoro::Task<void> install(QString path, Cancellation::Token cancellation) override;

    // The command line run for `path`, program first.
    static QStringList commandLine(const QString &path);
};
