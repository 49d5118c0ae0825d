#pragma once

#include "Tavrel/computer/DesktopEntry.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The applications installed on this computer, found as desktop entries in
// the applications folders of the XDG data folders (flatpak exports
// included). No cache: every call reads the folders again, so an
// application installed a moment ago is found at once. The desktop-file
// identifier ("org.gnome.Calculator") is the application's identifier.
namespace InstalledApplications {

struct App {
    QString name;     // in the interface language when the entry has that translation
    QString bundleID; // the desktop-file identifier, case kept
    QString url;      // the path of the desktop entry file

    bool operator==(const App &) const = default;
};

// The "applications" folders in order of precedence: $XDG_DATA_HOME, the
// user's and the system's flatpak exports, then each of $XDG_DATA_DIRS.
// An identifier found in an earlier folder hides the same one later.
QStringList folders();
// Tests point the scan at folders of their own (nothing restores the
// environment's).
void setFoldersForTesting(std::optional<QStringList> folders);

// Whether a query is one of the words for a calculator, whatever its case
// and accents (not trimmed).
bool isCalculatorQuery(const QString &query);

// The applications whose name, identifier or file name contains the query
// (case- and accent-insensitive; nothing for an empty query), or, for a
// calculator query, whose categories include "Calculator". Hidden entries,
// NoDisplay entries, other types and entries whose TryExec is missing are
// left out; at most one per identifier; sorted by name as a file browser
// sorts. Never fails.
QList<App> matching(const QString &query);

// The one application that the query designates among the candidates: the
// single candidate whose identifier, name or file name without ".desktop"
// equals the query ignoring case; else the only candidate when none equals
// it; else nothing.
std::optional<App> resolve(const QString &query, const QList<App> &candidates);

// The desktop entry of an identifier, as the desktop opens it: the first
// "<identifier>.desktop" of the folders, when it is a launchable
// application. Nothing otherwise.
std::optional<DesktopEntry> entry(const QString &identifier);

} // namespace InstalledApplications
