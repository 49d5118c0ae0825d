/*
 * Shows that a provider whose key could not be read becomes connected once the Secret Service name
 * appears on the bus. An in-memory keychain first refuses access, then allows it, while a second
 * connection to a private D-Bus daemon plays the keyring by registering the name.
 * CredentialPresence watches that bus, looks the key up again and signals the store, which then
 * reports the provider connected.
 */
#include "Tavrel/engines/SecureStore.h"
#include "Tavrel/engines/widgets/CredentialPresence.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "tests/store/StoreFixture.h"
#include "tests/support/PrivateDBusDaemon.h"

#include <QDBusConnection>
#include <QSignalSpy>
#include <QTest>

// A keyring that starts after Tavrel (its Secret Service name appears on the
// bus later): the providers the user turned on come back by themselves.
class KeyringArrivalTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void secretServiceArrivingBringsTheProviderBack()
    {
        if (!PrivateDBusDaemon::installed())
            QSKIP("dbus-daemon is not installed: the Secret Service's arrival cannot be shown");
        PrivateDBusDaemon daemon;
        const QString address = daemon.start();
        QVERIFY(!address.isEmpty());
        QDBusConnection tavrelBus = QDBusConnection::connectToBus(address, QStringLiteral("tavrel"));
        QDBusConnection keyringBus = QDBusConnection::connectToBus(address, QStringLiteral("keyring"));
        QVERIFY(tavrelBus.isConnected() && keyringBus.isConnected());

        StoreFixture world;
        world.markMigrated();
        auto keychain = std::make_shared<MemoryKeychain>();
        Keychain::setShared(keychain);
        const QString service = QString::fromLatin1(SecureStore::service);
        const QString account = QString::fromLatin1(SecureStore::account);
        // The key is present from the start and only access is refused, so what changes later is
        // availability, not content.
        keychain->plant(service, account, "key-gpt");
        keychain->refuseAll(true);
        world.preferences().set(QStringLiteral("gptConnected"), true);
        // The application's own credential test: the keyring's.
        AssistantStore::Environment environment = world.environment();
        environment.credentials = {};
        AssistantStore store(environment);
        QVERIFY(!store.isConnected(QStringLiteral("gpt")));
        CredentialPresence &presence = CredentialPresence::shared();
        connect(&presence, &CredentialPresence::changed, &store, &AssistantStore::credentialsChanged);
        presence.followSecretService(tavrelBus);
        presence.refreshTurnedOn();
        // Lets the refused lookup finish first; one still pending could succeed after access is
        // restored and hide whether the name's arrival did the work.
        presence.waitForLookups();
        QVERIFY(!store.isConnected(QStringLiteral("gpt")));

        // The keyring comes up: its name appears, nobody opens Connexions.
        keychain->refuseAll(false);
        QSignalSpy changed(&presence, &CredentialPresence::changed);
        QVERIFY(keyringBus.registerService(QStringLiteral("org.freedesktop.secrets")));

        QTRY_VERIFY_WITH_TIMEOUT(store.isConnected(QStringLiteral("gpt")), 15000);
        QVERIFY(!changed.isEmpty());
        QCOMPARE(keychain->cachedHasText(service, account), std::optional<bool>(true));
        // Lookups must end before the shared keychain is taken away and the local store is
        // destroyed.
        presence.waitForLookups();
        disconnect(&presence, nullptr, &store, nullptr);
        Keychain::setShared(nullptr);
    }
};

QTEST_GUILESS_MAIN(KeyringArrivalTest)
#include "KeyringArrivalTest.moc"
