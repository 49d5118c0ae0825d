#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QMutex>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Generic-password items of the user's keychain, named by service and
// account. Every call may come from any thread. A lookup always asks the
// keychain again; only the presence answer is cached (and dropped on every
// write through this object) so that views can ask it while drawing without
// a round trip to the keychain service.
class Keychain : public std::enable_shared_from_this<Keychain> {
public:
    enum class Status {
        success,
        notFound, // no item with this service and account
        failure,  // the keychain refused or could not be reached
    };

    struct Lookup {
        Status status = Status::notFound;
        QByteArray secret; // only meaningful with Status::success
        bool found() const { return status == Status::success; }
    };

    virtual ~Keychain();

    // The process-wide keychain: the Secret Service one unless a test
    // installed another with setShared(). The handle keeps it alive for as
    // long as the caller holds it, so a read still running on a worker
    // survives another keychain being installed meanwhile.
    static std::shared_ptr<Keychain> shared();
    static void setShared(std::shared_ptr<Keychain> keychain);

    Lookup read(const QString &service, const QString &account);
    // The item, read without making the calling thread wait (the keychain
    // may sit on an unlock prompt or a service still starting). Ends with
    // Status::failure once `deadline` passes without an answer, and with
    // CancellationError as soon as `token` is cancelled; either way the
    // look-up is abandoned. Fills the presence cache like read(). Awaited
    // on a thread with an event loop.
    QCoro::Task<Lookup> readAsync(QString service, QString account, Cancellation::Token token = {},
                                  std::chrono::milliseconds deadline = readDeadline);
    // Long enough for the owner to answer an unlock prompt.
    static constexpr std::chrono::milliseconds readDeadline{120'000};
    // The item's text when it exists and holds valid UTF-8; nothing else
    // (missing, refused, not UTF-8) gives a text.
    std::optional<QString> readText(const QString &service, const QString &account);
    // Replaces the secret of existing items only: notFound when none exists.
    Status update(const QString &service, const QString &account, const QByteArray &secret);
    // Adds a new item.
    Status add(const QString &service, const QString &account, const QByteArray &secret);
    // update(), then add() when there was nothing to update.
    Status save(const QString &service, const QString &account, const QByteArray &secret);
    // notFound when there was nothing to delete.
    Status remove(const QString &service, const QString &account);

    // Whether the item holds a UTF-8 text. Answers from the cache; only the
    // first question about an item (or the first after a write or
    // invalidate()) reads the keychain.
    bool hasText(const QString &service, const QString &account);
    // The cached answer only; never touches the keychain.
    std::optional<bool> cachedHasText(const QString &service, const QString &account) const;
    // Forgets every cached presence (another process may have written).
    void invalidate();

protected:
    // Starts a look-up for readAsync() and calls `done` once, from any
    // thread, unless `abandon` was cancelled first (then it may not be
    // called at all). By default lookupItem() runs on a worker thread.
    virtual void beginLookup(const QString &service, const QString &account, std::function<void(Lookup)> done,
                             Cancellation::Token abandon);
    virtual Lookup lookupItem(const QString &service, const QString &account) = 0;
    virtual Status updateItem(const QString &service, const QString &account, const QByteArray &secret) = 0;
    virtual Status addItem(const QString &service, const QString &account, const QByteArray &secret) = 0;
    virtual Status removeItem(const QString &service, const QString &account) = 0;

private:
    void remember(const QString &service, const QString &account, const Lookup &lookup);
    void forget(const QString &service, const QString &account);

    mutable QMutex m_cacheMutex;
    QHash<QString, bool> m_hasText;
};

// Strict UTF-8: bytes that are not valid UTF-8 give nothing.
std::optional<QString> keychainText(const QByteArray &bytes);
