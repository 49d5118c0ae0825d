/*
 * Turns a path argument into a real location and refuses it unless it lies in the allowed folder
 * and has no credential name in it. url() passes both the folder and the argument through
 * canonical(), so the comparison is made between resolved paths and not between spellings. No
 * state is kept, and each refusal leaves as a BridgeError.
 */
#include "Tavrel/computer/WorkspaceAccess.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace {

[[noreturn]] void outside()
{
    throw BridgeError(L("Le fichier est hors du dossier autorisé."));
}

// "/a/b" gives "/a", and "/a" gives "/", so repeated calls end at the root.
QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

} // namespace

namespace WorkspaceAccess {

// Climbs until realpath accepts an ancestor, then puts the missing names back. If "/w" links to
// "/data" and holds no "new", "/w/new/x.txt" collects "x.txt" and "new", resolves "/w", and
// returns "/data/new/x.txt".
QString canonical(const QString &path)
{
    // A NUL would end the path early for the system calls below.
    if (path.contains(QChar(0)))
        outside();
    // Removes "." and ".." from the text first, so none can end up among the missing names.
    QString current = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    for (;;) {
        const QByteArray native = QFile::encodeName(current);
        char resolved[PATH_MAX];
        if (::realpath(native.constData(), resolved)) {
            QString result = QFile::decodeName(resolved);
            // Names were collected deepest first, hence the reverse walk.
            for (auto it = missing.crbegin(); it != missing.crend(); ++it) {
                if (!result.endsWith(QLatin1Char('/')))
                    result += QLatin1Char('/');
                result += *it;
            }
            return result;
        }
        // Saved at once, since the lstat call below may overwrite errno.
        const int code = errno;
        struct stat info {};
        if (::lstat(native.constData(), &info) == 0 && S_ISLNK(info.st_mode))
            outside(); // dangling or looping link
        // The parent of "/" is "/" again, so without this the loop would not end.
        if (current == QLatin1String("/"))
            outside();
        // Only a missing name, or a plain file where a folder was expected, justifies climbing
        // further.
        if (code != ENOENT && code != ENOTDIR)
            outside();
        missing.append(current.mid(current.lastIndexOf(QLatin1Char('/')) + 1));
        current = parentOf(current);
    }
}

// The list needs the whole name, the other tests a suffix or a prefix: "server.pem" and
// ".env.local" match, "env.txt" does not.
bool isCredentialName(const QString &lowered)
{
    static const QStringList names{
        QStringLiteral(".ssh"),         QStringLiteral(".codex"),
        QStringLiteral(".aws"),         QStringLiteral(".gnupg"),
        QStringLiteral(".env"),         QStringLiteral("auth.json"),
        QStringLiteral("credentials"),  QStringLiteral("login.keychain-db"),
        QStringLiteral(".npmrc"),       QStringLiteral(".netrc"),
        QStringLiteral("id_rsa"),       QStringLiteral("id_ed25519"),
        QStringLiteral("secrets.json"),
    };
    return names.contains(lowered) || lowered.endsWith(QLatin1String(".pem")) ||
           lowered.endsWith(QLatin1String(".key")) || lowered.endsWith(QLatin1String(".p12")) ||
           lowered.startsWith(QLatin1String(".env."));
}

QString url(const QString &path, const QString &root)
{
    const QString base = canonical(root);
    // "~" is an ordinary name here: only a leading "/" makes a path absolute.
    const QString candidate = path.startsWith(QLatin1Char('/')) ? path : base + QLatin1Char('/') + path;
    const QString target = canonical(candidate);
    // The closing slash keeps a sibling out: with the folder "/work", "/workshop/a" does not start
    // with "/work/".
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    if (target != base && !target.startsWith(prefix))
        outside();
    // Components of the folder itself are tested too, so a folder below ".ssh" has all its files
    // refused.
    const QStringList components = target.toLower().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &component : components) {
        if (isCredentialName(component))
            throw BridgeError(L("Ce fichier contient potentiellement des identifiants. Ouvrez-le vous-même."));
    }
    return target;
}

} // namespace WorkspaceAccess
