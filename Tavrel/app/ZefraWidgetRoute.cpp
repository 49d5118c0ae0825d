/*
 * Recognises the application's own links and turns widget links into routes. parse() checks the
 * text as written first, then lets QUrl judge the structure, and last compares the path with each
 * route's name. isApplicationLink() looks at the scheme alone, so a link can pass it and still
 * have no route.
 */
#include "Tavrel/app/ZefraWidgetRoute.h"

#include <QUrl>

#include <array>

namespace {

// parse() tries only the routes listed here; a new one needs an entry here and a name in
// rawValue().
constexpr std::array<ZefraWidgetRoute, 4> allRoutes{ZefraWidgetRoute::newConversation, ZefraWidgetRoute::home,
                                                    ZefraWidgetRoute::statistics, ZefraWidgetRoute::open};

QString schemeOf(const QString &link)
{
    for (const QString &scheme : {QStringLiteral("tavrel"), QStringLiteral("zefra")}) {
        if (link.startsWith(scheme + QStringLiteral("://")))
            return scheme;
    }
    return {};
}

} // namespace

namespace ZefraWidgetRoutes {

QString rawValue(ZefraWidgetRoute route)
{
    switch (route) {
    case ZefraWidgetRoute::newConversation:
        return QStringLiteral("new");
    case ZefraWidgetRoute::home:
        return QStringLiteral("home");
    case ZefraWidgetRoute::statistics:
        return QStringLiteral("statistics");
    case ZefraWidgetRoute::open:
        return QStringLiteral("open");
    }
    return {};
}

bool isApplicationLink(const QString &argument)
{
    return !schemeOf(argument).isEmpty();
}

std::optional<ZefraWidgetRoute> parse(const QString &link)
{
    const QString scheme = schemeOf(link);
    if (scheme.isEmpty())
        return std::nullopt;
    // QUrl lowers the case of the scheme and host: read them as written.
    const QString authority = link.mid(scheme.size() + 3);
    if (!authority.startsWith(QStringLiteral("widget")))
        return std::nullopt;
    const QString afterHost = authority.mid(6);
    // Only the end or a slash may follow the six letters, so "widgets/new" is refused.
    if (!afterHost.isEmpty() && !afterHost.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.host() != QLatin1String("widget") || !url.userName().isEmpty() ||
        !url.password().isEmpty() || url.port() != -1 || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    // "/new/" becomes "new"; a link without a path leaves an empty string, which matches no route.
    QString path = url.path();
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    for (ZefraWidgetRoute route : allRoutes) {
        if (path == rawValue(route))
            return route;
    }
    return std::nullopt;
}

} // namespace ZefraWidgetRoutes
