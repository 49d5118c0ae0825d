/*
 * Wraps the item operations a subclass supplies with a cache of which items hold text, and with a
 * read that can be awaited. Completed look-ups pass through remember() and writes through
 * forget(), so hasText() can often answer without the keychain. readAsync() starts a look-up
 * through beginLookup() and sleeps on a relay signal; an answer, a cancellation and the deadline
 * all raise that same signal, and the state left behind tells them apart. The cache has its own
 * mutex, which is not held during a keychain call.
 */
#include "Tavrel/platform/Keychain.h"

#include "Tavrel/platform/ReplaceableShared.h"
#include "Tavrel/platform/SecretServiceKeychain.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QMutexLocker>
#include <QPointer>
#include <QStringDecoder>
#include <QThreadPool>
#include <QTimer>

namespace {

// Woken on the reading thread when a look-up ends, is stopped or runs out of
// time.
class KeychainReadRelay : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void ended();
};

// Shared by the waiting coroutine and the look-up's callback, so an answer that comes after the
// wait was given up still has somewhere to go.
struct PendingLookup {
    QMutex mutex;
    std::optional<Keychain::Lookup> result;
};

// Emits `ended` on the application's thread, if the relay still exists then.
void wakeReader(const QPointer<KeychainReadRelay> &relay)
{
    // Queued, so the relay is tested when the call is delivered, by which time the read may have
    // ended and destroyed it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [relay] {
            if (relay)
                Q_EMIT relay->ended();
        },
        Qt::QueuedConnection);
}

ReplaceableShared<Keychain> &sharedSlot()
{
    static ReplaceableShared<Keychain> slot;
    return slot;
}

// The separator keeps pairs apart: without it, ("ab", "c") and ("a", "bc") would share one entry.
QString cacheKey(const QString &service, const QString &account)
{
    // A NUL cannot appear in either attribute value sent over D-Bus.
    return service + QChar(u'\0') + account;
}

} // namespace

Keychain::~Keychain() = default;

std::shared_ptr<Keychain> Keychain::shared()
{
    return sharedSlot().get<SecretServiceKeychain>();
}

void Keychain::setShared(std::shared_ptr<Keychain> keychain)
{
    sharedSlot().set(std::move(keychain));
}

std::optional<QString> keychainText(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of waiting for more bytes.
    // The conversion happens when the result becomes a QString, so hasError() is asked after that.
    // Empty input gives an empty text, not nullopt.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

Keychain::Lookup Keychain::read(const QString &service, const QString &account)
{
    Lookup lookup = lookupItem(service, account);
    remember(service, account, lookup);
    return lookup;
}

QCoro::Task<Keychain::Lookup> Keychain::readAsync(QString service, QString account, Cancellation::Token token,
                                                  std::chrono::milliseconds deadline)
{
    token.throwIfCancelled();
    auto pending = std::make_shared<PendingLookup>();
    auto relay = std::make_unique<KeychainReadRelay>();
    const QPointer<KeychainReadRelay> target(relay.get());
    // Separate from the caller's token, because the deadline must be able to stop the look-up too.
    Cancellation abandon;
    beginLookup(
        service, account,
        [pending, target](Lookup lookup) {
            {
                QMutexLocker lock(&pending->mutex);
                pending->result = std::move(lookup);
            }
            wakeReader(target);
        },
        abandon.token());
    // Cancelling only wakes the coroutine; the exception is thrown below, after the wait.
    Cancellation::Registration cancelled = token.onCancel([target] { wakeReader(target); });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, relay.get(), &KeychainReadRelay::ended);
    timer.start(deadline);

    auto ended = qCoro(relay.get(), &KeychainReadRelay::ended);
    co_await ended;
    cancelled.reset();
    timer.stop();
    std::optional<Lookup> result;
    {
        QMutexLocker lock(&pending->mutex);
        result = pending->result;
    }
    // Tested before the result: a cancelled read throws even if an answer came in meanwhile, and
    // caches nothing.
    if (token.isCancelled()) {
        abandon.cancel();
        throw CancellationError();
    }
    // Neither cancelled nor answered, so the deadline ended the wait. The cache keeps what it had.
    if (!result) {
        abandon.cancel();
        co_return Lookup{Status::failure, {}};
    }
    remember(service, account, *result);
    co_return *result;
}

void Keychain::beginLookup(const QString &service, const QString &account, std::function<void(Lookup)> done,
                           Cancellation::Token abandon)
{
    // A keychain held by a handle (the shared one) stays alive until its
    // look-up ends, even when another is installed meanwhile.
    std::shared_ptr<Keychain> owner = weak_from_this().lock();
    // `abandon` is tested once, before the keychain is asked. A look-up already under way runs to
    // its end, and readAsync() no longer reads its answer.
    BackgroundPool::shared().start([this, owner, service, account, done = std::move(done), abandon] {
        if (abandon.isCancelled())
            return;
        done(lookupItem(service, account));
    });
}

std::optional<QString> Keychain::readText(const QString &service, const QString &account)
{
    const Lookup lookup = read(service, account);
    if (!lookup.found())
        return std::nullopt;
    return keychainText(lookup.secret);
}

Keychain::Status Keychain::update(const QString &service, const QString &account, const QByteArray &secret)
{
    const Status status = updateItem(service, account, secret);
    // Dropped whatever the status, since a write reported as failed does not prove the item
    // unchanged.
    forget(service, account);
    return status;
}

Keychain::Status Keychain::add(const QString &service, const QString &account, const QByteArray &secret)
{
    const Status status = addItem(service, account, secret);
    forget(service, account);
    return status;
}

Keychain::Status Keychain::save(const QString &service, const QString &account, const QByteArray &secret)
{
    const Status status = update(service, account, secret);
    // Only notFound leads to add(). After a failure the item may well exist, so the failure is
    // returned as it is.
    if (status != Status::notFound)
        return status;
    return add(service, account, secret);
}

Keychain::Status Keychain::remove(const QString &service, const QString &account)
{
    const Status status = removeItem(service, account);
    forget(service, account);
    return status;
}

bool Keychain::hasText(const QString &service, const QString &account)
{
    // An unknown item costs a blocking read, whose answer read() caches. A failed read answers
    // false but is not cached.
    if (const auto cached = cachedHasText(service, account))
        return *cached;
    const Lookup lookup = read(service, account);
    return lookup.found() && keychainText(lookup.secret).has_value();
}

std::optional<bool> Keychain::cachedHasText(const QString &service, const QString &account) const
{
    QMutexLocker lock(&m_cacheMutex);
    const auto it = m_hasText.constFind(cacheKey(service, account));
    if (it == m_hasText.constEnd())
        return std::nullopt;
    return *it;
}

void Keychain::invalidate()
{
    QMutexLocker lock(&m_cacheMutex);
    m_hasText.clear();
}

// Keeps one bool per item and not the secret. A missing item and one that is not UTF-8 are both
// stored as false.
void Keychain::remember(const QString &service, const QString &account, const Lookup &lookup)
{
    // A failure (locked collection, dismissed prompt, service not up yet)
    // says nothing about the item: the next question asks again.
    if (lookup.status == Status::failure) {
        forget(service, account);
        return;
    }
    const bool text = lookup.found() && keychainText(lookup.secret).has_value();
    QMutexLocker lock(&m_cacheMutex);
    m_hasText.insert(cacheKey(service, account), text);
}

void Keychain::forget(const QString &service, const QString &account)
{
    QMutexLocker lock(&m_cacheMutex);
    m_hasText.remove(cacheKey(service, account));
}

#include "Keychain.moc"
