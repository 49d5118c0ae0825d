#include "tests/answer/AnswerFixture.h"

#include "Tavrel/engines/SecureStore.h"

// A keyring that was not answering when Tavrel started (a Secret Service
// that comes up late): a send to a provider the user turned on asks it again
// before refusing, and says so when it still does not answer.
class AnswerLateKeyringTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sendAsksTheKeyringAgain_data()
    {
        QTest::addColumn<bool>("keyringUp");
        QTest::addColumn<bool>("keyStored");
        QTest::addColumn<QString>("said");
        QTest::newRow("the key is there now") << true << true << QString();
        QTest::newRow("the keyring still does not answer")
            << false << true << QStringLiteral("Le trousseau de clés ne répond pas ; réessayez dans un instant.");
        QTest::newRow("no key stored") << true << false
                                       << QStringLiteral("GPT n’est pas activé. Activez-le dans Connexions.");
    }

    void sendAsksTheKeyringAgain()
    {
        QFETCH(bool, keyringUp);
        QFETCH(bool, keyStored);
        QFETCH(QString, said);
        AnswerWorld world;
        LoopbackHttpServer server;
        // Brings the GPT requests to the loopback server, where a count of 0 shows that a refused
        // send sent nothing.
        qputenv("TAVREL_GPT_BASE_URL", server.baseUrl().toString().toUtf8());
        server.respond(
            "POST", QStringLiteral("/v1/chat/completions"),
            LoopbackHttpServer::Reply::json(
                200, QJsonObject{{"choices", QJsonArray{QJsonObject{{"message", QJsonObject{{"content", "Oui."}}}}}}}));
        world.preferences().set(QStringLiteral("gptConnected"), true);
        if (keyStored)
            world.keychain->plant(QString::fromLatin1(SecureStore::service), QString::fromLatin1(SecureStore::account),
                                  "key-gpt");
        // The key is planted before the refusal begins, and the store is built during it: a stored
        // key is there but cannot be read yet.
        world.keychain->refuseAll(true);
        world.writeLibrary({conversationOn(QStringLiteral("gpt"))});
        // The application's own credential test: the keyring's.
        AssistantStore::Environment environment = world.environment();
        environment.credentials = {};
        AssistantStore store(environment);
        store.setEngine(QStringLiteral("gpt"));
        store.setComputerActions(false);
        // Holds in all three rows, although gptConnected is true and two of them have a key
        // stored.
        QVERIFY(!store.isConnected(QStringLiteral("gpt")));
        world.keychain->refuseAll(!keyringUp);

        const QUuid id = AnswerWorld::ask(store, QStringLiteral("Il pleut ?"));

        if (said.isEmpty()) {
            QVERIFY(server.waitForRequests(1, 15000));
            QCOMPARE(server.lastRequest().header("Authorization"), QByteArray("Bearer key-gpt"));
            WAIT_FOR_END(store, id);
            QVERIFY2(!store.errorMessage(), qPrintable(store.errorMessage().value_or(QString())));
            QCOMPARE(store.messages().size(), 2);
            QCOMPARE(store.messages().last().text, QStringLiteral("Oui."));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(store.errorMessage(), std::optional<QString>(said), 15000);
            // A refused send gives the question back as the draft and leaves no message behind.
            QCOMPARE(store.draft(), QStringLiteral("Il pleut ?"));
            QVERIFY(store.messages().isEmpty());
            QCOMPARE(server.requestCount(), 0);
        }
        qunsetenv("TAVREL_GPT_BASE_URL");
    }
};

QTEST_GUILESS_MAIN(AnswerLateKeyringTest)
#include "AnswerLateKeyringTest.moc"
