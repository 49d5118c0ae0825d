#pragma once

#include "Tavrel/platform/Keychain.h"

// The Secret Service (GNOME Keyring, KWallet) through libsecret, in the
// default collection: readAsync() uses its asynchronous look-up on a GLib
// loop of our own, the other calls its synchronous ones. Items carry the attributes "service" and
// "account" and are found without matching the schema name, so that
// `secret-tool lookup service S account A` sees the same items.
class SecretServiceKeychain : public Keychain {
public:
    // Without `unlockPrompts`, a locked item reads as missing and no unlock
    // dialog is raised: for the headless scheduler, where nobody answers one.
    explicit SecretServiceKeychain(bool unlockPrompts = true) : m_unlockPrompts(unlockPrompts) {}

protected:
    void beginLookup(const QString &service, const QString &account, std::function<void(Lookup)> done,
                     Cancellation::Token abandon) override;
    Lookup lookupItem(const QString &service, const QString &account) override;
    Status updateItem(const QString &service, const QString &account, const QByteArray &secret) override;
    Status addItem(const QString &service, const QString &account, const QByteArray &secret) override;
    Status removeItem(const QString &service, const QString &account) override;

private:
    Lookup lookupUnlockedItem(const QString &service, const QString &account);

    bool m_unlockPrompts = true;
};
