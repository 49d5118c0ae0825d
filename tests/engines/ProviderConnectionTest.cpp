/*
 * Runs ProviderConnection's connect and disconnect against a loopback server and an in-memory
 * keychain, then reads the results in four places: the connection, the vault, the preferences and
 * the store. Connecting tests the key over HTTP, saves it, and only then marks the provider
 * connected. Disconnecting stops the provider's running answers, removes its keychain items, and
 * only then clears the marks. A failure at one step leaves the later ones undone. Each test builds
 * a World first and the connection after it, so the connection is destroyed before the store it
 * points to.
 */
#include "Tavrel/engines/ProviderConnection.h"
#include "Tavrel/engines/CloudClient.h"
#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/StoreTask.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempXdg.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using Reply = LoopbackHttpServer::Reply;

namespace {

// A store on temporary folders whose credential test is the real keychain one.
struct World {
    // Declared first, so the temporary folders exist before the other members and outlive them.
    TempXdg xdg;
    // Kept under its concrete type so that a test can plant items or refuse operations after the
    // keychain has been shared.
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    ScriptedModelAvailability availability{ModelAvailability::Status::available};
    TavrelWakeLock wakeLock{std::make_unique<RecordingSleepInhibitor>()};
    LoopbackHttpServer server;
    // Declared last because it holds pointers to the availability and the wake lock above, which
    // must outlive it.
    std::unique_ptr<AssistantStore> store;

    World()
    {
        // The tests compare error messages word for word in French, whatever the language of the
        // machine.
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        // Process-wide, like the variables set below: two Worlds alive at once would overwrite
        // each other's settings.
        Keychain::setShared(keychain);
        GoogleSignIn::setCurrent(nullptr);
        // Requests to these providers go to the loopback server, so a test can choose the reply
        // and read the header that was sent.
        for (const char *name : {"TAVREL_CLAUDE_BASE_URL", "TAVREL_GPT_BASE_URL", "TAVREL_GEMINI_BASE_URL"})
            qputenv(name, server.baseUrl().toString().toUtf8());
        AssistantStore::Environment environment;
        environment.preferences = &Preferences::standard();
        environment.availability = &availability;
        environment.wakeLock = &wakeLock;
        environment.credentials = [](AIEngine engine) { return ProviderVault::hasCredential(engine); };
        store = std::make_unique<AssistantStore>(environment);
    }
    ~World()
    {
        // The store goes first, while the keychain and the addresses it was built with are still
        // in place.
        store.reset();
        for (const char *name : {"TAVREL_CLAUDE_BASE_URL", "TAVREL_GPT_BASE_URL", "TAVREL_GEMINI_BASE_URL"})
            qunsetenv(name);
        Keychain::setShared(nullptr);
    }

    // Three answers: nothing if the flag was never written, false after a disconnection, true once
    // connected. For "claude" it reads "claudeConnected".
    std::optional<bool> flag(const QString &engine) const
    {
        return Preferences::standard().boolean(engine + QStringLiteral("Connected"));
    }

    // A conversation of `engine` whose answer is running until cancelled.
    std::shared_ptr<StoreTask> runningConversation(const QString &engine)
    {
        Conversation conversation;
        conversation.engine = engine;
        const QUuid id = conversation.id;
        store->insertConversation(0, conversation);
        store->insertRunningID(id);
        // The delay of an hour outlasts any test, so the answer does not end by itself while a
        // test is looking at it.
        auto task = StoreTask::start([](Cancellation::Token token) -> QCoro::Task<void> {
            co_await Async::delay(std::chrono::hours(1), token);
        });
        // Ties the task to the conversation, which is how a disconnection can find and cancel it.
        // The caller keeps the pointer to see whether that happened.
        store->attachGeneration(id, task);
        return task;
    }
};

// Runs one operation and waits for its asynchronous part, which may also
// end before the operation returns.
bool finishes(ProviderConnection &connection, void (ProviderConnection::*operation)())
{
    // The spy must exist before the call: an operation that ends at once emits its signal before
    // returning.
    QSignalSpy finished(&connection, &ProviderConnection::operationFinished);
    (connection.*operation)();
    // wait() only notices a signal emitted after it starts, so one already recorded is checked
    // first. Without that, an operation that ended at once would cost 5 seconds and count as a
    // failure.
    return !finished.isEmpty() || finished.wait(5000);
}

} // namespace

class ProviderConnectionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void refusedKeyChangesNothing();
    void acceptedKeyIsTrimmedSavedAndConnects();
    void openAIConnectsThroughItsOwnFlag();
    void emptyFieldRetestsTheStoredKey();
    void geminiWithoutTermsDoesNothing();
    void keychainRefusalKeepsFlags();
    void disconnectStopsAnswersThenForgets();
    void disconnectRefusedByTheKeychainKeepsFlags();
};

void ProviderConnectionTest::refusedKeyChangesNothing()
{
    World world;
    // A key already saved shows whether a refused one would overwrite it.
    ProviderVault::save(QStringLiteral("old-key"), AIEngine::claude);
    world.server.respond("GET", "/v1/models", Reply::json(401, QJsonObject{{"error", "invalid x-api-key"}}));
    ProviderConnection connection(AIEngine::claude, world.store.get());
    connection.setExpanded(true);
    connection.setKey(QStringLiteral("sk-wrong"));
    // Created after the setters, so that it counts only the changes made by connecting.
    QSignalSpy busy(&connection, &ProviderConnection::changed);
    QVERIFY(finishes(connection, &ProviderConnection::connect));
    QVERIFY(busy.size() >= 2); // on, then off

    QVERIFY(!connection.connecting());
    QCOMPARE(connection.error(),
             std::optional<QString>(QStringLiteral("La clé API ou ses droits ne sont pas valides.")));
    // The refused key stays in the open field, ready to be corrected.
    QCOMPARE(connection.key(), QStringLiteral("sk-wrong"));
    QVERIFY(connection.expanded());
    QCOMPARE(ProviderVault::key(AIEngine::claude), std::optional<QString>(QStringLiteral("old-key")));
    QCOMPARE(world.flag("claude"), std::nullopt);
    QVERIFY(world.store->connectedProviders().isEmpty());
    QCOMPARE(world.server.lastRequest().header("x-api-key"), QByteArray("sk-wrong"));
}

void ProviderConnectionTest::acceptedKeyIsTrimmedSavedAndConnects()
{
    World world;
    world.server.respond("GET", "/v1/models", Reply::json(200, QJsonObject{{"data", QJsonArray{}}}));
    ProviderConnection connection(AIEngine::claude, world.store.get());
    connection.setExpanded(true);
    // Blanks and a line break, as a pasted key may carry; both the header sent and the key saved
    // must come without them.
    connection.setKey(QStringLiteral("  sk-claude \n"));
    QVERIFY(finishes(connection, &ProviderConnection::connect));

    QCOMPARE(connection.error(), std::nullopt);
    QCOMPARE(world.server.lastRequest().header("x-api-key"), QByteArray("sk-claude"));
    QCOMPARE(ProviderVault::key(AIEngine::claude), std::optional<QString>(QStringLiteral("sk-claude")));
    QCOMPARE(world.flag("claude"), std::optional<bool>(true));
    QVERIFY(world.store->connectedProviders().contains(QStringLiteral("claude")));
    QVERIFY(world.store->isConnected(QStringLiteral("claude")));
    // Once the key is in the keychain, the field no longer holds it and the panel closes.
    QCOMPARE(connection.key(), QString());
    QVERIFY(!connection.expanded());
}

void ProviderConnectionTest::openAIConnectsThroughItsOwnFlag()
{
    World world;
    world.server.respond("GET", "/v1/models", Reply::json(200, QJsonObject{}));
    ProviderConnection connection(AIEngine::gpt, world.store.get());
    connection.setKey(QStringLiteral("sk-openai"));
    QVERIFY(finishes(connection, &ProviderConnection::connect));
    QVERIFY(world.store->gptConnected());
    // This engine has its own boolean in the store and never enters the list of connected
    // providers, so code looking for it there would miss it.
    QVERIFY(world.store->connectedProviders().isEmpty());
    QCOMPARE(world.flag("gpt"), std::optional<bool>(true));
    // Fixes the service and account names of the item: under other names, a key saved earlier
    // would no longer be found.
    QCOMPARE(world.keychain->stored("local.holvaner.openai", "api"), std::optional<QByteArray>("sk-openai"));
}

void ProviderConnectionTest::emptyFieldRetestsTheStoredKey()
{
    World world;
    ProviderVault::save(QStringLiteral("stored-key"), AIEngine::claude);
    world.server.respond("GET", "/v1/models", Reply::json(200, QJsonObject{}));
    ProviderConnection connection(AIEngine::claude, world.store.get());
    // Trimmed, this is empty, so the stored key is the one tested. That lets a user connect again
    // without typing it.
    connection.setKey(QStringLiteral(" \n"));
    QVERIFY(finishes(connection, &ProviderConnection::connect));
    QCOMPARE(world.server.lastRequest().header("x-api-key"), QByteArray("stored-key"));
    QCOMPARE(world.flag("claude"), std::optional<bool>(true));
}

void ProviderConnectionTest::geminiWithoutTermsDoesNothing()
{
    World world;
    ProviderConnection connection(AIEngine::gemini, world.store.get());
    QSignalSpy changed(&connection, &ProviderConnection::changed);
    connection.setKey(QStringLiteral("key"));
    // Typing the key may itself signal a change; only what connect() does is counted.
    changed.clear();
    // Called directly, since finishes() would wait for an end signal that this test does not
    // expect.
    connection.connect();
    QVERIFY(!connection.connecting());
    QCOMPARE(changed.size(), 0);
    // Gives a request started by mistake the time to reach the server before the count is read.
    QTest::qWait(20);
    QCOMPARE(world.server.requestCount(), 0);
}

void ProviderConnectionTest::keychainRefusalKeepsFlags()
{
    World world;
    // The server accepts the key, so the failure can only come from saving it.
    world.keychain->refuseAll();
    world.server.respond("GET", "/v1/models", Reply::json(200, QJsonObject{}));
    ProviderConnection connection(AIEngine::claude, world.store.get());
    connection.setKey(QStringLiteral("sk"));
    QVERIFY(finishes(connection, &ProviderConnection::connect));
    QCOMPARE(connection.error(),
             std::optional<QString>(QStringLiteral("Le trousseau de clés a refusé l’enregistrement de la clé.")));
    // The flag depends on the save: set earlier, it would announce a provider whose key is not
    // stored.
    QCOMPARE(world.flag("claude"), std::nullopt);
    QVERIFY(world.store->connectedProviders().isEmpty());
    QCOMPARE(connection.key(), QStringLiteral("sk"));
}

void ProviderConnectionTest::disconnectStopsAnswersThenForgets()
{
    World world;
    ProviderVault::save(QStringLiteral("k"), AIEngine::claude);
    // A second item under another service name. Disconnecting must remove it too, or the count of
    // zero at the end fails.
    world.keychain->plant("app.zefra.usage.claude", "admin", "a");
    Preferences::standard().set(QStringLiteral("claudeConnected"), true);
    world.store->setConnectedProviders({QStringLiteral("claude")});
    // Two answers of the same engine, because stopping just the first one found would not be
    // enough; the third belongs to another engine and must go on.
    const auto first = world.runningConversation(QStringLiteral("claude"));
    const auto second = world.runningConversation(QStringLiteral("claude"));
    const auto other = world.runningConversation(QStringLiteral("apple"));

    ProviderConnection connection(AIEngine::claude, world.store.get());
    connection.setKey(QStringLiteral("typed"));
    // Refusing removals shows whether the answers were stopped before the
    // keychain was touched.
    world.keychain->refuse(MemoryKeychain::Operation::remove);
    QVERIFY(finishes(connection, &ProviderConnection::disconnect));
    QVERIFY(first->isCancelled() && second->isCancelled());
    QVERIFY(!other->isCancelled());
    QVERIFY(connection.error().has_value());
    // The key is still in the keychain, so the provider still counts as connected and the user can
    // try again.
    QCOMPARE(world.flag("claude"), std::optional<bool>(true));
    // Passing false lifts the refusal, and the same connection can then finish what failed.
    world.keychain->refuse(MemoryKeychain::Operation::remove, false);

    QVERIFY(finishes(connection, &ProviderConnection::disconnect));
    QCOMPARE(connection.error(), std::nullopt);
    QCOMPARE(world.keychain->itemCount(), 0);
    // Written as false rather than removed, unlike the flag of a provider that was never
    // connected.
    QCOMPARE(world.flag("claude"), std::optional<bool>(false));
    QVERIFY(world.store->connectedProviders().isEmpty());
    QVERIFY(!world.store->isConnected(QStringLiteral("claude")));
    QCOMPARE(connection.key(), QString());
    // Nothing else ends this one: its delay would still be pending when the World goes away.
    other->cancel();
}

void ProviderConnectionTest::disconnectRefusedByTheKeychainKeepsFlags()
{
    World world;
    ProviderVault::save(QStringLiteral("k"), AIEngine::gpt);
    // The connected state is set by hand in both places, the saved flag and the store's own
    // boolean, since no connection was made here.
    Preferences::standard().set(QStringLiteral("gptConnected"), true);
    world.store->setGptConnected(true);
    world.keychain->refuse(MemoryKeychain::Operation::remove);
    ProviderConnection connection(AIEngine::gpt, world.store.get());
    connection.setKey(QStringLiteral("typed"));
    QVERIFY(finishes(connection, &ProviderConnection::disconnect));
    QCOMPARE(connection.error(),
             std::optional<QString>(QStringLiteral("Le trousseau de clés a refusé la suppression d’une connexion. "
                                                   "Réessayez après l’avoir déverrouillé.")));
    QVERIFY(world.store->gptConnected());
    QCOMPARE(world.flag("gpt"), std::optional<bool>(true));
    // The typed key is cleared only when the disconnection succeeds.
    QCOMPARE(connection.key(), QStringLiteral("typed"));
}

QTEST_GUILESS_MAIN(ProviderConnectionTest)
#include "ProviderConnectionTest.moc"
