/*
 * Calls desktop portal methods whose real result comes later, as a Response signal on a request
 * object. call() works out that object's path, subscribes to it, sends the method and then waits
 * in a PortalInputAnswer for the response, the deadline or a cancellation. A request left without
 * a response is closed. callDirect() serves methods whose plain reply is all that matters. The
 * waiting relies on timers and queued calls, so the calling thread needs a running event loop.
 */
#include "Tavrel/platform/PortalInputRequest.h"

#include <QAtomicInteger>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QPointer>
#include <QTimer>

#include <QCoroDBusPendingCall>
#include <QCoroSignal>

#include <algorithm>
#include <limits>
#include <memory>

namespace {

// The one answer a request waits for, after its method's reply: the
// Response, the deadline or the cancellation, whichever comes first. finished()
// is emitted once.
class PortalInputAnswer : public QObject {
    Q_OBJECT
public:
    std::optional<QDBusMessage> response;
    // Responses seen before the method's reply named the portal's unique
    // name; asking the bus for it first would block this thread.
    QList<QDBusMessage> early;
    // Empty until the method has replied; while it is, onResponse() stores messages instead of
    // judging them.
    QString portal;
    bool cancelled = false;
    // Tells call() that the answer came before it began to wait; finished() has then already been
    // emitted, and waiting for it would never end.
    bool over = false;

    // Replays the stored messages now that the sender is known. With early ones from ":1.90" and
    // ":1.7" and the portal at ":1.7", the first is dropped and the second becomes the response.
    void portalIs(const QString &name)
    {
        portal = name;
        for (const QDBusMessage &message : std::as_const(early)) {
            if (message.service() == portal) {
                onResponse(message);
                break;
            }
        }
        early.clear();
    }

    void finish()
    {
        if (over)
            return;
        over = true;
        Q_EMIT finished();
    }

Q_SIGNALS:
    void finished();

public Q_SLOTS:
    void onResponse(const QDBusMessage &message)
    {
        if (portal.isEmpty()) {
            early.append(message);
            return;
        }
        // The subscription names no sender, so the check is made here against the unique name that
        // answered the method. The first match is kept and later ones are ignored.
        if (response || message.service() != portal)
            return;
        response = message;
        finish();
    }
};

// The answer is left from inside one of its own signals: it goes once they
// returned.
struct AnswerDeleter {
    void operator()(PortalInputAnswer *answer) const { answer->deleteLater(); }
};

int remainingMs(const QDeadlineTimer &deadline)
{
    // Qt D-Bus takes -1 as its default timeout. remainingTime() is also -1 for a deadline that
    // never expires, and the clamp below would turn that into 1 ms.
    if (deadline.isForever())
        return -1;
    // An expired deadline still gives 1 ms, so the value never falls into the range with a special
    // meaning, and a very long one is cut to what an int holds.
    return int(std::clamp<qint64>(deadline.remainingTime(), 1, std::numeric_limits<int>::max()));
}

QString senderElement(const QDBusConnection &bus)
{
    // ":1.42" becomes "1_42".
    QString sender = bus.baseService();
    if (sender.startsWith(u':'))
        sender.remove(0, 1);
    sender.replace(u'.', u'_');
    return sender;
}

PortalInputRequest::Response responseOf(const QDBusMessage &message)
{
    PortalInputRequest::Response response;
    const QList<QVariant> arguments = message.arguments();
    if (!arguments.isEmpty())
        response.code = arguments[0].toUInt();
    if (arguments.size() > 1) {
        const QVariant results = arguments[1];
        // A map received over D-Bus usually arrives still packed in a QDBusArgument, which toMap()
        // cannot read; a map that is already unpacked takes the other branch.
        response.results = results.canConvert<QDBusArgument>() ? qdbus_cast<QVariantMap>(results.value<QDBusArgument>())
                                                               : results.toMap();
    }
    return response;
}

QAtomicInteger<quint64> tokenCounter;

const QString responseSignal = QStringLiteral("Response");
const QString handleToken = QStringLiteral("handle_token");

} // namespace

namespace PortalInputRequest {

QString newToken()
{
    // fetchAndAdd returns the old value, so the first token ends in 1. Relaxed order is enough, as
    // the numbers only have to differ between threads.
    return QStringLiteral("tavrel_input_%1").arg(tokenCounter.fetchAndAddRelaxed(1) + 1);
}

QCoro::Task<Response> call(QDBusConnection bus, QString interface, QString method, QList<QVariant> arguments,
                           QVariantMap options, QDeadlineTimer deadline, Cancellation::Token token)
{
    token.throwIfCancelled();
    if (!bus.isConnected())
        co_return Response{};
    const QString requestToken = newToken();
    // The portal builds the request's path from the caller's bus name and the token. For ":1.42"
    // and the first token it ends in "/request/1_42/tavrel_input_1".
    const QString requestPath = path + QStringLiteral("/request/") + senderElement(bus) + u'/' + requestToken;
    options.insert(handleToken, requestToken);

    std::unique_ptr<PortalInputAnswer, AnswerDeleter> answer(new PortalInputAnswer);
    // Connected before the method is sent, because the portal may emit Response before its reply
    // has been handled here, and a signal without a subscriber is lost.
    bus.connect(QString(), requestPath, requestInterface, responseSignal, answer.get(), SLOT(onResponse(QDBusMessage)));
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    // The options, token included, always go last, so callers leave them out of `arguments`.
    arguments.append(options);
    message.setArguments(arguments);
    const QDBusMessage reply = co_await bus.asyncCall(message, remainingMs(deadline));

    Response result;
    // An error reply means that no Response will follow, so the wait is skipped and the default
    // Response is returned.
    if (reply.type() == QDBusMessage::ReplyMessage && !token.isCancelled()) {
        answer->portalIs(reply.service());
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, answer.get(), &PortalInputAnswer::finish);
        QPointer<PortalInputAnswer> guard(answer.get());
        // The callback only queues its work, so the answer is changed on its own thread whichever
        // thread cancels.
        const Cancellation::Registration registration = token.onCancel([guard] {
            QMetaObject::invokeMethod(
                guard.data(),
                [guard] {
                    if (!guard)
                        return;
                    guard->cancelled = true;
                    guard->finish();
                },
                Qt::QueuedConnection);
        });
        // portalIs() may already have found the response among the early ones, in which case there
        // is nothing to wait for.
        if (!answer->over) {
            timer.start(std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())));
            co_await qCoro(answer.get(), &PortalInputAnswer::finished);
        }
        // Without a response the request is still open at the portal, and closing it also takes
        // away a dialog the user might otherwise answer in vain.
        if (answer->response)
            result = responseOf(*answer->response);
        else
            closeObject(bus, requestPath, requestInterface);
    }
    // The arguments must match those of connect() exactly, or the subscription would stay.
    bus.disconnect(QString(), requestPath, requestInterface, responseSignal, answer.get(),
                   SLOT(onResponse(QDBusMessage)));
    // A response that arrived before the cancellation is still returned. This also covers a
    // cancellation during the method call itself, when the block above was skipped.
    if (token.isCancelled() && !answer->response) {
        closeObject(bus, requestPath, requestInterface);
        throw CancellationError();
    }
    co_return result;
}

// For methods that answer without a request object. An error or a timeout gives false, and the
// contents of the reply are not passed on.
QCoro::Task<bool> callDirect(QDBusConnection bus, QString interface, QString method, QList<QVariant> arguments,
                             QDeadlineTimer deadline)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = co_await bus.asyncCall(message, remainingMs(deadline));
    co_return reply.type() == QDBusMessage::ReplyMessage;
}

void closeObject(QDBusConnection bus, const QString &objectPath, const QString &interface)
{
    // Sent without waiting for a reply, so an object that is already gone causes neither a delay
    // nor an error here.
    bus.send(QDBusMessage::createMethodCall(service, objectPath, interface, QStringLiteral("Close")));
}

} // namespace PortalInputRequest

#include "PortalInputRequest.moc"
