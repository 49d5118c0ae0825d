/*
 * Keeps the application's Codex sign-in apart from the user's own by building every path from one
 * private folder. The folder and file helpers feed each other, so moving the folder moves the
 * sign-in file and the CODEX_HOME handed to children with it. Nothing is cached, so each call
 * looks at the disk and the process environment afresh.
 */
#include "Tavrel/codex/ZefraCodexSession.h"

#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/DataPaths.h"

#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <sys/stat.h>

namespace ZefraCodexSession {

QString directory()
{
    return DataPaths::dataFolder() + QStringLiteral("/Codex");
}

QString credentialFile()
{
    return directory() + QStringLiteral("/auth.json");
}

bool hasCredentials()
{
    return AtomicFile::exists(credentialFile());
}

void prepare()
{
    AtomicFile::ensureFolder(directory(), 0700, true);
}

QStringList environment(const QStringList &environment)
{
    static const QStringList removed{
        QStringLiteral("OPENAI_API_KEY"),     QStringLiteral("OPENAI_TOKEN"), QStringLiteral("CODEX_API_KEY"),
        QStringLiteral("CODEX_ACCESS_TOKEN"), QStringLiteral("CODEX_AUTH"),   QStringLiteral("CHATGPT_ACCESS_TOKEN"),
        QStringLiteral("OPENAI_BASE_URL"),    QStringLiteral("CODEX_HOME"),
    };
    QStringList result;
    result.reserve(environment.size() + 1);
    for (const QString &entry : environment) {
        // The name is the text before the first "=", so a value that itself contains "=" cannot
        // disturb the match.
        const QString name = entry.section(QLatin1Char('='), 0, 0);
        if (!removed.contains(name))
            result.append(entry);
    }
    // The inherited CODEX_HOME was dropped above, so the child sees exactly one, pointing at the
    // private folder.
    result.append(QStringLiteral("CODEX_HOME=") + directory());
    return result;
}

QStringList environment()
{
    return environment(QProcessEnvironment::systemEnvironment().toStringList());
}

QStringList configuration()
{
    return {QStringLiteral("-c"), QStringLiteral("cli_auth_credentials_store=\"file\"")};
}

void protectCredentials()
{
    const QByteArray path = QFile::encodeName(credentialFile());
    struct stat info {};
    // Only a regular file of ours: a link planted there is left alone.
    if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode))
        ::chmod(path.constData(), 0600);
}

} // namespace ZefraCodexSession
