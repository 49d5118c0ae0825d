#pragma once

#include <QString>

// Confines the paths an engine names to the working folder the user chose,
// and keeps files that may hold credentials out of its reach. Nothing on
// disk is created or changed.
namespace WorkspaceAccess {

// The real location of an absolute path: every symbolic link, "." and ".."
// resolved as far as the path exists, the missing tail kept as given. A
// dangling or looping link, a permission error or nothing existing up to "/"
// throws BridgeError "Le fichier est hors du dossier autorisé.".
QString canonical(const QString &path);

// Resolves a path argument (relative to the folder, or absolute) to its real
// location inside `root`. Throws BridgeError when it lies outside, or when a
// component of it is a credential name.
QString url(const QString &path, const QString &root);

// Whether a path component (already lower-cased) names a credential file.
bool isCredentialName(const QString &lowered);

} // namespace WorkspaceAccess
