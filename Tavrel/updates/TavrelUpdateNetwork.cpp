/*
 * Runs one download as a coroutine: signal handlers record the outcome in a shared Sink while
 * transfer() waits for the reply, then turns that record into a result or an exception. A handler
 * that ends the transfer records its reason before the abort, so the flag explains the failure
 * rather than the network error the abort causes. Body bytes pass through Sink::buffer, which is
 * the result itself in memory mode and a staging area emptied by writeBuffer() in file mode.
 */
#include "Tavrel/updates/TavrelUpdateNetwork.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/updates/TavrelUpdateRedirects.h"
#include "Tavrel/updates/TavrelUpdateSecurity.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCoroFuture>
#include <QFile>
#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace TavrelUpdateNetwork {

namespace {

constexpr qint64 pieceBytes = 65'536;
// This limit covers a stalled connection, the next one the whole transfer. A server sending a few
// bytes every 20 seconds never reaches the first but is stopped at 180 seconds.
constexpr int transferTimeoutMs = 30'000;
constexpr int overallDeadlineMs = 180'000;

struct LaterDeleter {
    void operator()(QObject *object) const
    {
        // Disconnecting first keeps the handlers from running between this point and the actual
        // deletion. Deletion is deferred because the coroutine may resume, and finish, inside a
        // signal of the very object being released.
        QObject::disconnect(object, nullptr, nullptr, nullptr);
        object->deleteLater();
    }
};

QString unavailable()
{
    return L("Le flux de mises à jour n’est pas disponible. Réessayez plus tard.");
}

// Reads errno, so it must be called before another system call can overwrite it.
FileError systemError()
{
    return FileError(QString::fromLocal8Bit(std::strerror(errno)));
}

// A new empty file, mode 0600 from its creation; whatever was there is
// replaced, never reused.
int createFresh(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // A missing file is fine, since there is then nothing to replace.
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        throw systemError();
    // O_EXCL makes the call fail if something reappears at the path after the unlink, a symbolic
    // link included.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw systemError();
    return fd;
}

// State shared by the handlers and the coroutine. It owns the descriptor, so the file is also
// closed when transfer() leaves by an exception.
struct Sink {
    int fd = -1;
    QByteArray buffer;
    qint64 received = 0;
    bool overLimit = false;
    bool refused = false; // status, redirect or declared length
    bool timedOut = false;
    bool cancelled = false;
    std::optional<FileError> writeError;

    ~Sink() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    bool writeBuffer()
    {
        qsizetype offset = 0;
        while (offset < buffer.size()) {
            // A write may take fewer bytes than offered: if 40,000 of 65,536 are taken, the next
            // round offers the remaining 25,536. A signal interruption just retries.
            const ssize_t written = ::write(fd, buffer.constData() + offset, size_t(buffer.size() - offset));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                writeError = systemError();
                return false;
            }
            offset += written;
        }
        // Keeps its capacity for the next piece.
        buffer.resize(0);
        return true;
    }
};

} // namespace

QCoro::Task<QByteArray> transfer(QUrl url, qint64 limit, std::optional<QString> file, Cancellation::Token cancellation,
                                 std::optional<Configuration> configuration)
{
    if (!TavrelUpdateSecurity::validURL(url) || url.host().isEmpty())
        TavrelUpdateSecurity::refuse();
    // Checked before createFresh(), so a call cancelled in advance leaves an existing file in
    // place.
    cancellation.throwIfCancelled();

    // A manager of its own: no cookie, cache or credential outlives the call,
    // and authentication requests go unanswered.
    std::unique_ptr<QNetworkAccessManager, LaterDeleter> manager(new QNetworkAccessManager);
    // The unique_ptr below owns the reply; automatic deletion would release it a second time.
    manager->setAutoDeleteReplies(false);
    manager->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
    if (configuration && configuration->proxy)
        manager->setProxy(*configuration->proxy);

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setRawHeader("User-Agent", userAgent);
    request.setTransferTimeout(transferTimeoutMs);
    if (configuration && !configuration->caCertificates.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        // Added to the default authorities, not put in their place.
        ssl.addCaCertificates(configuration->caCertificates);
        request.setSslConfiguration(ssl);
    }

    auto sink = std::make_shared<Sink>();
    // Created before the request is sent, so a file error costs no network access.
    if (file)
        sink->fd = createFresh(*file);
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(manager->get(request));
    QNetworkReply *raw = reply.get();
    // The socket is read no faster than the sink takes it.
    raw->setReadBufferSize(4 * pieceBytes);
    auto redirects = std::make_shared<TavrelUpdateRedirects>(url.host());

    // Queued: aborting from inside the reply's own signal makes Qt report
    // the error twice.
    auto stop = [raw] {
        QMetaObject::invokeMethod(
            raw,
            [raw] {
                if (raw->isRunning())
                    raw->abort();
            },
            Qt::QueuedConnection);
    };
    QObject::connect(raw, &QNetworkReply::redirected, raw, [raw, redirects, sink, stop](const QUrl &target) {
        // A relative target is resolved against the current address first. Under the user-verified
        // policy, Qt follows the hop when redirectAllowed() is emitted.
        if (redirects->allows(raw->url().resolved(target))) {
            Q_EMIT raw->redirectAllowed();
            return;
        }
        sink->refused = true;
        stop();
    });
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, sink, limit, stop] {
        const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int code = status.toInt();
        // A redirect's head arrives before redirected(): the redirect rule
        // decides about it there.
        const bool redirect = code == 301 || code == 302 || code == 303 || code == 305 || code == 307 || code == 308;
        if (redirect && !raw->rawHeader("Location").isEmpty())
            return;
        bool known = false;
        const qint64 declared = raw->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        // Refuses early on the headers alone: with a limit of 1,000, a declared 1,001 is refused
        // and 1,000 passes. Without a declared length, the count in the readyRead handler enforces
        // the limit.
        if (!status.isValid() || code < 200 || code > 299 || (known && declared > limit)) {
            sink->refused = true;
            stop();
        }
    });
    const bool toFile = file.has_value();
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, sink, limit, toFile, stop] {
        // Once the outcome is settled, data that arrives before the queued abort is left unread.
        if (sink->refused || sink->overLimit || sink->writeError || sink->cancelled)
            return;
        while (raw->bytesAvailable() > 0) {
            const qint64 room = limit - sink->received;
            // Asks for one byte more than still fits, to tell a body of exactly the limit from a
            // longer one. With a limit of 100 and 90 received, up to 11 bytes are read; getting 11
            // makes 101, and the first 10 are kept.
            const QByteArray piece = raw->read(std::min<qint64>(pieceBytes, std::max<qint64>(room, 0) + 1));
            if (piece.isEmpty())
                break;
            sink->received += piece.size();
            if (sink->received > limit) {
                // The bytes up to the limit still reach the file.
                sink->buffer += piece.left(piece.size() - (sink->received - limit));
                if (toFile)
                    sink->writeBuffer();
                sink->overLimit = true;
                stop();
                return;
            }
            sink->buffer += piece;
            if (toFile && sink->buffer.size() >= pieceBytes && !sink->writeBuffer()) {
                stop();
                return;
            }
        }
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, raw, [sink, stop] {
        sink->timedOut = true;
        stop();
    });
    deadline.start(overallDeadlineMs);
    Cancellation::Registration cancelled = cancellation.onCancel([raw, sink] {
        // The flag is set and the reply aborted in the reply's own thread, whichever thread
        // cancels.
        QMetaObject::invokeMethod(
            raw,
            [raw, sink] {
                sink->cancelled = true;
                if (raw->isRunning())
                    raw->abort();
            },
            Qt::QueuedConnection);
    });

    co_await raw;
    cancelled.reset();
    deadline.stop();
    // Bytes still held by the finished reply go through the same handler, so the limit and file
    // writes apply to them as well. This has to come before the flags are examined.
    if (!sink->refused && !sink->overLimit && !sink->writeError && raw->bytesAvailable() > 0)
        Q_EMIT raw->readyRead();

    // The order matters: an abort also leaves a network error on the reply, so the specific causes
    // are tested before the general one.
    if (cancellation.isCancelled() || sink->cancelled)
        throw CancellationError();
    if (sink->overLimit)
        TavrelUpdateSecurity::refuse();
    if (sink->writeError)
        throw *sink->writeError;
    if (sink->refused)
        throw BridgeError(unavailable());
    if (sink->timedOut || raw->error() != QNetworkReply::NoError)
        throw BridgeError(unavailable());

    if (!toFile)
        co_return std::move(sink->buffer);
    // Holds the tail that never reached the flush threshold, or the whole body if it was shorter
    // than 65,536 bytes.
    if (!sink->buffer.isEmpty() && !sink->writeBuffer())
        throw *sink->writeError;
    // A large package: its fsync must not hold the interface thread.
    const int fd = sink->fd;
    // errno belongs to each thread, so the pool thread returns its value and it is put back below
    // for systemError().
    QFuture<int> syncing = QtConcurrent::run(&BackgroundPool::shared(), [fd] { return ::fsync(fd) == 0 ? 0 : errno; });
    const int syncError = co_await syncing;
    sink->close();
    if (syncError != 0) {
        errno = syncError;
        throw systemError();
    }
    co_return QByteArray();
}

} // namespace TavrelUpdateNetwork
