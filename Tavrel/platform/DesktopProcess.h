#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

// What a running process says about which desktop application it is. On
// Linux the desktop-file identifier ("org.gnome.Calculator") stands for an
// application's identity; a process carries it in its systemd scope or in
// the variables its launcher set, and otherwise only its program name.
namespace DesktopProcess {

struct Identity {
    QStringList desktopIds; // without ".desktop"
    QString program;        // the file name of its executable
};

// Read from /proc; empty for a process that is gone or not ours.
Identity of(qint32 pid);

// The application identifier in the last element of a cgroup path that
// follows the desktop-application naming of systemd
// ("app-gnome-org.gnome.Calculator-1234.scope",
// "app-org.kde.konsole@a1b2.service"); nothing otherwise.
std::optional<QString> applicationIdFromCgroup(QStringView cgroupPath);

// How well an identifier designates a process that calls itself
// `accessibleName`: 0 by its desktop identifier, 1 by its own name or
// program name, 2 by the last part of a reverse-domain identifier, -1 not
// at all. Lower is better.
int matchRank(const QString &identifier, const Identity &identity, const QString &accessibleName);

} // namespace DesktopProcess
