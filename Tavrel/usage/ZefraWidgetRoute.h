#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// The deep links of the desktop widgets: "tavrel://widget/<route>", the
// scheme "zefra" accepted too.
enum class ZefraWidgetRoute { newConversation, home, statistics, open };

namespace ZefraWidgetRoutes {

inline constexpr ZefraWidgetRoute allCases[] = {ZefraWidgetRoute::newConversation, ZefraWidgetRoute::home,
                                                ZefraWidgetRoute::statistics, ZefraWidgetRoute::open};

// The route of a link: scheme "tavrel" or "zefra" and host "widget", both as
// written (no other letter case), no user, password, query or fragment, and
// a path that is one route name once every "/" is trimmed from both ends.
// A port is not examined. Nothing for any other text.
std::optional<ZefraWidgetRoute> parse(const QString &link);
// "tavrel://widget/<raw value>".
QUrl url(ZefraWidgetRoute route);
QString rawValue(ZefraWidgetRoute route);
std::optional<ZefraWidgetRoute> fromRawValue(QStringView text);
// Whether a command-line argument is a link the application reads
// (only these are forwarded to the running instance).
bool isApplicationLink(const QString &argument);

} // namespace ZefraWidgetRoutes
