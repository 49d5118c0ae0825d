#pragma once

#include "Tavrel/platform/Keychain.h"

#include <QSet>

// A keychain held in memory, for tests: each operation can be made to fail
// as a locked or unreachable keychain would.
class MemoryKeychain : public Keychain {
public:
    enum class Operation { lookup, update, add, remove };

    void refuse(Operation operation, bool refused = true);
    void refuseAll(bool refused = true);
    // Puts raw bytes in place without going through the keychain API (and
    // without invalidating its presence cache, as another process would).
    void plant(const QString &service, const QString &account, const QByteArray &secret);
    std::optional<QByteArray> stored(const QString &service, const QString &account) const;
    int itemCount() const;
    // How many times the backing store was consulted, to check the cache.
    int lookupCount() const;

protected:
    Lookup lookupItem(const QString &service, const QString &account) override;
    Status updateItem(const QString &service, const QString &account, const QByteArray &secret) override;
    Status addItem(const QString &service, const QString &account, const QByteArray &secret) override;
    Status removeItem(const QString &service, const QString &account) override;

private:
    static QString keyOf(const QString &service, const QString &account);
    bool refused(Operation operation) const;

    mutable QMutex m_mutex;
    QHash<QString, QByteArray> m_items;
    QSet<int> m_refused;
    int m_lookups = 0;
};
