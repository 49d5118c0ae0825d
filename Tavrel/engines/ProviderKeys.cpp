/*
 * Fetches a stored key as a coroutine, so the awaiting thread stays free while the keychain
 * answers. read picks the keychain item for the engine and awaits Keychain::readAsync; readWith
 * runs a caller's blocking reader on the background pool. There, the worker and the cancellation
 * callback both end the wait through one relay signal, and the result crosses threads in a
 * PendingKey guarded by its mutex.
 */
#include "Tavrel/engines/ProviderKeys.h"

#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/engines/SecureStore.h"
#include "Tavrel/platform/Keychain.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QMutex>
#include <QPointer>
#include <QThreadPool>

#include <memory>

namespace {

// Woken on the awaiting thread when the read ends or the caller stops.
class KeyRelay : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void ended();
};

struct PendingKey {
    QMutex mutex;
    bool done = false;
    std::optional<QString> key;
};

// Emits `ended` on the relay's thread, if the relay still exists then.
void wake(const QPointer<KeyRelay> &relay)
{
    // Queued on the application object, so `ended` is emitted from its event loop once the
    // awaiting code on that thread has suspended. A direct emission could come before anything
    // listens and be lost.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [relay] {
            if (relay)
                Q_EMIT relay->ended();
        },
        Qt::QueuedConnection);
}

} // namespace

namespace ProviderKeys {

QCoro::Task<std::optional<QString>> read(AIEngine engine, Cancellation::Token token)
{
    const bool openAI = engine == AIEngine::gpt;
    QString service = openAI ? QString::fromLatin1(SecureStore::service) : ProviderVault::service(engine);
    QString account = QString::fromLatin1(openAI ? SecureStore::account : ProviderVault::account);
    const std::shared_ptr<Keychain> keychain = Keychain::shared();
    QCoro::Task<Keychain::Lookup> reading =
        keychain->readAsync(std::move(service), std::move(account), std::move(token));
    const Keychain::Lookup lookup = co_await std::move(reading);
    if (!lookup.found())
        co_return std::nullopt;
    co_return keychainText(lookup.secret);
}

QCoro::Task<std::optional<QString>> readWith(std::function<std::optional<QString>()> reader, Cancellation::Token token)
{
    token.throwIfCancelled();
    // Shared with the worker, which may finish long after a cancelled caller has gone and still
    // needs somewhere to write.
    auto pending = std::make_shared<PendingKey>();
    auto relay = std::make_unique<KeyRelay>();
    const QPointer<KeyRelay> target(relay.get());
    BackgroundPool::shared().start([pending, reader = std::move(reader), target] {
        std::optional<QString> key = reader();
        {
            QMutexLocker lock(&pending->mutex);
            pending->key = std::move(key);
            pending->done = true;
        }
        wake(target);
    });
    Cancellation::Registration cancelled = token.onCancel([target] { wake(target); });
    auto ended = qCoro(relay.get(), &KeyRelay::ended);
    co_await ended;
    cancelled.reset();
    // Both wake-ups look alike, so cancellation is told apart here, before the key is looked at.
    token.throwIfCancelled();
    QMutexLocker lock(&pending->mutex);
    co_return pending->key;
}

} // namespace ProviderKeys

#include "ProviderKeys.moc"
