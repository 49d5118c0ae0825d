#pragma once

#include "Tavrel/platform/Keychain.h"

// The Secret Service (GNOME Keyring, KWallet) through libsecret's synchronous
// calls, in the default collection. Items carry the attributes "service" and
// "account" and are found without matching the schema name, so that
// `secret-tool lookup service S account A` sees the same items.
class SecretServiceKeychain : public Keychain {
public:
    // Without `unlockPrompts`, a locked item reads as missing and no unlock
    // dialog is raised: for the headless scheduler, where nobody answers one.
    explicit SecretServiceKeychain(bool unlockPrompts = true) : m_unlockPrompts(unlockPrompts) {}

protected:
    Lookup lookupItem(const QString &service, const QString &account) override;
    Status updateItem(const QString &service, const QString &account, const QByteArray &secret) override;
    Status addItem(const QString &service, const QString &account, const QByteArray &secret) override;
    Status removeItem(const QString &service, const QString &account) override;

private:
    Lookup lookupUnlockedItem(const QString &service, const QString &account);

    bool m_unlockPrompts = true;
};
