#pragma once

#include <QString>
#include <QUuid>

#include <optional>

// "tavrel://conversation/<UUID>": how a click on a scheduled run's
// notification in the background service reaches the application.
namespace ConversationLink {

QString url(const QUuid &conversationID);

// The conversation of a link: scheme "tavrel" or "zefra" and host
// "conversation" as written, no user, password, port, query or fragment, and
// a path that is one canonical UUID once every "/" is trimmed from both ends.
std::optional<QUuid> parse(const QString &link);

// From the background service: hands the link to the running application,
// or starts the application with it as a program opened for the user (a
// service of the user's manager where one runs), so that neither the
// worker's end nor a stop of its service ends that application. The start
// runs on a pool thread; the call returns at once.
void open(const QUuid &conversationID);

// Tests start another program than this executable; empty restores it.
void setExecutableForTesting(const QString &path);

} // namespace ConversationLink
