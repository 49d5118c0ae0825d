/*
 * Performs one HTTP exchange and either returns the reply or throws. Signal handlers collect the
 * body up to a size limit and may abort early, leaving their reason in a shared Progress. Once the
 * reply has ended, send() checks cancellation, refused status, size, timeout and connection
 * failure in that order. Without a refusedText, a status such as 404 is returned to the caller
 * like a success.
 */
#include "Tavrel/engines/ProviderHttp.h"

#include "Tavrel/library/BridgeError.h"
#include "Tavrel/library/Localization.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>

// The first match wins, and a missing header gives the same empty result as an empty one.
QByteArray ProviderReply::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

namespace ProviderHttp {

namespace {

// The coroutine can resume from inside one of the reply's own signals, where deleting it at once
// would pull the object from under Qt. Disconnecting first keeps the handlers from running in the
// meantime.
struct LaterDeleter {
    void operator()(QObject *object) const
    {
        QObject::disconnect(object, nullptr, nullptr, nullptr);
        object->deleteLater();
    }
};

// Errors that Qt derives from the HTTP status (400 arrives as a protocol
// error): the exchange itself completed. Below 100 are transport failures.
bool statusError(QNetworkReply::NetworkError error)
{
    return int(error) >= 100;
}

} // namespace

QCoro::Task<ProviderReply> send(QNetworkRequest request, QByteArray verb, QByteArray body, Options options)
{
    options.token.throwIfCancelled();
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Qt applies this limit to a transfer without progress, so a slow but steady reply can last
    // longer.
    request.setTransferTimeout(int(options.timeout.count()));

    std::unique_ptr<QNetworkAccessManager, LaterDeleter> manager(new QNetworkAccessManager);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // The unique_ptr below owns the reply; automatic deletion would free it a second time. Being
    // declared after the manager, the reply is released first.
    manager->setAutoDeleteReplies(false);

    QNetworkReply *raw =
        body.isEmpty() && verb == "GET" ? manager->get(request) : manager->sendCustomRequest(request, verb, body);
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(raw);

    struct Progress {
        QByteArray data;
        bool tooLarge = false;
        bool refused = false;
    };
    auto progress = std::make_shared<Progress>();
    const qint64 maximum = options.maximumBytes;
    auto refuse = [raw, progress] {
        // Also set for a refused status, because this flag is what stops readyRead from collecting
        // more.
        progress->tooLarge = true;
        progress->data.clear();
        // Queued: aborting from inside the reply's own signal makes Qt report
        // the error twice.
        QMetaObject::invokeMethod(
            raw,
            [raw] {
                if (raw->isRunning())
                    raw->abort();
            },
            Qt::QueuedConnection);
    };
    const bool refuseStatus = options.refusedText.has_value();
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, progress, maximum, refuse, refuseStatus] {
        const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (refuseStatus && status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
            // The status decides before the size: nothing of the body is kept.
            progress->refused = true;
            refuse();
            return;
        }
        bool known = false;
        // An announced length allows refusal before the body arrives. When there is none,
        // readyRead does the counting.
        const qint64 announced = raw->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && announced > maximum && !progress->tooLarge)
            refuse();
    });
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, progress, maximum, refuse] {
        if (progress->tooLarge)
            return;
        const qint64 room = maximum - progress->data.size();
        // Reads one byte past the room left to tell full from too large: with a maximum of 10 and
        // 8 held, up to 3 are read, and 11 is refused while exactly 10 passes.
        progress->data += raw->read(room + 1);
        if (progress->data.size() > maximum)
            refuse();
    });
    // The abort is queued to the reply's own thread, whichever thread cancels. The registration is
    // reset after the wait, before the reply goes away.
    Cancellation::Registration cancelled = options.token.onCancel([raw] {
        QMetaObject::invokeMethod(
            raw,
            [raw] {
                // The reply may have finished while this call was queued.
                if (raw->isRunning())
                    raw->abort();
            },
            Qt::QueuedConnection);
    });

    co_await raw;
    cancelled.reset();

    // Picks up bytes that no readyRead call took, under the same limit.
    if (!progress->tooLarge && raw->bytesAvailable() > 0) {
        progress->data += raw->read(maximum - progress->data.size() + 1);
        if (progress->data.size() > maximum) {
            progress->tooLarge = true;
            progress->data.clear();
        }
    }
    // An abort made here ends as OperationCanceledError, which below means a timeout. The recorded
    // reasons must therefore be tested before the network error.
    if (options.token.isCancelled())
        throw CancellationError();
    if (progress->refused)
        throw BridgeError(*options.refusedText);
    if (progress->tooLarge)
        throw BridgeError(options.tooLargeText.value_or(L("Connexion indisponible.")));

    const QNetworkReply::NetworkError error = raw->error();
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
        throw BridgeError(L("%@ n’a pas répondu à temps.", options.serviceName));
    if (!status.isValid() || (error != QNetworkReply::NoError && !statusError(error)))
        throw BridgeError(L("Connexion indisponible."));

    ProviderReply result;
    result.status = status.toInt();
    // Tests the final status again, so a refused reply is not returned even if the metadata
    // handler did not see its status.
    if (options.refusedText && (result.status < 200 || result.status > 299))
        throw BridgeError(*options.refusedText);
    result.headers = raw->rawHeaderPairs();
    result.body = std::move(progress->data);
    co_return result;
}

} // namespace ProviderHttp
