#include "Tavrel/platform/ProviderHttp.h"

#include "Tavrel/platform/ProviderHttpError.h"
#include "Tavrel/platform/Localization.h"

#include <QCoroNetworkReply>
#include <QCoreApplication>
#include <QCoroSignal>
#include <QPointer>
#include <QThread>
#include <QElapsedTimer>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <algorithm>
#include <cstring>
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

// A request body that cannot be sent twice. Qt's HTTP/1 channel sends a
// request again, on a new connection, when the first one closes early; it
// rewinds the body for that, and a body that will not rewind makes the reply
// fail (ContentReSendError) instead. The provider has usually taken, and
// billed, the first copy. Qt may ask for that rewind after the reply's head
// has come, so none is ever granted: its other ask, at every 307 or 308, is
// for a redirect that is never followed.
class OnceOnlyBody final : public QIODevice {
public:
    explicit OnceOnlyBody(QByteArray bytes) : m_bytes(std::move(bytes))
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_bytes.size() - m_offset; }
    bool reset() override { return false; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = std::min<qint64>(maxSize, m_bytes.size() - m_offset);
        std::memcpy(data, m_bytes.constData() + m_offset, size_t(count));
        m_offset += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray m_bytes;
    qint64 m_offset = 0;
};

QNetworkAccessManager *newManager(QObject *parent)
{
    auto *manager = new QNetworkAccessManager(parent);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager->setAutoDeleteReplies(false);
    return manager;
}

// A manager starts a network thread of its own and waits for its end when it
// goes: more than a small exchange costs the interface thread. The
// application's thread keeps the managers of finished exchanges; each carries
// one exchange at a time, so no request waits behind another's connection.
// A stream still gets a manager of its own: read through a kept one, it cost
// the interface thread more per displayed update.
class ManagerShelf final : public QObject {
public:
    static constexpr qsizetype kept = 4;

    static ManagerShelf *forThisThread()
    {
        static QPointer<ManagerShelf> shelf;
        QCoreApplication *application = QCoreApplication::instance();
        if (!application || QThread::currentThread() != application->thread())
            return nullptr;
        // Gone with the application it belongs to.
        if (!shelf)
            shelf = new ManagerShelf(application);
        return shelf;
    }

    QNetworkAccessManager *take()
    {
        while (!m_idle.isEmpty()) {
            if (QNetworkAccessManager *manager = m_idle.takeLast())
                return manager;
        }
        return newManager(this);
    }

    void giveBack(QNetworkAccessManager *manager)
    {
        if (m_idle.size() < kept)
            m_idle.append(manager);
        else
            LaterDeleter()(manager);
    }

private:
    using QObject::QObject;
    QList<QPointer<QNetworkAccessManager>> m_idle;
};

// The manager of one exchange: from the shelf on the application's thread
// (a stream gets one for itself alone), back on it once the exchange is over.
struct Lease {
    QPointer<ManagerShelf> shelf;
    QPointer<QNetworkAccessManager> manager;
    QPointer<QNetworkReply> reply;

    explicit Lease(bool kept)
        : shelf(kept ? ManagerShelf::forThisThread() : nullptr), manager(shelf ? shelf->take() : newManager(nullptr))
    {}
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    ~Lease()
    {
        if (!manager)
            return;
        // A reply still running when its exchange is dropped goes with its
        // own manager, as before.
        if (shelf && (!reply || reply->isFinished()))
            shelf->giveBack(manager);
        else
            LaterDeleter()(manager);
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
    // A stream keeps its own clock for the silence: Qt restarts its transfer
    // timer through a queued call at every piece, which wakes this thread
    // once more for each piece a server sends.
    const bool ownSilenceClock = bool(options.onPiece) && options.timeout.count() > 0;
    request.setTransferTimeout(ownSilenceClock ? 0 : int(options.timeout.count()));
    // Only the HTTP/1 transport stops reading the socket while the read
    // buffer is full.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

    // Every request goes at most once, GETs too: they then say
    // "Content-Length: 0", the only way Qt lets a request go unbuffered. The
    // length is given, so Qt neither buffers the body nor chunks it.
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());

    // Each exchange on a connection of its own, as when every request had
    // its own manager: a kept connection the server has meanwhile closed
    // would fail the request, which is never sent twice. No cookie passes
    // from one reply to a later request either.
    request.setRawHeader("Connection", "close");
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);

    Lease lease(!options.onPiece);

    // Read on this thread, by Qt, from the event loop: the reply is its
    // parent before that loop runs again.
    auto *upload = new OnceOnlyBody(std::move(body));
    QNetworkReply *raw = lease.manager->sendCustomRequest(request, verb, upload);
    upload->setParent(raw);
    lease.reply = raw;
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(raw);
    raw->setReadBufferSize(readBufferBytes);
    // A reply with a body to upload starts at once, and Qt's network thread
    // drops a bound given before it has set the exchange up. Told again on
    // this thread's next turn, right behind Qt's own start, it holds; the
    // connection's start alone came too late when this thread was slow to
    // answer it (a loaded machine), and the network thread read without
    // bound meanwhile.
    QMetaObject::invokeMethod(
        raw, [raw] { raw->setReadBufferSize(readBufferBytes); }, Qt::QueuedConnection);
    QObject::connect(raw, &QNetworkReply::socketStartedConnecting, raw,
                     [raw] { raw->setReadBufferSize(readBufferBytes); });

    struct Progress {
        QByteArray data;
        qint64 received = 0;
        bool tooLarge = false;
        bool refused = false;
        bool stopped = false; // onPiece wanted no more
        bool pastDeadline = false;
        bool silent = false; // nothing came for the whole time-out
        QElapsedTimer sinceRead;
        QElapsedTimer sinceProgress; // a byte either way, or the head
        std::exception_ptr pieceError;
        bool ended() const { return tooLarge || refused || stopped || pastDeadline || silent || pieceError; }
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
        // What has arrived, and one byte past the cap to see it passed: Qt
        // sizes a read's buffer by the length asked for, however little came.
        const qint64 wanted = std::min(raw->bytesAvailable(), maximum - progress->received + 1);
        if (wanted <= 0)
            return;
        const QByteArray piece = raw->read(wanted);
        if (piece.isEmpty())
            return;
        progress->sinceRead.start();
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
    std::optional<QTimer> pacing;
    if (options.onPiece && options.pieceInterval) {
        pacing.emplace();
        pacing->setSingleShot(true);
        QObject::connect(&*pacing, &QTimer::timeout, raw, take);
        QObject::connect(raw, &QNetworkReply::readyRead, raw,
                         [raw, progress, take, timer = &*pacing, interval = *options.pieceInterval] {
                             if (progress->ended())
                                 return;
                             // Read now when an interval has passed since the last read, else
                             // when it will have; a buffer half full is read at once, so that a
                             // fast server is never held back by the pace.
                             const qint64 left = progress->sinceRead.isValid()
                                                     ? interval.count() - progress->sinceRead.elapsed()
                                                     : 0;
                             if (left <= 0 || raw->bytesAvailable() >= readBufferBytes / 2) {
                                 timer->stop();
                                 take();
                             } else if (!timer->isActive()) {
                                 timer->start(int(left));
                             }
                         });
    } else {
        QObject::connect(raw, &QNetworkReply::readyRead, raw, take);
    }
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

    std::optional<QTimer> silence;
    if (ownSilenceClock) {
        progress->sinceProgress.start();
        const auto moved = [progress] { progress->sinceProgress.start(); };
        QObject::connect(raw, &QNetworkReply::readyRead, raw, moved);
        QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, moved);
        QObject::connect(raw, &QNetworkReply::uploadProgress, raw, moved);
        silence.emplace();
        silence->setSingleShot(true);
        // Fires once per time-out at most, and looks back at the last progress.
        QObject::connect(&*silence, &QTimer::timeout, raw,
                         [raw, progress, timer = &*silence, timeout = options.timeout] {
                             if (!raw->isRunning() || progress->ended())
                                 return;
                             const qint64 left = timeout.count() - progress->sinceProgress.elapsed();
                             if (left > 0) {
                                 timer->start(int(left));
                                 return;
                             }
                             progress->silent = true;
                             raw->abort();
                         });
        silence->start(options.timeout);
    }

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
    if (silence)
        silence->stop();
    if (pacing)
        pacing->stop();
    take();

    if (options.token.isCancelled())
        throw CancellationError();
    if (progress->pieceError)
        std::rethrow_exception(progress->pieceError);
    if (progress->refused)
        throw BridgeError(*options.refusedText);
    if (progress->pastDeadline || progress->silent)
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
        // Closed before the head: Qt's second attempt was refused.
        if (!status.isValid())
            throw ProviderHttpError(ProviderHttpError::Reason::unreachable, L("Connexion indisponible."));
        // Refused after the head: the connection closed then, unless Qt
        // asked at a redirect, which ends a whole reply.
        if (error == QNetworkReply::ContentReSendError && status.toInt() != 307 && status.toInt() != 308)
            throw ProviderHttpError(ProviderHttpError::Reason::interrupted, L("Connexion indisponible."));
        if (error != QNetworkReply::NoError && !statusError(error))
            throw ProviderHttpError(ProviderHttpError::Reason::interrupted, L("Connexion indisponible."));
        // Qt ends a reply whose connection is already closed when it comes to
        // the body as complete, whatever length the head announced. A body
        // Qt has not unpacked is counted here byte for byte, so a short one
        // is a cut reply.
        bool known = false;
        const qint64 announced = raw->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        const QByteArray encoding = raw->rawHeader("Content-Encoding").trimmed().toLower();
        if (known && progress->received < announced && (encoding.isEmpty() || encoding == "identity"))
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
