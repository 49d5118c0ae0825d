#pragma once

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Cancellation.h"

#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QList>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <QCoroTask>

#include <optional>

// One question to the desktop portal (org.freedesktop.portal.Desktop) whose
// method answers with a Request object and later, often after a dialog, with
// that Request's Response signal. The Response is listened for on the
// request's predicted path before the method is called, so an answer given at
// once is never missed. Never blocks the calling thread; main thread only
// (the token may be cancelled from any thread).
namespace PortalRequest {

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

// The portal did not take the request, did not answer before the deadline, or
// is not there. Its message is a sentence for the user; the request is closed.
class Error : public BridgeError {
public:
    enum class Kind { refused, timedOut, noPortal };
    Error(Kind kind, QString message, QString dbusError = {})
        : BridgeError(std::move(message)), m_kind(kind), m_dbusError(std::move(dbusError))
    {}
    Kind kind() const { return m_kind; }
    // The D-Bus error's name when the portal refused the call.
    const QString &dbusError() const { return m_dbusError; }

private:
    Kind m_kind;
    QString m_dbusError;
};

// One stream of a screen-cast or remote-desktop session, as Start gives it:
// the PipeWire node, and the monitor's place and size in the compositor's
// logical coordinates (empty when the portal did not say).
struct Stream {
    quint32 node = 0;
    QPoint position;
    QSize size;
};

// SelectSources's "types": one monitor.
inline constexpr uint monitorSource = 1;

// The first of Start's "streams" (a(ua{sv})); nothing when there is none.
std::optional<Stream> firstStream(const QVariant &streams);

// A fresh token for "handle_token" or "session_handle_token": letters, digits
// and underscores, unique in the process.
QString newToken();

// The path the portal gives a request or session made by `bus` with `token`.
QString predictedPath(const QDBusConnection &bus, const QString &kind, const QString &token);

// Calls `method` of `interface` with `arguments` followed by `options`, to
// which a "handle_token" is added, and suspends until the request's Response.
// At the deadline it throws Error (timedOut); when `token` is cancelled,
// CancellationError; in both cases Request.Close is sent, so that the
// desktop's dialog goes away.
QCoro::Task<Response> call(QDBusConnection bus, QString interface, QString method, QList<QVariant> arguments,
                           QVariantMap options, QDeadlineTimer deadline, Cancellation::Token token = {});

// Closes a request or session object of the portal without waiting: it may
// already be gone.
void closeObject(QDBusConnection bus, const QString &objectPath, const QString &interface);

// A plain method of the portal (no Request), with the same deadline,
// cancellation and errors. Returns the reply's arguments.
QCoro::Task<QList<QVariant>> callDirect(QDBusConnection bus, QString interface, QString method,
                                        QList<QVariant> arguments, QDeadlineTimer deadline,
                                        Cancellation::Token token = {});

} // namespace PortalRequest
