#include "tests/store/StoreFixture.h"

#include <QSignalSpy>
#include <QTest>

using Status = ModelAvailability::Status;

// A keyring that answers after the start (a Secret Service that comes up
// late, or is unlocked later): the providers the user turned on come back
// once their key is known, and a send that cannot go says why.
class StoreLateKeyTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keyKnownLateTurnsTheProviderOn_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::newRow("GPT") << QStringLiteral("gpt");
        QTest::newRow("Claude") << QStringLiteral("claude");
        QTest::newRow("DeepSeek") << QStringLiteral("deepseek");
    }

    void keyKnownLateTurnsTheProviderOn()
    {
        QFETCH(QString, engine);
        StoreFixture world;
        world.markMigrated();
        // Turned on by the user; the key is not readable yet at the start.
        world.preferences().set(engine + QStringLiteral("Connected"), true);
        // A provider turned off by the user stays off whatever the keyring says.
        world.storedKeys.insert(QStringLiteral("gemini"));
        auto store = world.makeStore();
        QVERIFY(!store->isConnected(engine));
        QSignalSpy connections(store.get(), &AssistantStore::connectionsChanged);

        store->credentialsChanged();
        QVERIFY(!store->isConnected(engine));
        QCOMPARE(connections.count(), 0);

        world.storedKeys.insert(engine);
        store->credentialsChanged();
        QVERIFY(store->isConnected(engine));
        QVERIFY(store->availableEngines().contains(*AIEngine::fromRawValue(engine)));
        QVERIFY(!store->isConnected(QStringLiteral("gemini")));
        QCOMPARE(connections.count(), 1);
        // The preference was never touched.
        QVERIFY(world.preferences().boolValue(engine + QStringLiteral("Connected"), false));
    }

    void sendThatCannotGoSaysWhy_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<QString>("said");
        QTest::newRow("hosted engine without its key")
            << QStringLiteral("gpt") << false << QStringLiteral("GPT n’est pas activé. Activez-le dans Connexions.");
        QTest::newRow("Auto with nothing usable")
            << QStringLiteral("apple") << true
            << QStringLiteral("Auto ne trouve pas de moteur adapté. Vérifiez le modèle local, les connexions et "
                              "votre préférence de confidentialité.");
    }

    void sendThatCannotGoSaysWhy()
    {
        QFETCH(QString, engine);
        QFETCH(bool, automatic);
        QFETCH(QString, said);
        StoreFixture world;
        world.markMigrated();
        world.availability.setStatus(Status::unavailable);
        world.preferences().set(engine + QStringLiteral("Connected"), true);
        Conversation plain = StoreFixture::conversation(QStringLiteral("simple"));
        plain.engine = engine;
        plain.automaticEngine = automatic;
        world.writeLibrary({plain});
        auto store = world.makeStore();
        store->refreshAvailability();
        store->setEngine(engine);
        store->setDraft(QStringLiteral("Bonjour ?"));
        QVERIFY(!store->canSend());

        store->send();

        QCOMPARE(store->errorMessage(), std::optional<QString>(said));
        QCOMPARE(store->draft(), QStringLiteral("Bonjour ?"));
        QVERIFY(store->messages().isEmpty());
    }
};

QTEST_GUILESS_MAIN(StoreLateKeyTest)
#include "StoreLateKeyTest.moc"
