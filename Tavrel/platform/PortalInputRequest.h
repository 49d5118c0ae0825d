#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <QCoroTask>

// The questions synthetic input asks the desktop portal
// (org.freedesktop.portal.Desktop): a method answered later, often after a
// dialog, by its Request object's Response signal, and plain methods. The
// Response is listened for on the request's predicted path before the method
// is called, so an answer given at once is never missed. Never blocks the
// calling thread; main thread only (the token may be cancelled from any
// thread).
namespace PortalInputRequest {

inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
inline const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

struct Response {
    enum Code : uint { success = 0, cancelledByUser = 1, ended = 2 };
    uint code = ended;
    QVariantMap results;
    bool succeeded() const { return code == success; }
};

// A fresh token for "handle_token" or "session_handle_token".
QString newToken();

// Calls `method` of `interface` with `arguments` followed by `options`, to
// which a "handle_token" is added, and suspends until the request's Response.
// A call the portal refuses, or no Response by the deadline, is an `ended`
// response; when `token` is cancelled it throws CancellationError. In both of
// the last cases Request.Close is sent, so that the desktop's dialog goes
// away.
QCoro::Task<Response> call(QDBusConnection bus, QString interface, QString method, QList<QVariant> arguments,
                           QVariantMap options, QDeadlineTimer deadline, Cancellation::Token token = {});

// A plain method of the portal; false when it failed or did not answer by the
// deadline.
QCoro::Task<bool> callDirect(QDBusConnection bus, QString interface, QString method, QList<QVariant> arguments,
                             QDeadlineTimer deadline);

// Closes a request or session object of the portal without waiting.
void closeObject(QDBusConnection bus, const QString &objectPath, const QString &interface);

} // namespace PortalInputRequest
