/*
 * Converts between a conversation's id and its link, and opens such a link. Opening first offers
 * the link to an instance already listening on the socket, and launches the program with the link
 * as its argument only when that fails.
 */
#include "Tavrel/schedule/ConversationLink.h"
#include "Tavrel/schedule/ScheduleService.h"

#include "Tavrel/host/SingleInstance.h"
#include "Tavrel/library/RecordJson.h"

#include "Tavrel/platform/UserPrograms.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QUrl>

namespace {

// An empty path means that open launches the current executable.
QString &executableOverride()
{
    static QString path;
    return path;
}

} // namespace

namespace ConversationLink {

QString url(const QUuid &conversationID)
{
    return QStringLiteral("tavrel://conversation/") + RecordJson::uuidText(conversationID);
}

std::optional<QUuid> parse(const QString &link)
{
    QString rest;
    for (const QLatin1String prefix : {QLatin1String("tavrel://conversation"), QLatin1String("zefra://conversation")}) {
        if (link.startsWith(prefix))
            rest = link.mid(prefix.size());
    }
    // QUrl lowers the case of the scheme and host: they are read as written.
    if (!rest.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.host() != QLatin1String("conversation") || !url.userName().isEmpty() ||
        !url.password().isEmpty() || url.port() != -1 || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    QString path = url.path();
    // Trims repeated slashes too: "//<UUID>/" leaves "<UUID>".
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return RecordJson::parseUuid(path);
}

void open(const QUuid &conversationID)
{
    const QString link = url(conversationID);
    const SingleInstance instance;
    if (SingleInstance::forward(instance.socketPath(), {QString(), link}, 1000))
        return;
    const QString executable =
        executableOverride().isEmpty() ? QCoreApplication::applicationFilePath() : executableOverride();
    // Started by the user's manager, the window would get the manager's
    // environment: the worker's service addresses go with it.
    const QStringList addresses = ScheduleService::serviceAddresses(QProcessEnvironment::systemEnvironment());
    // The lambda owns copies of all it needs, because it may run after this function has returned.
    BackgroundPool::shared().start([executable, link, addresses] {
        UserPrograms::start({executable, {link}, {}, addresses});
    });
}

void setExecutableForTesting(const QString &path)
{
    executableOverride() = path;
}

} // namespace ConversationLink
