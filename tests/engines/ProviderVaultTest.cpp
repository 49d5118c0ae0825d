/*
 * Exercises saving, reading and removing provider credentials, and the yes-or-no answer on whether
 * an engine is connected, against an in-memory keychain. The tests act through ProviderVault,
 * SecureStore and ZefraCredentials, then inspect or sabotage the same keychain through m_keychain,
 * which init installs as the shared one. Qt Test runs init and cleanup around every test and every
 * data row, so keychain items, preferences and the current Google sign-in do not carry over. The
 * interface language is pinned to French because refusals are compared by their message text.
 */
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/SecureStore.h"
#include "Tavrel/engines/ZefraCredentials.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/support/TempXdg.h"

#include <QTest>

#include <memory>


namespace {

// A Google sign-in whose configuration and stored credential a row chooses.
class StubGoogle : public GoogleSignIn {
public:
    StubGoogle(bool configured, bool stored) : m_configured(configured), m_stored(stored) {}
    bool configured() const override { return m_configured; }
    bool hasStoredCredential() override { return m_stored; }
    // The tests only need the two synchronous answers above. These coroutines finish at once, with
    // an empty authorization where one is due, so that the class can be instantiated.
    QCoro::Task<GoogleAuthorization> credential(Cancellation::Token) override { co_return GoogleAuthorization{}; }
    QCoro::Task<void> connect(QString, Cancellation::Token) override { co_return; }
    QCoro::Task<void> disconnect() override { co_return; }

private:
    bool m_configured, m_stored;
};

// Runs the operation and hands back the message of the BridgeError it throws, or a null string if
// it returns normally. A refusal that goes unreported therefore fails the comparison with the
// expected text. Exceptions of other types pass through to the test runner.
QString failureOf(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const BridgeError &error) {
        return error.message();
    }
    return QString();
}

} // namespace

class ProviderVaultTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void keysLiveUnderTheirServices();
    void savingReplacesAndRefusalsAreReported();
    void hasCredentialFollowsTermsKeysAndGoogle_data();
    void hasCredentialFollowsTermsKeysAndGoogle();
    void hasCredentialSeesEveryWriteOfThisProcess();
    void credentialRemovalStopsAtTheFirstRefusal();

private:
    std::unique_ptr<TempXdg> m_xdg;
    // Shared with Keychain, so a test can plant items, count them or switch on refusals behind the
    // back of the code it calls.
    std::shared_ptr<MemoryKeychain> m_keychain;
};

void ProviderVaultTest::init()
{
    // Created before the first preference is written and released last in cleanup, so that the
    // preferences are used only while it exists.
    m_xdg = std::make_unique<TempXdg>();
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    m_keychain = std::make_shared<MemoryKeychain>();
    Keychain::setShared(m_keychain);
    // With no current sign-in, Gemini can only be connected by a key until a test installs a stub.
    GoogleSignIn::setCurrent(nullptr);
}

void ProviderVaultTest::cleanup()
{
    // The globals let go of the stub and the keychain here; m_keychain keeps its own reference
    // until the next init replaces it.
    GoogleSignIn::setCurrent(nullptr);
    Keychain::setShared(nullptr);
    m_xdg.reset();
}

void ProviderVaultTest::keysLiveUnderTheirServices()
{
    QCOMPARE(ProviderVault::service(AIEngine::claude), QStringLiteral("app.zefra.provider.claude"));
    QCOMPARE(ProviderVault::service(AIEngine::gpt), QStringLiteral("app.zefra.provider.gpt"));

    // The gpt key goes to the "local.holvaner.openai" item that SecureStore reads, although
    // service() answers with a name in the provider scheme for gpt too.
    ProviderVault::save(QStringLiteral("sk-openai"), AIEngine::gpt);
    // The spaces, the accent and the line feed must come back unchanged: a key is stored as UTF-8
    // without trimming.
    ProviderVault::save(QStringLiteral(" clé claude \n"), AIEngine::claude);
    QCOMPARE(m_keychain->stored("local.holvaner.openai", "api"), std::optional<QByteArray>("sk-openai"));
    QVERIFY(!m_keychain->stored("app.zefra.provider.gpt", "api"));
    QCOMPARE(m_keychain->stored("app.zefra.provider.claude", "api"), std::optional<QByteArray>(" clé claude \n"));

    // "gpt" never reads the provider scheme, even when something is there.
    m_keychain->plant("app.zefra.provider.gpt", "api", "wrong");
    QCOMPARE(ProviderVault::key(AIEngine::gpt), std::optional<QString>(QStringLiteral("sk-openai")));
    QCOMPARE(SecureStore::key(), std::optional<QString>(QStringLiteral("sk-openai")));

    // Removing through ProviderVault empties SecureStore as well, since both work on one item.
    ProviderVault::remove(AIEngine::gpt);
    QCOMPARE(SecureStore::key(), std::nullopt);
    ProviderVault::remove(AIEngine::deepseek); // nothing stored: silent
    QCOMPARE(ProviderVault::key(AIEngine::claude), std::optional<QString>(QStringLiteral(" clé claude \n")));
}

void ProviderVaultTest::savingReplacesAndRefusalsAreReported()
{
    ProviderVault::save(QStringLiteral("first"), AIEngine::deepseek);
    ProviderVault::save(QStringLiteral("second"), AIEngine::deepseek);
    QCOMPARE(m_keychain->itemCount(), 1);
    QCOMPARE(ProviderVault::key(AIEngine::deepseek), std::optional<QString>(QStringLiteral("second")));

    m_keychain->refuse(MemoryKeychain::Operation::update);
    QCOMPARE(failureOf([] { ProviderVault::save(QStringLiteral("third"), AIEngine::deepseek); }),
             QStringLiteral("Le trousseau de clés a refusé l’enregistrement de la clé."));
    // Claude has no item yet, but the refused update is still what gets reported. Saving tries an
    // update first and moves on to adding only when that finds nothing to replace.
    QCOMPARE(failureOf([] { ProviderVault::save(QStringLiteral("k"), AIEngine::claude); }),
             QStringLiteral("Le trousseau de clés a refusé l’enregistrement de la clé."));
    QCOMPARE(m_keychain->itemCount(), 1); // nothing added after a refused update
    // Lifts the update refusal, so that the next saves get past the update and fail at the add,
    // which has its own message.
    m_keychain->refuseAll(false);
    m_keychain->refuse(MemoryKeychain::Operation::add);
    QCOMPARE(failureOf([] { ProviderVault::save(QStringLiteral("k"), AIEngine::claude); }),
             QStringLiteral("La clé n’a pas pu être enregistrée dans le trousseau de clés."));
    QCOMPARE(failureOf([] { SecureStore::save(QStringLiteral("k")); }),
             QStringLiteral("La clé n’a pas pu être enregistrée dans le trousseau de clés."));

    m_keychain->refuseAll(false);
    m_keychain->refuse(MemoryKeychain::Operation::lookup);
    // The item "second" is still there, but a refused lookup reads as no key instead of throwing.
    QCOMPARE(ProviderVault::key(AIEngine::deepseek), std::nullopt);
}

// Gemini needs accepted terms, then either a readable key or a Google sign-in that is both
// configured and stored. The other engines look at their key alone.
void ProviderVaultTest::hasCredentialFollowsTermsKeysAndGoogle_data()
{
    QTest::addColumn<AIEngine>("engine");
    QTest::addColumn<bool>("terms");
    QTest::addColumn<QByteArray>("key"); // null: none stored
    QTest::addColumn<bool>("googleClient");
    QTest::addColumn<bool>("googleCredential");
    QTest::addColumn<bool>("expected");

    // A streamed value must have exactly the type of its column, hence this constant and the
    // AIEngine(...) conversions below.
    const AIEngine gemini = AIEngine::gemini;
    QTest::newRow("gemini terms off, key and Google") << gemini << false << QByteArray("k") << true << true << false;
    QTest::newRow("gemini key") << gemini << true << QByteArray("k") << false << false << true;
    // QByteArray("") is empty but not null, so an item with no bytes is planted and counts as a
    // key. QByteArray() is null and plants nothing.
    QTest::newRow("gemini empty key counts") << gemini << true << QByteArray("") << false << false << true;
    QTest::newRow("gemini Google only") << gemini << true << QByteArray() << true << true << true;
    QTest::newRow("gemini Google without client") << gemini << true << QByteArray() << false << true << false;
    QTest::newRow("gemini client, no credential") << gemini << true << QByteArray() << true << false << false;
    QTest::newRow("gemini non-UTF-8 key, Google") << gemini << true << QByteArray("\xff") << true << true << true;
    QTest::newRow("claude ignores terms")
        << AIEngine(AIEngine::claude) << false << QByteArray("k") << false << false << true;
    QTest::newRow("deepseek ignores terms")
        << AIEngine(AIEngine::deepseek) << false << QByteArray("k") << false << false << true;
    QTest::newRow("claude without key") << AIEngine(AIEngine::claude) << true << QByteArray() << true << true << false;
    // The byte c3 opens a two-byte UTF-8 sequence that never ends, so the item exists but yields
    // no key.
    QTest::newRow("claude non-UTF-8 key")
        << AIEngine(AIEngine::claude) << true << QByteArray("a\xc3") << false << false << false;
    QTest::newRow("gpt key") << AIEngine(AIEngine::gpt) << false << QByteArray("k") << false << false << true;
}

void ProviderVaultTest::hasCredentialFollowsTermsKeysAndGoogle()
{
    QFETCH(AIEngine, engine);
    QFETCH(bool, terms);
    QFETCH(QByteArray, key);
    QFETCH(bool, googleClient);
    QFETCH(bool, googleCredential);
    QFETCH(bool, expected);

    Preferences::standard().set(QStringLiteral("geminiAPITermsAccepted"), terms);
    // Testing isEmpty() here would skip the row whose key is present but empty.
    if (!key.isNull()) {
        // The gpt key has to be planted where it is really read; the name from service() would
        // leave that row without a key.
        const QString service =
            engine == AIEngine::gpt ? QStringLiteral("local.holvaner.openai") : ProviderVault::service(engine);
        // Planting bypasses ProviderVault::save, which takes a QString and so could not carry the
        // rows with invalid UTF-8.
        m_keychain->plant(service, QStringLiteral("api"), key);
    }
    GoogleSignIn::setCurrent(std::make_shared<StubGoogle>(googleClient, googleCredential));
    QCOMPARE(ProviderVault::hasCredential(engine), expected);
}

void ProviderVaultTest::hasCredentialSeesEveryWriteOfThisProcess()
{
    QVERIFY(!ProviderVault::hasCredential(AIEngine::claude));
    // The count is taken after a first call, which may look up. The second call must answer from
    // what is remembered, so save and remove below have to renew that answer or it would go stale.
    const int lookups = m_keychain->lookupCount();
    QVERIFY(!ProviderVault::hasCredential(AIEngine::claude));
    QCOMPARE(m_keychain->lookupCount(),
             lookups); // drawing does not reach the keychain

    ProviderVault::save(QStringLiteral("k"), AIEngine::claude);
    QVERIFY(ProviderVault::hasCredential(AIEngine::claude));
    ProviderVault::remove(AIEngine::claude);
    QVERIFY(!ProviderVault::hasCredential(AIEngine::claude));

    // Without a Google client, a stored Google credential does not connect
    // Gemini.
    Preferences::standard().set(QStringLiteral("geminiAPITermsAccepted"), true);
    // The terms are accepted and the credential is stored, but init left no current sign-in, so
    // Gemini stays unconnected.
    m_keychain->plant(QStringLiteral("app.zefra.provider.gemini.oauth"), QStringLiteral("google"), "{}");
    QVERIFY(!ProviderVault::hasCredential(AIEngine::gemini));
}

void ProviderVaultTest::credentialRemovalStopsAtTheFirstRefusal()
{
    m_keychain->plant("app.zefra.provider.gemini", "api", "k");
    m_keychain->plant("app.zefra.usage.gemini", "admin", "a");
    m_keychain->plant("app.zefra.provider.gemini.oauth", "google", "{}");
    m_keychain->plant("local.holvaner.openai", "api", "o");
    // Clears three Gemini items: the API key, the usage admin key and the Google credential. Of
    // the four planted, only the openai one remains.
    ZefraCredentials::remove(AIEngine::gemini);
    QCOMPARE(m_keychain->itemCount(), 1);
    ZefraCredentials::remove(AIEngine::gemini); // nothing left: still fine

    m_keychain->refuse(MemoryKeychain::Operation::remove);
    // The refusal surfaces as an error and the item stays, so the same removal can be repeated
    // once the keychain gives way, as happens below.
    QCOMPARE(failureOf([] { ZefraCredentials::remove(AIEngine::gpt); }),
             QStringLiteral("Le trousseau de clés a refusé la suppression d’une "
                            "connexion. Réessayez après l’avoir déverrouillé."));
    QCOMPARE(m_keychain->itemCount(), 1);
    m_keychain->refuse(MemoryKeychain::Operation::remove, false);
    ZefraCredentials::remove(AIEngine::gpt);
    QCOMPARE(m_keychain->itemCount(), 0);
}

QTEST_GUILESS_MAIN(ProviderVaultTest)
#include "ProviderVaultTest.moc"
