/*
 * Turns widget links into routes and routes back into links. parse() checks the scheme and host in
 * the raw text, lets QUrl split the rest, and looks the trimmed path up among the names rawValue()
 * gives, so both directions share one set of names.
 */
#include "Tavrel/usage/ZefraWidgetRoute.h"

namespace {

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
    // Skips the six letters of "widget"; what follows must be nothing, a path or a ":", so
    // "widgets/home" is refused.
    const QString afterHost = authority.mid(6);
    if (!afterHost.isEmpty() && !afterHost.startsWith(QLatin1Char('/')) && !afterHost.startsWith(QLatin1Char(':')))
        return std::nullopt;
    const QUrl url(link, QUrl::StrictMode);
    // The text "widget:x@other" passes the check above because of its ":", but its host is
    // "other", so it is refused here.
    if (!url.isValid() || url.host() != QLatin1String("widget") || !url.userName().isEmpty() ||
        !url.password().isEmpty() || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    QString path = url.path(QUrl::FullyDecoded);
    // "//home/" becomes "home"; a link without a path leaves an empty text, which matches no
    // route.
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return fromRawValue(path);
}

QUrl url(ZefraWidgetRoute route)
{
    return QUrl(QStringLiteral("tavrel://widget/") + rawValue(route));
}

std::optional<ZefraWidgetRoute> fromRawValue(QStringView text)
{
    for (ZefraWidgetRoute route : allCases) {
        if (text == rawValue(route))
            return route;
    }
    return std::nullopt;
}

} // namespace ZefraWidgetRoutes
