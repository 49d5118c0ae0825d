/*
 * Keeps secrets in a map in memory behind the keychain's item operations, and can be told to make
 * chosen operations fail. The item operations consult the set of refusals first, whereas plant()
 * and stored() reach the map regardless of it. One mutex guards the items, the refusals and the
 * lookup counter.
 */
#include "Tavrel/platform/MemoryKeychain.h"

#include <QMutexLocker>

QString MemoryKeychain::keyOf(const QString &service, const QString &account)
{
    // The null character keeps pairs apart: "ab" with "c" and "a" with "bc" would otherwise share
    // a key.
    return service + QChar(u'\0') + account;
}

void MemoryKeychain::refuse(Operation operation, bool refused)
{
    QMutexLocker lock(&m_mutex);
    if (refused)
        m_refused.insert(int(operation));
    else
        m_refused.remove(int(operation));
}

void MemoryKeychain::refuseAll(bool refused)
{
    // Each refuse() call takes the lock by itself, so another thread may run between two of these
    // changes.
    for (const Operation operation : {Operation::lookup, Operation::update, Operation::add, Operation::remove})
        refuse(operation, refused);
}

bool MemoryKeychain::refused(Operation operation) const
{
    // Takes no lock: the caller must already hold m_mutex.
    return m_refused.contains(int(operation));
}

void MemoryKeychain::plant(const QString &service, const QString &account, const QByteArray &secret)
{
    QMutexLocker lock(&m_mutex);
    // Replaces the secret of an existing pair.
    m_items.insert(keyOf(service, account), secret);
}

std::optional<QByteArray> MemoryKeychain::stored(const QString &service, const QString &account) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_items.constFind(keyOf(service, account));
    if (it == m_items.constEnd())
        return std::nullopt;
    return *it;
}

int MemoryKeychain::itemCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_items.size());
}

int MemoryKeychain::lookupCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_lookups;
}

Keychain::Lookup MemoryKeychain::lookupItem(const QString &service, const QString &account)
{
    QMutexLocker lock(&m_mutex);
    // Counted before the refusal check, so refused and fruitless lookups count too.
    ++m_lookups;
    if (refused(Operation::lookup))
        return {Status::failure, {}};
    const auto it = m_items.constFind(keyOf(service, account));
    if (it == m_items.constEnd())
        return {Status::notFound, {}};
    return {Status::success, *it};
}

Keychain::Status MemoryKeychain::updateItem(const QString &service, const QString &account, const QByteArray &secret)
{
    QMutexLocker lock(&m_mutex);
    if (refused(Operation::update))
        return Status::failure;
    const auto it = m_items.find(keyOf(service, account));
    // An update never creates an item; a missing one is reported as notFound and the map stays
    // unchanged.
    if (it == m_items.end())
        return Status::notFound;
    *it = secret;
    return Status::success;
}

Keychain::Status MemoryKeychain::addItem(const QString &service, const QString &account, const QByteArray &secret)
{
    QMutexLocker lock(&m_mutex);
    if (refused(Operation::add))
        return Status::failure;
    // Adding a pair that already exists replaces its secret and still reports success.
    m_items.insert(keyOf(service, account), secret);
    return Status::success;
}

Keychain::Status MemoryKeychain::removeItem(const QString &service, const QString &account)
{
    QMutexLocker lock(&m_mutex);
    if (refused(Operation::remove))
        return Status::failure;
    // remove() tells whether an entry was there, so removing the same pair twice gives success,
    // then notFound.
    return m_items.remove(keyOf(service, account)) ? Status::success : Status::notFound;
}
