#include "Tavrel/platform/ProviderHttp.h"

#include "Tavrel/platform/ProviderHttpError.h"
#include "Tavrel/platform/Localization.h"

#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <exception>
#include <memory>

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

struct LaterDeleter {
    void operator()(QObject *object) const
    {
        QObject::disconnect(object, nullptr, nullptr, nullptr);
        object->deleteLater();
    }
};

// What the reply may hold that was received but not yet read. Without a
// bound, Qt's network thread reads as fast as the peer sends, whatever the
// cap says.
constexpr qint64 readBufferBytes = 256 * 1024;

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
    request.setTransferTimeout(int(options.timeout.count()));
    // Only the HTTP/1 transport stops reading the socket while the read
    // buffer is full.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

    std::unique_ptr<QNetworkAccessManager, LaterDeleter> manager(new QNetworkAccessManager);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager->setAutoDeleteReplies(false);

    QNetworkReply *raw =
        body.isEmpty() && verb == "GET" ? manager->get(request) : manager->sendCustomRequest(request, verb, body);
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(raw);
    raw->setReadBufferSize(readBufferBytes);

    struct Progress {
        QByteArray data;
        qint64 received = 0;
        bool tooLarge = false;
        bool refused = false;
        bool stopped = false; // onPiece wanted no more
        bool pastDeadline = false;
        std::exception_ptr pieceError;
        bool ended() const { return tooLarge || refused || stopped || pastDeadline || pieceError; }
    };
    auto progress = std::make_shared<Progress>();
    const qint64 maximum = options.maximumBytes;
    auto abortSoon = [raw] {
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
    auto refuse = [progress, raw] {
        progress->tooLarge = true;
        progress->data.clear();
        // At once: a queued abort waits behind every piece Qt's network thread
        // has already posted, and those keep filling memory meanwhile. The
        // finished signal is awaited once only, so a second report is harmless.
        if (raw->isRunning())
            raw->abort();
    };
    const bool refuseStatus = options.refusedText.has_value();
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, progress, maximum, refuse, refuseStatus] {
        if (progress->ended())
            return;
        const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (refuseStatus && status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
            // The status decides before the size: nothing of the body is kept.
            progress->refused = true;
            refuse();
            return;
        }
        bool known = false;
        const qint64 announced = raw->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && announced > maximum)
            refuse();
    });
    const std::function<bool(const QByteArray &)> onPiece = options.onPiece;
    auto take = [raw, progress, maximum, refuse, abortSoon, onPiece] {
        if (progress->ended() || !raw->isOpen())
            return;
        const QByteArray piece = raw->read(maximum - progress->received + 1);
        if (piece.isEmpty())
            return;
        progress->received += piece.size();
        if (progress->received > maximum) {
            refuse();
            return;
        }
        const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (!onPiece || status < 200 || status > 299) {
            progress->data += piece;
            return;
        }
        try {
            if (!onPiece(piece)) {
                progress->stopped = true;
                abortSoon();
            }
        } catch (...) {
            progress->pieceError = std::current_exception();
            abortSoon();
        }
    };
    QObject::connect(raw, &QNetworkReply::readyRead, raw, take);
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

    std::optional<QTimer> deadline;
    if (options.deadline) {
        deadline.emplace();
        deadline->setSingleShot(true);
        QObject::connect(&*deadline, &QTimer::timeout, raw, [raw, progress] {
            if (!raw->isRunning() || progress->ended())
                return;
            progress->pastDeadline = true;
            raw->abort();
        });
        deadline->start(*options.deadline);
    }

    if (!raw->isFinished())
        co_await qCoro(raw, &QNetworkReply::finished);
    cancelled.reset();
    if (deadline)
        deadline->stop();
    take();

    if (options.token.isCancelled())
        throw CancellationError();
    if (progress->pieceError)
        std::rethrow_exception(progress->pieceError);
    if (progress->refused)
        throw BridgeError(*options.refusedText);
    if (progress->pastDeadline)
        throw ProviderHttpError(ProviderHttpError::Reason::timedOut,
                                L("%@ n’a pas répondu à temps.", options.serviceName));
    if (progress->tooLarge)
        throw ProviderHttpError(
            ProviderHttpError::Reason::tooLarge,
            options.tooLargeText.value_or(L("La réponse de %@ est trop volumineuse.", options.serviceName)));

    const QNetworkReply::NetworkError error = raw->error();
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!progress->stopped) {
        if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
            throw ProviderHttpError(ProviderHttpError::Reason::timedOut,
                                    L("%@ n’a pas répondu à temps.", options.serviceName));
        if (!status.isValid())
            throw ProviderHttpError(ProviderHttpError::Reason::unreachable, L("Connexion indisponible."));
        if (error != QNetworkReply::NoError && !statusError(error))
            throw ProviderHttpError(ProviderHttpError::Reason::interrupted, L("Connexion indisponible."));
    }

    ProviderReply result;
    result.status = status.toInt();
    if (options.refusedText && (result.status < 200 || result.status > 299))
        throw BridgeError(*options.refusedText);
    result.headers = raw->rawHeaderPairs();
    result.body = std::move(progress->data);
    co_return result;
}

} // namespace ProviderHttp
