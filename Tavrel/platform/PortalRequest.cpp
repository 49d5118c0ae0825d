/*
 * Carries out D-Bus calls to the desktop portal as coroutines: the reply, the Response signal, the
 * deadline and the cancellation all end up as fields of one wait object and one signal, settled().
 * call() and callDirect() create the wait, let PortalWaitArms send the message and arm the rest,
 * then look at the fields and suspend until the next settled(). call() also needs a Response that
 * matches by path and sender, while callDirect() is done at the reply. The remaining helpers build
 * tokens and object paths, sort D-Bus errors into kinds and unpack the stream list that Start
 * returns.
 */
#include "Tavrel/platform/PortalRequest.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/NextEmission.h"

#include <QAtomicInteger>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

namespace {

// Everything one request waits for, gathered on the calling thread: the
// method's reply, the Response signal, the deadline and the cancellation.
// Each arrival emits settled(); the coroutine looks at what it has.
class PortalRequestWait : public QObject {
    Q_OBJECT
public:
    // Empty until the call finishes. An error message lands here too, so its type must be checked
    // before its arguments are used.
    std::optional<QDBusMessage> reply;
    // Responses on any of the paths listened to, with their sender: the
    // portal's unique name is only known from its reply, and a Response may
    // be handled before it.
    QList<QDBusMessage> responses;
    bool timedOut = false;
    bool cancelled = false;

Q_SIGNALS:
    void settled();

public Q_SLOTS:
    // Connected by its signature as text, so a change here must be repeated in both SLOT() strings
    // of call(). It only stores: which message counts is decided in responseFrom(), once the reply
    // is known.
    void onResponse(const QDBusMessage &message)
    {
        responses.append(message);
        Q_EMIT settled();
    }
};

QString busNameElement(const QDBusConnection &bus)
{
    // ":1.42" becomes "1_42".
    QString sender = bus.baseService();
    if (sender.startsWith(u':'))
        sender.remove(0, 1);
    sender.replace(u'.', u'_');
    return sender;
}

// The timeout in the form QtDBus takes, where -1 asks for its default.
int remainingMs(const QDeadlineTimer &deadline)
{
    if (deadline.isForever())
        return -1;
    // A deadline already passed gives 1 ms, not 0, and a very long one is capped so that the
    // narrowing cannot wrap: 3000000000 ms becomes 2147483647.
    return int(std::clamp<qint64>(deadline.remainingTime(), 1, std::numeric_limits<int>::max()));
}

// The kind matters to callers: startCast() gives up its restore token on `refused` only, so an
// absent portal or a missing reply must not end up in that last case.
PortalRequest::Error callError(const QDBusMessage &reply)
{
    const QString name = reply.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface") ||
        name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
        return PortalRequest::Error(PortalRequest::Error::Kind::noPortal,
                                    L("Le portail du bureau ne propose pas cette fonction dans cette session."), name);
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
        return PortalRequest::Error(PortalRequest::Error::Kind::timedOut,
                                    L("Le portail du bureau n’a pas répondu à temps."), name);
    return PortalRequest::Error(PortalRequest::Error::Kind::refused,
                                L("Le portail du bureau a refusé la demande : %@", reply.errorMessage()), name);
}

// Sends the method call whose reply `wait` gets, and arms the deadline and
// the cancellation (which may come from another thread).
struct PortalWaitArms {
    // Destroyed with this struct, so the timer cannot fire once the coroutine that holds it has
    // finished.
    QTimer timer;
    Cancellation::Registration registration;

    PortalWaitArms(PortalRequestWait *wait, QDBusConnection &bus, const QString &interface, const QString &method,
                   const QList<QVariant> &arguments, const QDeadlineTimer &deadline, const Cancellation::Token &token)
    {
        QDBusMessage message =
            QDBusMessage::createMethodCall(PortalRequest::service, PortalRequest::path, interface, method);
        message.setArguments(arguments);
        // A child of `wait`, so that it lives as long as the object its handler writes to.
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, remainingMs(deadline)), wait);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, wait, [wait](QDBusPendingCallWatcher *call) {
            wait->reply = call->reply();
            Q_EMIT wait->settled();
        });
        if (!deadline.isForever()) {
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, wait, [wait] {
                wait->timedOut = true;
                Q_EMIT wait->settled();
            });
            // A deadline already passed starts a zero timer. It still fires from the event loop,
            // so the coroutine meets the timeout on its usual path.
            timer.start(std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())));
        }
        QPointer<PortalRequestWait> guard(wait);
        // The callback runs in whichever thread cancels. The queued call moves the work to the
        // wait's own thread, so the fields are written there only and the coroutine is not resumed
        // from inside the cancelling call.
        registration = token.onCancel([guard] {
            QMetaObject::invokeMethod(
                guard.data(),
                [guard] {
                    if (!guard)
                        return;
                    guard->cancelled = true;
                    Q_EMIT guard->settled();
                },
                Qt::QueuedConnection);
        });
    }
};

// Gives the first stored Response from `requestPath` and, when `portal` is known, from that
// sender; others are skipped, since the subscription accepts any sender.
std::optional<PortalRequest::Response> responseFrom(const QList<QDBusMessage> &responses, const QString &portal,
                                                    const QString &requestPath)
{
    for (const QDBusMessage &message : responses) {
        if (message.path() != requestPath || (!portal.isEmpty() && message.service() != portal))
            continue;
        const QList<QVariant> arguments = message.arguments();
        PortalRequest::Response response;
        // A Response without arguments keeps the default code `ended`, so it does not count as a
        // success.
        if (!arguments.isEmpty())
            response.code = arguments[0].toUInt();
        if (arguments.size() > 1) {
            const QVariant results = arguments[1];
            // A map inside a D-Bus message may arrive still marshalled, as a QDBusArgument, or
            // already as a QVariantMap; toMap() alone would give an empty map for the first.
            if (results.canConvert<QDBusArgument>())
                response.results = qdbus_cast<QVariantMap>(results.value<QDBusArgument>());
            else
                response.results = results.toMap();
        }
        return response;
    }
    return std::nullopt;
}

// Relaxed order is enough: only the uniqueness of each number matters, and no other data is
// published with it.
QAtomicInteger<quint64> tokenCounter;

// The wait is often left from inside one of its own signals (a reply
// watcher's, a timer's): it goes once they returned.
struct PortalWaitDeleter {
    void operator()(PortalRequestWait *wait) const { wait->deleteLater(); }
};
using PortalWaitPointer = std::unique_ptr<PortalRequestWait, PortalWaitDeleter>;

} // namespace

namespace PortalRequest {

// The counter makes the token unique in the process, and the random number is padded to eight hex
// digits: first call with 0xbeef gives "tavrel_1_0000beef". The result must stay valid as one
// element of an object path.
QString newToken()
{
    return QStringLiteral("tavrel_%1_%2")
        .arg(tokenCounter.fetchAndAddRelaxed(1) + 1)
        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
}

// With the bus name ":1.42", kind "request" and token "tavrel_1_0000beef" this gives
// "/org/freedesktop/portal/desktop/request/1_42/tavrel_1_0000beef".
QString predictedPath(const QDBusConnection &bus, const QString &kind, const QString &token)
{
    return path + u'/' + kind + u'/' + busNameElement(bus) + u'/' + token;
}

// The parameters are taken by value because the coroutine still uses them after it has suspended,
// when the caller's own objects may be gone.
QCoro::Task<Response> call(QDBusConnection bus, QString interface, QString method, QList<QVariant> arguments,
                           QVariantMap options, QDeadlineTimer deadline, Cancellation::Token token)
{
    token.throwIfCancelled();
    if (!bus.isConnected())
        throw Error(Error::Kind::noPortal, L("Le portail du bureau ne répond pas : aucun bus de session."));
    const QString handleToken = newToken();
    QString requestPath = predictedPath(bus, QStringLiteral("request"), handleToken);
    // Replaces a "handle_token" the caller may have set: the path listened to is built from this
    // one.
    options.insert(QStringLiteral("handle_token"), handleToken);

    PortalWaitPointer wait(new PortalRequestWait);
    // Any sender: the portal's unique name is checked against its reply, and
    // asking the bus for it now would block this thread.
    const auto listen = [&](const QString &at) {
        bus.connect(QString(), at, requestInterface, QStringLiteral("Response"), wait.get(),
                    SLOT(onResponse(QDBusMessage)));
    };
    const auto stopListening = [&](const QString &at) {
        bus.disconnect(QString(), at, requestInterface, QStringLiteral("Response"), wait.get(),
                       SLOT(onResponse(QDBusMessage)));
    };
    listen(requestPath);
    QString extraPath;

    arguments.append(options);
    PortalWaitArms arms(wait.get(), bus, interface, method, arguments, deadline, token);

    std::optional<Response> response;
    QString portal;
    // The order of the checks settles ties: an error reply first, then a matching Response, then
    // the deadline or the cancellation. An answer stored just before the timer fires is therefore
    // still returned.
    while (true) {
        // The call failed, so there is no request to close, and only the predicted path has been
        // listened to so far.
        if (wait->reply && wait->reply->type() != QDBusMessage::ReplyMessage) {
            stopListening(requestPath);
            throw callError(*wait->reply);
        }
        // An empty `portal` marks the first pass that has the reply; later passes must not handle
        // the handle again.
        if (wait->reply && portal.isEmpty()) {
            portal = wait->reply->service();
            // Portals older than 0.9 chose their own path: follow it.
            const QList<QVariant> replied = wait->reply->arguments();
            const QString handle = replied.isEmpty() ? QString() : replied[0].value<QDBusObjectPath>().path();
            if (!handle.isEmpty() && handle != requestPath) {
                extraPath = handle;
                listen(extraPath);
                requestPath = handle;
            }
        }
        // Responses that came before the reply stay in the list until here, because the sender and
        // the final path are not settled earlier.
        if (wait->reply) {
            response = responseFrom(wait->responses, portal, requestPath);
            if (response)
                break;
        }
        if (wait->timedOut || wait->cancelled) {
            // Without a reply yet, this is still the predicted path, which is the best name known
            // for the request.
            closeObject(bus, requestPath, requestInterface);
            break;
        }
        co_await Async::nextEmission(wait.get(), &PortalRequestWait::settled);
    }
    // `requestPath` may have moved to the portal's own handle, so the first path is worked out
    // again from the same token.
    stopListening(predictedPath(bus, QStringLiteral("request"), handleToken));
    if (!extraPath.isEmpty())
        stopListening(extraPath);
    if (response)
        co_return *response;
    // When both flags are set, the cancellation is reported and not the timeout.
    if (wait->cancelled)
        throw CancellationError();
    throw Error(Error::Kind::timedOut, L("Le portail du bureau n’a pas répondu à temps."));
}

void closeObject(QDBusConnection bus, const QString &objectPath, const QString &interface)
{
    bus.send(QDBusMessage::createMethodCall(service, objectPath, interface, QStringLiteral("Close")));
}

// There is no Response to match and no request to close, so the first arrival ends the wait. A
// reply wins over a cancellation, and a cancellation over the deadline.
QCoro::Task<QList<QVariant>> callDirect(QDBusConnection bus, QString interface, QString method,
                                        QList<QVariant> arguments, QDeadlineTimer deadline, Cancellation::Token token)
{
    token.throwIfCancelled();
    if (!bus.isConnected())
        throw Error(Error::Kind::noPortal, L("Le portail du bureau ne répond pas : aucun bus de session."));
    PortalWaitPointer wait(new PortalRequestWait);
    PortalWaitArms arms(wait.get(), bus, interface, method, arguments, deadline, token);
    while (!wait->reply && !wait->timedOut && !wait->cancelled)
        co_await Async::nextEmission(wait.get(), &PortalRequestWait::settled);
    if (wait->reply) {
        if (wait->reply->type() != QDBusMessage::ReplyMessage)
            throw callError(*wait->reply);
        co_return wait->reply->arguments();
    }
    if (wait->cancelled)
        throw CancellationError();
    throw Error(Error::Kind::timedOut, L("Le portail du bureau n’a pas répondu à temps."));
}

namespace {

// Reads a structure of two integers. QSize serves only as a pair here: for a position, width is x
// and height is y.
std::optional<QSize> integerPair(const QVariant &value)
{
    if (!value.canConvert<QDBusArgument>())
        return std::nullopt;
    // Must be const: on a non-const QDBusArgument, beginStructure() is the overload that writes.
    const QDBusArgument argument = value.value<QDBusArgument>();
    int first = 0;
    int second = 0;
    argument.beginStructure();
    argument >> first >> second;
    argument.endStructure();
    return QSize(first, second);
}

} // namespace

std::optional<Stream> firstStream(const QVariant &streams)
{
    if (!streams.canConvert<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = streams.value<QDBusArgument>();
    std::optional<Stream> found;
    argument.beginArray();
    while (!argument.atEnd()) {
        quint32 node = 0;
        QVariantMap properties;
        argument.beginStructure();
        argument >> node >> properties;
        argument.endStructure();
        // Later streams are still read, then dropped, so that the loop reaches the end of the
        // array before endArray().
        if (found)
            continue;
        found = Stream{node, {}, {}};
        // A size such as 0 by 600 counts as not given. The field then stays empty, and castOnce()
        // takes the frame's own size.
        if (const auto size = integerPair(properties.value(QStringLiteral("size"))); size && !size->isEmpty())
            found->size = *size;
        if (const auto position = integerPair(properties.value(QStringLiteral("position"))))
            found->position = QPoint(position->width(), position->height());
    }
    argument.endArray();
    return found;
}

} // namespace PortalRequest

#include "PortalRequest.moc"
