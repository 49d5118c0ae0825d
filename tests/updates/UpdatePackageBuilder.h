/*
 * Writes a small package tree to disk and has dpkg-deb turn it into a .deb file. The fields are
 * set before the build and feed the control file and the choice between a plain program, a
 * symbolic link and no program at all. A failure to create a folder, open a file or make the link
 * ends the build early with false.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

// Debian packages of the shape the release build makes (package "tavrel",
// /usr/bin/tavrel), built with dpkg-deb at test time, with one part changed
// when a test needs a package unlike its manifest.
struct UpdatePackageBuilder {
    QString package = QStringLiteral("tavrel");
    // Version and build number joined by a hyphen: 1.2.0 with build 43 gives 1.2.0-43.
    QString version = QStringLiteral("1.2.0-43");
    QString architecture = QStringLiteral("amd64");
    // Takes precedence: when true, withExecutable is not looked at.
    bool executableIsLink = false;
    bool withExecutable = true;

    // Builds into `output`; false when dpkg-deb failed.
    bool build(const QString &workFolder, const QString &output) const
    {
        const QString root = workFolder + QStringLiteral("/package-root");
        // A program left by an earlier build with other settings would otherwise end up in this
        // package.
        QDir(root).removeRecursively();
        if (!QDir().mkpath(root + QStringLiteral("/DEBIAN")) || !QDir().mkpath(root + QStringLiteral("/usr/bin")))
            return false;
        QFile control(root + QStringLiteral("/DEBIAN/control"));
        if (!control.open(QIODevice::WriteOnly))
            return false;
        // The multi-argument arg() replaces the markers in one pass, so a percent sign inside a
        // value is not expanded again.
        control.write(QStringLiteral("Package: %1\nVersion: %2\nArchitecture: %3\nMaintainer: Test <test@example.org>\n"
                                     "Description: Tavrel\n a test package\n")
                          .arg(package, version, architecture)
                          .toUtf8());
        // Closing flushes the text to disk before dpkg-deb reads it.
        control.close();
        const QString program = root + QStringLiteral("/usr/bin/tavrel");
        if (executableIsLink) {
            QFile target(root + QStringLiteral("/usr/bin/elsewhere"));
            if (!target.open(QIODevice::WriteOnly))
                return false;
            target.write("#!/bin/sh\n");
            target.close();
            // The target is relative, so the link resolves inside the package's own /usr/bin and
            // not to the build folder.
            if (!QFile::link(QStringLiteral("elsewhere"), program))
                return false;
        } else if (withExecutable) {
            QFile file(program);
            if (!file.open(QIODevice::WriteOnly))
                return false;
            file.write("#!/bin/sh\necho tavrel\n");
            file.close();
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        }
        QProcess dpkg;
        dpkg.start(QStringLiteral("/usr/bin/dpkg-deb"),
                   {QStringLiteral("--root-owner-group"), QStringLiteral("--build"), root, output});
        // The exit code means something only after a normal exit, so that is checked first.
        return dpkg.waitForFinished(60000) && dpkg.exitStatus() == QProcess::NormalExit && dpkg.exitCode() == 0;
    }
};
