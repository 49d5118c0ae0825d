#include "Tavrel/platform/ProviderHttp.h"

#include "Tavrel/platform/ProviderHttpError.h"
#include "Tavrel/platform/Localization.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QIODevice>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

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
// goes: more than a small exchange costs. The exchanges' thread keeps the
// managers of finished exchanges; each carries one exchange at a time, so no
// request waits behind another's connection. A stream gets a manager of its
// own.
class ManagerShelf final : public QObject {
public:
    static constexpr qsizetype kept = 4;

    using QObject::QObject;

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
    QList<QPointer<QNetworkAccessManager>> m_idle;
};

// The manager of one exchange: from the shelf when one is given (a stream
// gets one for itself alone), back on it once the exchange is over, unless
// its connection may still be open.
struct Lease {
    QPointer<ManagerShelf> shelf;
    QPointer<QNetworkAccessManager> manager;
    QPointer<QNetworkReply> reply;
    bool connectionClosed = false;

    explicit Lease(ManagerShelf *from) : shelf(from), manager(shelf ? shelf->take() : newManager(nullptr)) {}
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    ~Lease() { end(); }

    void end()
    {
        if (!manager)
            return;
        // A reply still running when its exchange is dropped goes with its
        // own manager, as before.
        if (shelf && connectionClosed && (!reply || reply->isFinished()))
            shelf->giveBack(manager);
        else
            LaterDeleter()(manager);
        manager = nullptr;
    }
};

// Errors that Qt derives from the HTTP status (400 arrives as a protocol
// error): the exchange itself completed. Below 100 are transport failures.
bool statusError(QNetworkReply::NetworkError error)
{
    return int(error) >= 100;
}

// Qt closes a connection after a whole reply only when the reply says so,
// whatever the request said, and reads it as here. A server or proxy that
// keeps the connection against the request's "Connection: close" leaves it
// open in the manager, where the next exchange would go on it, and lose its
// request if the server drops it meanwhile.
bool replySaysClose(const QNetworkReply &reply)
{
    return reply.rawHeader("Connection").toLower().contains("close") ||
           reply.rawHeader("Proxy-Connection").toLower().contains("close");
}

// How an exchange ended, gathered on the thread it ran on and judged on the
// caller's.
struct Ending {
    bool tooLarge = false;
    bool refused = false;
    bool stopped = false; // the pieces' reader wanted no more
    bool pastDeadline = false;
    bool silent = false; // nothing came for the whole time-out
    std::exception_ptr pieceError;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QVariant status;
    QList<QPair<QByteArray, QByteArray>> headers;
    std::optional<qint64> announced;
    QByteArray encoding;
    qint64 received = 0;
    QByteArray data;
};

class Exchange;

// What an exchange and its caller share, from the thread each is on. A
// cancellation, or a caller that no longer waits, reaches a running exchange
// through here; what arrived goes the other way, a stream's pieces at most
// once per pace, then the ending.
struct Link {
    using TimePoint = std::chrono::steady_clock::time_point;

    QMutex mutex;
    Exchange *exchange = nullptr; // null before it starts and once it ended
    bool aborted = false;
    // The caller's side; null once it is gone.
    QObject *receiver = nullptr;
    std::function<void()> deliver; // runs on the receiver's thread
    std::chrono::milliseconds interval{0};
    QByteArray pieces;
    std::optional<Ending> ending;
    bool posted = false; // a delivery is on its way
    bool timed = false;  // a later one is set
    bool stop = false;   // the caller wants no more pieces
    std::optional<TimePoint> delivered;

    void abort();
    // On the exchange's thread: false once the caller wants no more.
    bool add(const QByteArray &piece);
    void end(Ending ended);
    // On the caller's thread, once a delivery is over: the pace counts from
    // its end, so that the next one finds a whole interval passed since
    // what this one showed.
    void handed();

private:
    void offer(QMutexLocker<QMutex> &lock);
};

// One exchange, run on the thread it was made on. Each piece of a 2xx body
// goes to `sink` when there is one (false: no more; what it throws ends the
// exchange and is kept), else into the ending's data. `ended` is called once,
// after the last piece.
class Exchange final : public QObject {
public:
    using Sink = std::function<bool(const QByteArray &piece)>;
    using Ended = std::function<void(Ending)>;

    Exchange(QNetworkRequest request, const QByteArray &verb, QByteArray body, const Options &options, Sink sink,
             ManagerShelf *shelf, std::shared_ptr<Link> link);
    ~Exchange() override;

    void abort()
    {
        if (m_raw && m_raw->isRunning())
            m_raw->abort();
    }
    void setEnded(Ended ended) { m_ended = std::move(ended); }

private:
    // Aborting from inside the reply's own signal makes Qt report the error
    // twice: queued.
    void abortSoon();
    void refuse();
    void take();
    void finish();
    bool over() const { return m_tooLarge || m_refused || m_stopped || m_pastDeadline || m_silent || m_pieceError; }

    Lease m_lease;
    std::unique_ptr<QNetworkReply, LaterDeleter> m_reply;
    QNetworkReply *m_raw = nullptr;
    std::shared_ptr<Link> m_link;
    Sink m_sink;
    Ended m_ended;
    qint64 m_maximum = 0;
    std::chrono::milliseconds m_timeout{0};
    bool m_finished = false;

    QByteArray m_data;
    qint64 m_received = 0;
    bool m_tooLarge = false;
    bool m_refused = false;
    bool m_stopped = false;
    bool m_pastDeadline = false;
    bool m_silent = false;
    std::exception_ptr m_pieceError;
    QElapsedTimer m_sinceProgress; // a byte either way, or the head
    std::optional<QTimer> m_silence;
    std::optional<QTimer> m_deadline;
};

void Link::abort()
{
    QMutexLocker lock(&mutex);
    aborted = true;
    stop = true;
    if (Exchange *running = exchange)
        QMetaObject::invokeMethod(running, [running] { running->abort(); }, Qt::QueuedConnection);
}

bool Link::add(const QByteArray &piece)
{
    QMutexLocker lock(&mutex);
    if (stop)
        return false;
    pieces += piece;
    offer(lock);
    return true;
}

void Link::end(Ending ended)
{
    QMutexLocker lock(&mutex);
    exchange = nullptr;
    ending = std::move(ended);
    offer(lock);
}

void Link::handed()
{
    QMutexLocker lock(&mutex);
    posted = false;
    delivered = std::chrono::steady_clock::now();
    offer(lock);
}

void Link::offer(QMutexLocker<QMutex> &lock)
{
    if (posted || !receiver || (pieces.isEmpty() && !ending))
        return;
    using namespace std::chrono;
    const milliseconds left =
        delivered ? interval - duration_cast<milliseconds>(steady_clock::now() - *delivered) : milliseconds(0);
    // The end goes at once, and so does a batch half the size of a reply's
    // read buffer: a fast server is never held back by the pace.
    if (left.count() > 0 && !ending && pieces.size() < readBufferBytes / 2) {
        if (!timed && exchange) {
            timed = true;
            const auto again = [this] {
                QMutexLocker relock(&mutex);
                timed = false;
                offer(relock);
            };
            // A timer set from the caller's thread would belong to no
            // thread's dispatcher and outlive the exchanges' thread at exit:
            // it is set on the exchange's own thread instead.
            if (QThread::currentThread() == exchange->thread())
                QTimer::singleShot(left, Qt::PreciseTimer, exchange, again);
            else
                QMetaObject::invokeMethod(exchange, again, Qt::QueuedConnection);
        }
        return;
    }
    posted = true;
    Q_UNUSED(lock)
    QMetaObject::invokeMethod(receiver, deliver, Qt::QueuedConnection);
}

Exchange::Exchange(QNetworkRequest request, const QByteArray &verb, QByteArray body, const Options &options, Sink sink,
                   ManagerShelf *shelf, std::shared_ptr<Link> link)
    : m_lease(sink ? nullptr : shelf), m_link(std::move(link)), m_sink(std::move(sink)),
      m_maximum(options.maximumBytes), m_timeout(options.timeout)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A stream keeps its own clock for the silence: Qt restarts its transfer
    // timer through a queued call at every piece, which wakes this thread
    // once more for each piece a server sends.
    const bool ownSilenceClock = bool(m_sink) && options.timeout.count() > 0;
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
    // would fail the request, which is never sent twice (a manager whose
    // server kept it anyway is not used again). No cookie passes from one
    // reply to a later request either.
    request.setRawHeader("Connection", "close");
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);

    // Read on this thread, by Qt, from the event loop: the reply is its
    // parent before that loop runs again.
    auto *upload = new OnceOnlyBody(std::move(body));
    QNetworkReply *raw = m_lease.manager->sendCustomRequest(request, verb, upload);
    upload->setParent(raw);
    m_lease.reply = raw;
    m_raw = raw;
    m_reply.reset(raw);
    raw->setReadBufferSize(readBufferBytes);
    // A reply with a body to upload starts at once, and Qt's network thread
    // drops a bound given before it has set the exchange up. Told again on
    // this thread's next turn, right behind Qt's own start, it holds; the
    // connection's start alone came too late when this thread was slow to
    // answer it (a loaded machine), and the network thread read without
    // bound meanwhile.
    QMetaObject::invokeMethod(
        raw, [raw] { raw->setReadBufferSize(readBufferBytes); }, Qt::QueuedConnection);
    connect(raw, &QNetworkReply::socketStartedConnecting, raw, [raw] { raw->setReadBufferSize(readBufferBytes); });

    const bool refuseStatus = options.refusedText.has_value();
    connect(raw, &QNetworkReply::metaDataChanged, this, [this, refuseStatus] {
        if (over())
            return;
        const QVariant status = m_raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (refuseStatus && status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
            // The status decides before the size: nothing of the body is kept.
            m_refused = true;
            refuse();
            return;
        }
        bool known = false;
        const qint64 announced = m_raw->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && announced > m_maximum)
            refuse();
    });
    connect(raw, &QNetworkReply::readyRead, this, &Exchange::take);

    if (ownSilenceClock) {
        m_sinceProgress.start();
        const auto moved = [this] { m_sinceProgress.start(); };
        connect(raw, &QNetworkReply::readyRead, this, moved);
        connect(raw, &QNetworkReply::metaDataChanged, this, moved);
        connect(raw, &QNetworkReply::uploadProgress, this, moved);
        m_silence.emplace();
        m_silence->setSingleShot(true);
        // Fires once per time-out at most, and looks back at the last progress.
        connect(&*m_silence, &QTimer::timeout, this, [this] {
            if (!m_raw->isRunning() || over())
                return;
            const qint64 left = m_timeout.count() - m_sinceProgress.elapsed();
            if (left > 0) {
                m_silence->start(int(left));
                return;
            }
            m_silent = true;
            m_raw->abort();
        });
        m_silence->start(options.timeout);
    }

    if (options.deadline) {
        m_deadline.emplace();
        m_deadline->setSingleShot(true);
        connect(&*m_deadline, &QTimer::timeout, this, [this] {
            if (!m_raw->isRunning() || over())
                return;
            m_pastDeadline = true;
            m_raw->abort();
        });
        m_deadline->start(*options.deadline);
    }

    connect(raw, &QNetworkReply::finished, this, &Exchange::finish);
    QMutexLocker lock(&m_link->mutex);
    m_link->exchange = this;
    // Cancelled before it could be reached.
    if (m_link->aborted)
        abortSoon();
    if (raw->isFinished())
        QMetaObject::invokeMethod(this, &Exchange::finish, Qt::QueuedConnection);
}

Exchange::~Exchange()
{
    QMutexLocker lock(&m_link->mutex);
    if (m_link->exchange == this)
        m_link->exchange = nullptr;
}

void Exchange::abortSoon()
{
    QMetaObject::invokeMethod(this, [this] { abort(); }, Qt::QueuedConnection);
}

void Exchange::refuse()
{
    m_tooLarge = true;
    m_data.clear();
    // At once: a queued abort waits behind every piece Qt's network thread
    // has already posted, and those keep filling memory meanwhile. The
    // finished signal is handled once only, so a second report is harmless.
    if (m_raw->isRunning())
        m_raw->abort();
}

void Exchange::take()
{
    if (over() || !m_raw->isOpen())
        return;
    // What has arrived, and one byte past the cap to see it passed: Qt
    // sizes a read's buffer by the length asked for, however little came.
    const qint64 wanted = std::min(m_raw->bytesAvailable(), m_maximum - m_received + 1);
    if (wanted <= 0)
        return;
    const QByteArray piece = m_raw->read(wanted);
    if (piece.isEmpty())
        return;
    m_received += piece.size();
    if (m_received > m_maximum) {
        refuse();
        return;
    }
    const int status = m_raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!m_sink || status < 200 || status > 299) {
        m_data += piece;
        return;
    }
    try {
        if (!m_sink(piece)) {
            m_stopped = true;
            abortSoon();
        }
    } catch (...) {
        m_pieceError = std::current_exception();
        abortSoon();
    }
}

void Exchange::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_deadline)
        m_deadline->stop();
    if (m_silence)
        m_silence->stop();
    // The end is read at once.
    take();

    Ending ending;
    ending.tooLarge = m_tooLarge;
    ending.refused = m_refused;
    ending.stopped = m_stopped;
    ending.pastDeadline = m_pastDeadline;
    ending.silent = m_silent;
    ending.pieceError = m_pieceError;
    ending.error = m_raw->error();
    ending.status = m_raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    ending.headers = m_raw->rawHeaderPairs();
    bool known = false;
    const qint64 announced = m_raw->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known)
        ending.announced = announced;
    ending.encoding = m_raw->rawHeader("Content-Encoding").trimmed().toLower();
    ending.received = m_received;
    ending.data = std::move(m_data);
    // Qt closes the connection of a reply it did not get whole (an abort
    // included).
    m_lease.connectionClosed =
        (ending.error != QNetworkReply::NoError && !statusError(ending.error)) || replySaysClose(*m_raw);
    // After a plain end the manager is back on the shelf before the caller
    // hears of it: a request it makes next would otherwise find the shelf
    // empty and start a manager, and its network thread, of its own. The
    // reply goes first. A reply cut short keeps its manager until it goes.
    if (!over() && ending.error == QNetworkReply::NoError) {
        m_raw = nullptr;
        m_reply.reset();
        m_lease.end();
    }
    if (Ended ended = std::move(m_ended))
        ended(std::move(ending));
    deleteLater();
}

// The thread that runs every exchange. Qt's network thread hands a reply
// each event (the head, each piece, the end) as a queued call to the reply's
// thread: run on the caller's, a server that sends a piece every millisecond
// would wake it (an interface thread) as often, and each exchange would set
// itself up there. Run here, the caller is woken for the ending, and for
// pieces once per pace.
class ExchangeThread final : public QThread {
public:
    static ExchangeThread *shared()
    {
        static QMutex mutex;
        QMutexLocker lock(&mutex);
        if (!s_shared) {
            s_shared = new ExchangeThread;
            // Ended by the application's thread, whichever asked first.
            if (QCoreApplication *application = QCoreApplication::instance())
                s_shared->moveToThread(application->thread());
            // Ended before the application is: its exchanges end with it.
            qAddPostRoutine([] {
                QMutexLocker endLock(&mutex);
                delete std::exchange(s_shared, nullptr);
            });
        }
        return s_shared;
    }

    // Where its exchanges live.
    QObject *home() const { return m_home; }
    ManagerShelf *shelf() const { return m_shelf; }

    ~ExchangeThread() override
    {
        QMetaObject::invokeMethod(m_home, [home = m_home] { delete home; }, Qt::BlockingQueuedConnection);
        quit();
        wait();
    }

private:
    ExchangeThread()
    {
        setObjectName(QStringLiteral("Tavrel exchanges"));
        m_home = new QObject;
        m_shelf = new ManagerShelf(m_home);
        m_home->moveToThread(this);
        start();
    }

    static inline ExchangeThread *s_shared = nullptr;
    QObject *m_home = nullptr;
    ManagerShelf *m_shelf = nullptr;
};

// The caller's side of an exchange run on the exchanges' thread. Each delivery
// hands everything that came since the last one to `onPiece`, at most once
// per pace; the last one carries the ending.
class Receiver final : public QObject {
public:
    Receiver(std::shared_ptr<Link> link, std::function<bool(const QByteArray &)> onPiece)
        : m_link(std::move(link)), m_onPiece(std::move(onPiece))
    {
        m_link->receiver = this;
        m_link->deliver = [this] { deliver(); };
    }

    struct Awaiter {
        Receiver *receiver;
        bool await_ready() const noexcept { return receiver->m_ending.has_value(); }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { receiver->m_waiter = waiter; }
        void await_resume() const noexcept {}
    };
    Awaiter ended() { return Awaiter{this}; }

    // The exchange's ending, with what happened on this side.
    Ending takeEnding()
    {
        Ending ending = std::move(*m_ending);
        if (m_stopped)
            ending.stopped = true;
        if (m_pieceError)
            ending.pieceError = m_pieceError;
        return ending;
    }

    // Gone with the task that waits: the exchange stops, and nothing more
    // reaches this side.
    void retire()
    {
        {
            QMutexLocker lock(&m_link->mutex);
            m_link->receiver = nullptr;
            m_link->deliver = nullptr;
        }
        m_retired = true;
        m_waiter = {};
        m_link->abort();
        LaterDeleter()(this);
    }

private:
    void deliver()
    {
        QByteArray pieces;
        std::optional<Ending> ending;
        {
            QMutexLocker lock(&m_link->mutex);
            pieces = std::exchange(m_link->pieces, QByteArray());
            ending = std::exchange(m_link->ending, std::nullopt);
        }
        if (m_retired)
            return;
        if (!pieces.isEmpty() && m_onPiece && !m_stopped && !m_pieceError) {
            try {
                if (!m_onPiece(pieces)) {
                    m_stopped = true;
                    m_link->abort();
                }
            } catch (...) {
                m_pieceError = std::current_exception();
                m_link->abort();
            }
        }
        m_link->handed();
        if (!ending)
            return;
        m_ending = std::move(ending);
        if (m_waiter)
            std::exchange(m_waiter, {}).resume();
    }

    std::shared_ptr<Link> m_link;
    std::function<bool(const QByteArray &)> m_onPiece;
    bool m_retired = false;
    bool m_stopped = false;
    std::exception_ptr m_pieceError;
    std::optional<Ending> m_ending;
    std::coroutine_handle<> m_waiter;
};

struct RetireReceiver {
    void operator()(Receiver *receiver) const { receiver->retire(); }
};

ProviderReply judge(Ending ending, const Options &options)
{
    if (options.token.isCancelled())
        throw CancellationError();
    if (ending.pieceError)
        std::rethrow_exception(ending.pieceError);
    if (ending.refused)
        throw BridgeError(*options.refusedText);
    if (ending.pastDeadline || ending.silent)
        throw ProviderHttpError(ProviderHttpError::Reason::timedOut,
                                L("%@ n’a pas répondu à temps.", options.serviceName));
    if (ending.tooLarge)
        throw ProviderHttpError(
            ProviderHttpError::Reason::tooLarge,
            options.tooLargeText.value_or(L("La réponse de %@ est trop volumineuse.", options.serviceName)));

    const QNetworkReply::NetworkError error = ending.error;
    const QVariant &status = ending.status;
    if (!ending.stopped) {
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
        if (ending.announced && ending.received < *ending.announced &&
            (ending.encoding.isEmpty() || ending.encoding == "identity"))
            throw ProviderHttpError(ProviderHttpError::Reason::interrupted, L("Connexion indisponible."));
    }

    ProviderReply result;
    result.status = status.toInt();
    if (options.refusedText && (result.status < 200 || result.status > 299))
        throw BridgeError(*options.refusedText);
    result.headers = std::move(ending.headers);
    result.body = std::move(ending.data);
    return result;
}

} // namespace

QCoro::Task<ProviderReply> send(QNetworkRequest request, QByteArray verb, QByteArray body, Options options)
{
    options.token.throwIfCancelled();
    auto link = std::make_shared<Link>();
    link->interval = options.pieceInterval.value_or(std::chrono::milliseconds(0));
    const std::unique_ptr<Receiver, RetireReceiver> receiver(new Receiver(link, options.onPiece));
    ExchangeThread *thread = ExchangeThread::shared();
    Options threadOptions = options;
    // The pieces' reader stays on this thread, with whatever it holds.
    threadOptions.onPiece = nullptr;
    const bool streamed = bool(options.onPiece);
    QObject *home = thread->home();
    ManagerShelf *shelf = thread->shelf();
    QMetaObject::invokeMethod(
        home,
        [home, shelf, link, streamed, request = std::move(request), verb, body = std::move(body),
         threadOptions = std::move(threadOptions)]() mutable {
            Exchange::Sink sink;
            if (streamed)
                sink = [link](const QByteArray &piece) { return link->add(piece); };
            auto *exchange =
                new Exchange(std::move(request), verb, std::move(body), threadOptions, std::move(sink), shelf, link);
            exchange->setParent(home);
            exchange->setEnded([link](Ending ending) { link->end(std::move(ending)); });
        },
        Qt::QueuedConnection);
    Cancellation::Registration cancelled = options.token.onCancel([link] { link->abort(); });
    co_await receiver->ended();
    cancelled.reset();
    co_return judge(receiver->takeEnding(), options);
}

} // namespace ProviderHttp
