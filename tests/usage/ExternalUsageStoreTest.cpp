/*
 * Runs the external usage store, its key vault and the DeepSeek balance refresh against a loopback
 * HTTP server, an in-memory keychain and a clock the tests move by hand. The store and
 * ProviderMetrics are process-wide singletons, so init() points the provider addresses at a fresh
 * server and clears both, and cleanup() waits for running fetches before taking the server away. A
 * typical test saves a key, scripts replies, starts a refresh, then compares the request count
 * with the reports, errors and loading set. Races are staged with delayed replies or held keychain
 * reads, so a second action lands at a known moment of the first.
 */
#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/providers/ExternalUsageAPI.h"
#include "Tavrel/providers/ExternalUsageStore.h"
#include "Tavrel/providers/MetricsProviderEvents.h"
#include "Tavrel/providers/ProviderMetrics.h"
#include "Tavrel/providers/UsageAccessVault.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempXdg.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QSemaphore>
#include <QTest>

#include <atomic>

namespace {

using Reply = LoopbackHttpServer::Reply;
using Amounts = QMap<QString, QString>;

// The base addresses are replaced by the loopback server's, so these paths are what tells one
// provider's requests from another's.
const QString gptPath = QStringLiteral("/v1/organization/usage/completions");
const QString claudePath = QStringLiteral("/v1/organizations/usage_report/messages");
const QString balancePath = QStringLiteral("/user/balance");

// The trailing Z makes the parsed time UTC, so the expected period starts do not depend on the
// machine's time zone. The result counts seconds, which is why a test can age a report by adding
// 299.0 to it.
double storeUtc(const char *text)
{
    return RecordDate::fromDateTime(QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs));
}

// A well-formed report without rows: enough to count as a success and be stored. The delay in
// milliseconds keeps a fetch in flight while a test acts on the store.
Reply emptyReport(int delayMs = 0)
{
    return Reply::json(200, QJsonObject{{"data", QJsonArray{}}}).withDelay(delayMs);
}

// Google as the engines see it once signed in: configured, a credential stored.
class SignedInGoogle : public GoogleSignIn {
public:
    // Passing false gives a sign-in that has a credential but no configured client, the case in
    // which no report may be fetched.
    explicit SignedInGoogle(bool configured) : m_configured(configured) {}
    bool configured() const override { return m_configured; }
    bool hasStoredCredential() override { return true; }
    // Both values can be followed through the fetch: the token ends up in the Authorization
    // header, the project in the request path and in the report's scope.
    QCoro::Task<GoogleAuthorization> credential(Cancellation::Token) override
    {
        co_return GoogleAuthorization{QStringLiteral("access-token"), QStringLiteral("my-project")};
    }
    QCoro::Task<void> connect(QString, Cancellation::Token) override { co_return; }
    QCoro::Task<void> disconnect() override { co_return; }

private:
    bool m_configured;
};

// A keychain whose reads can be held: a read begun while held waits on its
// worker until released.
class HeldKeychain : public MemoryKeychain {
public:
    void hold() { m_holding = true; }
    int held() const { return m_held; }
    // The flag drops first so that later reads go straight through, then the permits wake the
    // reads already waiting. The surplus of the 1000 permits stays in the semaphore, so a second
    // hold() on the same keychain would not block; init() makes a new keychain for each test.
    void release()
    {
        m_holding = false;
        m_gate.release(1000);
    }

protected:
    // While held, this blocks the calling thread. A synchronous load from the test thread would
    // therefore wait for a release() that the same thread can no longer make; only asynchronous
    // reads may be started then.
    Lookup lookupItem(const QString &service, const QString &account) override
    {
        if (m_holding) {
            // Counted before the wait, so a test that sees held() reach 1 knows the read has begun
            // and cannot finish before release().
            ++m_held;
            m_gate.acquire();
        }
        return MemoryKeychain::lookupItem(service, account);
    }

private:
    // Atomic because the test thread sets the flag and reads the count while a worker runs
    // lookupItem().
    std::atomic<bool> m_holding = false;
    std::atomic<int> m_held = 0;
    QSemaphore m_gate;
};

// Signed in to Google as far as the keychain says: the stored credential
// is read from it, asynchronously.
class KeychainGoogle : public SignedInGoogle {
public:
    KeychainGoogle() : SignedInGoogle(true) {}
    // Going through the shared keychain makes this read subject to HeldKeychain::hold(), so a test
    // can act between the start of the credential check and its answer.
    QCoro::Task<bool> storedCredential(Cancellation::Token token) override
    {
        const Keychain::Lookup lookup =
            co_await Keychain::shared()->readAsync(QStringLiteral("google"), QStringLiteral("credential"), token);
        co_return lookup.found();
    }
};

// Turns a BridgeError into its sentence for QCOMPARE. Work that does not throw gives "no failure",
// so a missing error shows up as a readable mismatch; exceptions of another type pass through and
// fail the test.
QString storeFailureOf(const std::function<void()> &work)
{
    try {
        work();
    } catch (const BridgeError &error) {
        return error.description();
    }
    return QStringLiteral("no failure");
}

} // namespace

// Qt Test calls init() and cleanup() around each test function, and again for each row of a
// data-driven one. A slot ending in _data fills the table for the slot of the same name, whose
// QFETCH names must match the columns.
class ExternalUsageStoreTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void vaultRoundTrip();
    void vaultRefusal();

    void reuseWithinFiveMinutes_data();
    void reuseWithinFiveMinutes();
    void shorterReportDoesNotCoverLongerPeriod();
    void queuedDaysGiveOneFollowUp();
    void forcedRefreshQueuedStaysForced();
    void forgetDuringFetchPublishesNothing();
    void forgetDuringTheCredentialReadFetchesNothing_data();
    void forgetDuringTheCredentialReadFetchesNothing();
    void cancellationRecordsNoError();
    void failureKeepsEarlierReport();
    void nothingWithoutCredential();
    void googleReportUsesTheSignIn();
    void disconnectionForgetsTheReport();

    void parsesBalances_data();
    void parsesBalances();
    void refreshesBalance_data();
    void refreshesBalance();
    void keySwappedDuringRequestIsDropped();
    void twoQuickCallsSendOneRequest();
    void balanceRedirectIsNotFollowed();

private:
    // Blocks the test until the refresh coroutine returns. Tests that need to act during a fetch
    // detach the coroutine instead, then wait on loading() or on the server.
    void refresh(AIEngine engine, int days, bool force = false)
    {
        Async::waitFor(ExternalUsageStore::shared().refresh(engine, days, force));
    }
    ExternalUsageStore &store() { return ExternalUsageStore::shared(); }

    std::unique_ptr<TempXdg> m_xdg;
    std::unique_ptr<LoopbackHttpServer> m_server;
    // Held by its concrete type so that tests can hold reads, refuse operations and look at stored
    // items, which the shared Keychain handle does not offer them here.
    std::shared_ptr<HeldKeychain> m_keychain;
    // The store's clock callback reads this member at each call, so changing it ages the reports
    // already held without any real waiting.
    double m_now = 0;
};

void ExternalUsageStoreTest::init()
{
    m_xdg = std::make_unique<TempXdg>();
    // The expected error sentences are written in French, so the language is fixed before anything
    // can produce one.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    m_keychain = std::make_shared<HeldKeychain>();
    Keychain::setShared(m_keychain);
    m_server = std::make_unique<LoopbackHttpServer>();
    // Each test gets its own server, so the environment has to be rewritten with that server's
    // address each time.
    const QByteArray base = m_server->baseUrl().toString().toUtf8();
    for (const char *name : {"TAVREL_GPT_BASE_URL", "TAVREL_CLAUDE_BASE_URL", "TAVREL_DEEPSEEK_BASE_URL",
                             "TAVREL_GOOGLE_MONITORING_BASE_URL"})
        qputenv(name, base);
    // The reference day for the expected period starts. A period counts today as its first day: 7
    // days begin on 4 March, 30 on 9 February and 90 on 11 December.
    m_now = storeUtc("2025-03-10T12:00:00Z");
    store().resetForTesting();
    store().setClockForTesting([this] { return m_now; });
    ProviderMetrics::shared().resetForTesting();
}

void ExternalUsageStoreTest::cleanup()
{
    // Let fetches still in flight end before their server goes.
    QTRY_VERIFY_WITH_TIMEOUT(store().loading().isEmpty() && !ProviderMetrics::shared().refreshing(), 20000);
    for (const char *name : {"TAVREL_GPT_BASE_URL", "TAVREL_CLAUDE_BASE_URL", "TAVREL_DEEPSEEK_BASE_URL",
                             "TAVREL_GOOGLE_MONITORING_BASE_URL"})
        qunsetenv(name);
    // Without these resets, a report or balance left by one test would answer the next one's
    // refresh and upset its request count.
    store().resetForTesting();
    ProviderMetrics::shared().resetForTesting();
    GoogleSignIn::setCurrent(nullptr);
    ProviderEvents::setCurrent(nullptr);
    m_server.reset();
    // Only the shared handle is dropped here; m_keychain keeps the object alive until the next
    // init() replaces it.
    Keychain::setShared(nullptr);
    m_xdg.reset();
}

// Keys are stored exactly as given: the spaces and the newline around the first one come back
// untouched, so trimming is not the vault's work.
void ExternalUsageStoreTest::vaultRoundTrip()
{
    QVERIFY(!UsageAccessVault::load(AIEngine::gpt));
    UsageAccessVault::save(QStringLiteral("  sk-admin \n"), AIEngine::gpt);
    QCOMPARE(UsageAccessVault::load(AIEngine::gpt), std::optional<QString>(QStringLiteral("  sk-admin \n")));
    QCOMPARE(m_keychain->stored(QStringLiteral("app.zefra.usage.gpt"), QStringLiteral("admin")),
             std::optional<QByteArray>("  sk-admin \n"));
    UsageAccessVault::save(QStringLiteral("second"), AIEngine::gpt);
    UsageAccessVault::save(QStringLiteral("claude-key"), AIEngine::claude);
    // Three saves leave two items because the second gpt key replaced the first, and each engine
    // has an item of its own.
    QCOMPARE(m_keychain->itemCount(), 2);
    QCOMPARE(Async::waitFor(UsageAccessVault::loadAsync(AIEngine::gpt)),
             std::optional<QString>(QStringLiteral("second")));
    UsageAccessVault::remove(AIEngine::gpt);
    // Removing a key that is already gone must not throw, and must leave the Claude key alone.
    UsageAccessVault::remove(AIEngine::gpt);
    QVERIFY(!UsageAccessVault::load(AIEngine::gpt));
    QCOMPARE(UsageAccessVault::load(AIEngine::claude), std::optional<QString>(QStringLiteral("claude-key")));
}

// Saving over an existing key goes through the keychain's update, saving a first one through its
// add. Each is refused in turn, and both must give the same sentence.
void ExternalUsageStoreTest::vaultRefusal()
{
    UsageAccessVault::save(QStringLiteral("first"), AIEngine::claude);
    m_keychain->refuse(MemoryKeychain::Operation::update);
    QCOMPARE(storeFailureOf([] { UsageAccessVault::save(QStringLiteral("second"), AIEngine::claude); }),
             QStringLiteral("Le trousseau de clés a refusé l’enregistrement de la clé."));
    m_keychain->refuse(MemoryKeychain::Operation::update, false);
    // A refused replacement leaves the earlier key usable, not an empty item.
    QCOMPARE(UsageAccessVault::load(AIEngine::claude), std::optional<QString>(QStringLiteral("first")));
    m_keychain->refuse(MemoryKeychain::Operation::add);
    QCOMPARE(storeFailureOf([] { UsageAccessVault::save(QStringLiteral("new"), AIEngine::gpt); }),
             QStringLiteral("Le trousseau de clés a refusé l’enregistrement de la clé."));
    QVERIFY(!UsageAccessVault::load(AIEngine::gpt));
}

void ExternalUsageStoreTest::reuseWithinFiveMinutes_data()
{
    QTest::addColumn<double>("age");
    QTest::addColumn<int>("days");
    QTest::addColumn<bool>("force");
    // The total for the whole test, counting the first 90-day fetch: 1 means the stored report was
    // reused, 2 that a new one was asked for.
    QTest::addColumn<int>("requests");
    // These rows fix the limit: 299 seconds is still fresh, 300 is not. The 300-second row asks
    // for 30 days, which the 90-day report covers, so age alone causes its second request. The
    // forced row would be reused on both counts.
    QTest::newRow("299 s, same period") << 299.0 << 90 << false << 1;
    QTest::newRow("100 s, shorter period") << 100.0 << 7 << false << 1;
    QTest::newRow("300 s") << 300.0 << 30 << false << 2;
    QTest::newRow("forced") << 1.0 << 90 << true << 2;
}

void ExternalUsageStoreTest::reuseWithinFiveMinutes()
{
    QFETCH(double, age);
    QFETCH(int, days);
    QFETCH(bool, force);
    QFETCH(int, requests);
    UsageAccessVault::save(QStringLiteral("admin"), AIEngine::gpt);
    m_server->respond("GET", gptPath, emptyReport());
    refresh(AIEngine::gpt, 90);
    QCOMPARE(m_server->requestCount(), 1);
    // The fetch time comes from the injected clock, which is what makes the exact ages in the
    // table possible.
    QCOMPARE(store().reports().value(QStringLiteral("gpt")).fetchedAt, m_now);
    m_now += age;
    refresh(AIEngine::gpt, days, force);
    QCOMPARE(m_server->requestCount(), requests);
}

// The clock does not move between the two calls, so the 7-day report is perfectly fresh and only
// its length can cause the second request.
void ExternalUsageStoreTest::shorterReportDoesNotCoverLongerPeriod()
{
    UsageAccessVault::save(QStringLiteral("admin"), AIEngine::gpt);
    m_server->respond("GET", gptPath, emptyReport());
    refresh(AIEngine::gpt, 7);
    refresh(AIEngine::gpt, 30);
    QCOMPARE(m_server->requestCount(), 2);
    // The longer report replaces the shorter one. Thirty days counting 10 March start 29 days
    // earlier, on 9 February at midnight UTC.
    QCOMPARE(ExternalUsageAPI::stamp(store().reports().value(QStringLiteral("gpt")).start),
             QStringLiteral("2025-02-09T00:00:00Z"));
}

// Requests made during a fetch are merged, not run one by one: 30 and then 90 days, asked while
// the 7-day fetch runs, give a single follow-up for the longest period.
void ExternalUsageStoreTest::queuedDaysGiveOneFollowUp()
{
    UsageAccessVault::save(QStringLiteral("admin"), AIEngine::claude);
    // The slow reply serves the first request only; the standing one below serves whatever
    // follows.
    m_server->enqueue("GET", claudePath, emptyReport(400));
    m_server->respond("GET", claudePath, emptyReport());
    Async::detach(store().refresh(AIEngine::claude, 7));
    // The next two calls must find the fetch under way, otherwise they would start fetches of
    // their own and nothing would be queued.
    QTRY_VERIFY_WITH_TIMEOUT(store().loading().contains(QStringLiteral("claude")), 20000);
    refresh(AIEngine::claude, 30);
    refresh(AIEngine::claude, 90);
    QVERIFY(m_server->waitForRequests(1, 20000));
    QVERIFY(m_server->waitForRequests(2, 10000));
    QTRY_VERIFY_WITH_TIMEOUT(store().loading().isEmpty(), 20000);
    // Checked once loading is empty, so that a third request, one for each queued period, would
    // have had time to appear.
    QCOMPARE(m_server->requestCount(), 2);
    // The first request starts 6 days before 10 March and the follow-up 89 days before it, on 11
    // December 2024, which shows that the 90 days won over the 30.
    QCOMPARE(m_server->request(0).queryItem(QStringLiteral("starting_at")), QStringLiteral("2025-03-04T00:00:00Z"));
    QCOMPARE(m_server->request(1).queryItem(QStringLiteral("starting_at")), QStringLiteral("2024-12-11T00:00:00Z"));
}

// Both calls ask for the same 30 days, so only the force flag can bring the second request. A
// count of 1 would mean the flag was lost while queued.
void ExternalUsageStoreTest::forcedRefreshQueuedStaysForced()
{
    UsageAccessVault::save(QStringLiteral("admin"), AIEngine::gpt);
    m_server->enqueue("GET", gptPath, emptyReport(300));
    m_server->respond("GET", gptPath, emptyReport());
    Async::detach(store().refresh(AIEngine::gpt, 30));
    QTRY_VERIFY_WITH_TIMEOUT(store().loading().contains(QStringLiteral("gpt")), 20000);
    // "Actualiser" while the page's own fetch runs: one more fetch follows,
    // though the report it brings would otherwise be reused.
    refresh(AIEngine::gpt, 30, true);
    QVERIFY(m_server->waitForRequests(2, 10000));
    QTRY_VERIFY_WITH_TIMEOUT(store().loading().isEmpty(), 20000);
    QCOMPARE(m_server->requestCount(), 2);
}

// Forgetting an engine drops its report at once but does not end the fetch under way: the engine
// stays in loading() until the reply arrives, and that reply then changes nothing.
void ExternalUsageStoreTest::forgetDuringFetchPublishesNothing()
{
    UsageAccessVault::save(QStringLiteral("admin"), AIEngine::gpt);
    m_server->respond("GET", gptPath, emptyReport());
    refresh(AIEngine::gpt, 7);
    QVERIFY(store().reports().contains(QStringLiteral("gpt")));
    // A failing reply makes the check stricter: were the outcome not discarded, it would leave an
    // error sentence. The refresh is forced because the 7-day report just fetched would otherwise
    // be reused.
    m_server->respond("GET", gptPath, Reply::json(500, QByteArray("{}")).withDelay(300));
    Async::detach(store().refresh(AIEngine::gpt, 7, true));
    QTRY_VERIFY_WITH_TIMEOUT(store().loading().contains(QStringLiteral("gpt")), 20000);
    store().forget(AIEngine::gpt);
    QVERIFY(store().reports().isEmpty());
    QVERIFY(store().loading().contains(QStringLiteral("gpt")));
    QTRY_VERIFY_WITH_TIMEOUT(store().loading().isEmpty(), 10000);
    QVERIFY(store().reports().isEmpty());
    QCOMPARE(store().errors(), (QMap<QString, QString>()));
}

void ExternalUsageStoreTest::forgetDuringTheCredentialReadFetchesNothing_data()
{
    QTest::addColumn<AIEngine>("engine");
    QTest::addColumn<QString>("path");
    QTest::newRow("access removed") << AIEngine(AIEngine::gpt) << gptPath;
    QTest::newRow("access removed, Claude") << AIEngine(AIEngine::claude) << claudePath;
    // The project in this path is the one SignedInGoogle::credential() returns.
    QTest::newRow("Google disconnected") << AIEngine(AIEngine::gemini)
                                         << QStringLiteral("/v3/projects/my-project/timeSeries");
}

// Covers the earlier window, before any request exists: the credential read is held, the engine is
// forgotten, then the read succeeds. The refresh must notice on resuming that it is no longer
// wanted.
void ExternalUsageStoreTest::forgetDuringTheCredentialReadFetchesNothing()
{
    QFETCH(AIEngine, engine);
    QFETCH(QString, path);
    GoogleSignIn::setCurrent(std::make_shared<KeychainGoogle>());
    m_keychain->plant(QStringLiteral("google"), QStringLiteral("credential"), "token");
    // Keys go in before hold(), since a keychain lookup made on this thread afterwards would block
    // the test.
    if (engine != AIEngine::gemini)
        UsageAccessVault::save(QStringLiteral("admin"), engine);
    // A request that did go out would be counted and would also record an error, so either trace
    // gives it away.
    m_server->respond("GET", path, Reply::json(500, QByteArray("{}")));

    m_keychain->hold();
    bool ended = false;
    // The store, engine and flag are parameters, not captures: the lambda object dies at the end
    // of this statement, while parameters live in the coroutine's frame until it finishes.
    Async::detach([](ExternalUsageStore &store, AIEngine engine, bool &ended) -> QCoro::Task<void> {
        co_await store.refresh(engine, 7);
        ended = true;
    }(store(), engine, ended));
    QTRY_COMPARE_WITH_TIMEOUT(m_keychain->held(), 1, 20000);
    store().forget(engine);
    m_keychain->release();
    // Waits for the coroutine itself to return, so the checks below run after its last chance to
    // send a request or publish something.
    QTRY_VERIFY_WITH_TIMEOUT(ended, 20000);
    QCOMPARE(m_server->requestsTo(path).size(), 0);
    QVERIFY(store().reports().isEmpty());
    QCOMPARE(store().errors(), (QMap<QString, QString>()));
    QVERIFY(store().loading().isEmpty());
}

void ExternalUsageStoreTest::cancellationRecordsNoError()
{
    UsageAccessVault::save(QStringLiteral("admin"), AIEngine::gpt);
    // Long enough for the cancellation to come well before the reply.
    m_server->respond("GET", gptPath, emptyReport(5000));
    Cancellation source;
    Async::detach(store().refresh(AIEngine::gpt, 7, false, source.token()));
    // Cancelling only once the server has the request ensures that a running transfer is
    // interrupted, not a refresh that had not started.
    QVERIFY(m_server->waitForRequests(1, 20000));
    source.cancel();
    QTRY_VERIFY_WITH_TIMEOUT(store().loading().isEmpty(), 20000);
    QVERIFY(store().errors().isEmpty());
    QVERIFY(store().reports().isEmpty());
}

// A failed refresh adds its sentence beside the report already held; the two can exist for one
// engine at the same time.
void ExternalUsageStoreTest::failureKeepsEarlierReport()
{
    UsageAccessVault::save(QStringLiteral("admin"), AIEngine::claude);
    // The replies are used in order: the first refresh succeeds, the forced one meets the 429.
    // Unforced, the second call would reuse the fresh report and never reach it.
    m_server->enqueue("GET", claudePath, {emptyReport(), Reply::json(429, QByteArray("{}"))});
    refresh(AIEngine::claude, 7);
    refresh(AIEngine::claude, 7, true);
    QVERIFY(store().reports().contains(QStringLiteral("claude")));
    QCOMPARE(store().errors().value(QStringLiteral("claude")),
             QStringLiteral("Le service n’a pas fourni le rapport d’usage (429)."));
    // The next attempt clears the sentence as it starts.
    m_server->respond("GET", claudePath, emptyReport(300));
    // This fetch is still running when the test returns; cleanup() waits for it before the server
    // goes.
    Async::detach(store().refresh(AIEngine::claude, 7, true));
    QTRY_VERIFY_WITH_TIMEOUT(store().loading().contains(QStringLiteral("claude")), 20000);
    QVERIFY(store().errors().isEmpty());
}

void ExternalUsageStoreTest::nothingWithoutCredential()
{
    // Answers any path, so a request sent by mistake to whichever engine would succeed and be
    // counted.
    m_server->respond("GET", "*", emptyReport());
    refresh(AIEngine::gpt, 7);
    // A Google credential alone is not enough without the application's client.
    GoogleSignIn::setCurrent(std::make_shared<SignedInGoogle>(false));
    refresh(AIEngine::gemini, 7);
    // A refusing keychain reads as no key.
    UsageAccessVault::save(QStringLiteral("admin"), AIEngine::claude);
    // Refused only after the save, so the key really is stored and only reading it fails.
    m_keychain->refuse(MemoryKeychain::Operation::lookup);
    refresh(AIEngine::claude, 7);
    // One count at the end covers the three refreshes: no key, no configured client, and an
    // unreadable key. None of them is an error to show.
    QCOMPARE(m_server->requestCount(), 0);
    QVERIFY(store().loading().isEmpty() && store().errors().isEmpty() && store().reports().isEmpty());
}

void ExternalUsageStoreTest::googleReportUsesTheSignIn()
{
    GoogleSignIn::setCurrent(std::make_shared<SignedInGoogle>(true));
    m_server->respond(
        "GET", "/v3/projects/my-project/timeSeries",
        Reply::json(200, QByteArray(R"({"timeSeries":[{"points":[{"interval":)"
                                    R"({"endTime":"2025-03-09T00:00:00Z"},"value":{"int64Value":"7"}}]}]})")));
    refresh(AIEngine::gemini, 7);
    const ExternalUsageReport report = store().reports().value(QStringLiteral("gemini"));
    QCOMPARE(report.scope, QStringLiteral("my-project"));
    QCOMPARE(report.rows.size(), 1);
    // The single count of a point is stored as the row's output.
    QCOMPARE(report.rows.first().output, std::optional<qint64>(7));
    QCOMPARE(m_server->lastRequest().header("Authorization"), QByteArray("Bearer access-token"));
}

void ExternalUsageStoreTest::disconnectionForgetsTheReport()
{
    ProviderEvents::setCurrent(std::make_shared<MetricsProviderEvents>());
    UsageAccessVault::save(QStringLiteral("admin"), AIEngine::gpt);
    m_server->respond("GET", gptPath, emptyReport());
    refresh(AIEngine::gpt, 7);
    QVERIFY(store().reports().contains(QStringLiteral("gpt")));
    // Goes through the provider events interface, not the store, to check that the installed
    // implementation passes the call on to the shared store.
    ProviderEvents::current().forgetUsageReport(AIEngine::gpt);
    QVERIFY(store().reports().isEmpty());
}

void ExternalUsageStoreTest::parsesBalances_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Amounts>("total");
    QTest::addColumn<Amounts>("granted");
    QTest::addColumn<Amounts>("toppedUp");
    QTest::addColumn<QString>("failure");
    // The arguments are raw JSON fragments, quotes included, so that a row can pass a string, a
    // number or null for any field.
    const auto entry = [](const QByteArray &currency, const QByteArray &total, const QByteArray &granted,
                          const QByteArray &toppedUp) {
        return "{\"currency\":" + currency + ",\"total_balance\":" + total + ",\"granted_balance\":" + granted +
               ",\"topped_up_balance\":" + toppedUp + "}";
    };
    const auto reply = [](const QList<QByteArray> &entries) {
        return "{\"is_available\":true,\"balance_infos\":[" + entries.join(',') + "]}";
    };
    // Amounts stay text from end to end: as a number, "110.00" would come back as 110.
    QTest::newRow("trailing zeros kept") << reply({entry("\"USD\"", "\"110.00\"", "\"10.00\"", "\"100.00\"")})
                                         << Amounts{{"USD", "110.00"}} << Amounts{{"USD", "10.00"}}
                                         << Amounts{{"USD", "100.00"}} << "";
    // The total alone decides whether an entry is usable. The unreadable topped-up amount is left
    // out, and the rest of the entry is kept.
    QTest::newRow("negative and zero, CNY too")
        << reply({entry("\"CNY\"", "\"-5.25\"", "\"0\"", "\"x\"")}) << Amounts{{"CNY", "-5.25"}}
        << Amounts{{"CNY", "0"}} << Amounts{} << "";
    // The second USD entry replaces the first as a whole: its null granted amount removes the
    // earlier "1" instead of letting it show through.
    QTest::newRow("later entry wins, drops granted")
        << reply({entry("\"USD\"", "\"1\"", "\"1\"", "\"1\""), entry("\"USD\"", "\"2\"", "null", "\"2\"")})
        << Amounts{{"USD", "2"}} << Amounts{} << Amounts{{"USD", "2"}} << "";
    // One digit over the accepted length; the row with 80 digits below is the longest that passes.
    const QByteArray digits81(81, '9');
    for (const QByteArray &bad : {QByteArray("1e3"), QByteArray(".5"), QByteArray("5."), QByteArray("1,5"), digits81,
                                  QByteArray(" 5"), QByteArray("")})
        QTest::newRow(("refused " + bad.left(8)).constData())
            << reply({entry("\"USD\"", "\"" + bad + "\"", "\"1\"", "\"1\"")}) << Amounts{} << Amounts{} << Amounts{}
            << "Solde indisponible.";
    // The granted and topped-up amounts are bare numbers here, not strings, so both are dropped
    // while the total stands.
    QTest::newRow("80 digits accepted") << reply({entry("\"USD\"", "\"" + QByteArray(80, '9') + "\"", "1", "1")})
                                        << Amounts{{"USD", QString(80, QLatin1Char('9'))}} << Amounts{} << Amounts{}
                                        << "";
    QTest::newRow("number total") << reply({entry("\"USD\"", "5", "\"1\"", "\"1\"")}) << Amounts{} << Amounts{}
                                  << Amounts{} << "Solde indisponible.";
    QTest::newRow("EUR") << reply({entry("\"EUR\"", "\"5\"", "\"1\"", "\"1\"")}) << Amounts{} << Amounts{} << Amounts{}
                         << "Solde indisponible.";
    // One malformed element refuses the whole reply, even though the USD entry before it is valid.
    QTest::newRow("non-object element") << reply({entry("\"USD\"", "\"5\"", "\"1\"", "\"1\""), "\"x\""}) << Amounts{}
                                        << Amounts{} << Amounts{} << "Solde indisponible.";
    // Unreadable JSON has its own sentence, distinct from a readable reply without a usable total.
    QTest::newRow("not JSON") << QByteArray("<html>") << Amounts{} << Amounts{} << Amounts{}
                              << "La réponse de DeepSeek est illisible.";
}

// Both outcomes share one body: a row expecting amounts fails in the catch, since its failure text
// is empty, and a row expecting a failure cannot pass the last check in the try.
void ExternalUsageStoreTest::parsesBalances()
{
    QFETCH(QByteArray, body);
    QFETCH(Amounts, total);
    QFETCH(Amounts, granted);
    QFETCH(Amounts, toppedUp);
    QFETCH(QString, failure);
    try {
        const ProviderMetrics::Balance balance = ProviderMetrics::parseBalance(body);
        QCOMPARE(balance.total, total);
        QCOMPARE(balance.granted, granted);
        QCOMPARE(balance.toppedUp, toppedUp);
        QVERIFY(failure.isEmpty());
    } catch (const BridgeError &error) {
        QCOMPARE(error.description(), failure);
    }
}

void ExternalUsageStoreTest::refreshesBalance_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    QTest::newRow("ok") << 200
                        << QByteArray(R"({"balance_infos":[{"currency":"USD","total_balance":"3.50",)"
                                      R"("granted_balance":"0.50","topped_up_balance":"3.00"}]})")
                        << "";
    QTest::newRow("401") << 401 << QByteArray("{}") << "La clé API ou ses droits ne sont pas valides.";
    QTest::newRow("429") << 429 << QByteArray("{}") << "La limite ou le crédit API est atteint.";
    QTest::newRow("503") << 503 << QByteArray("{}") << "DeepSeek n’a pas terminé la demande (503).";
    // A 200 is not enough: without a usable total, the refresh ends in an error like the refused
    // statuses above.
    QTest::newRow("no usable total") << 200 << QByteArray(R"({"balance_infos":[]})") << "Solde indisponible.";
}

void ExternalUsageStoreTest::refreshesBalance()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    ProviderMetrics &metrics = ProviderMetrics::shared();
    // Nothing at all without a key.
    Async::waitFor(metrics.refreshBalance());
    QCOMPARE(m_server->requestCount(), 0);

    // The balance is asked for with the engine's own key from ProviderVault, not with an admin key
    // from UsageAccessVault.
    ProviderVault::save(QStringLiteral("ds-key"), AIEngine::deepseek);
    m_server->respond("GET", balancePath, Reply::text(status, body, "application/json"));
    Async::waitFor(metrics.refreshBalance());
    QCOMPARE(m_server->lastRequest().header("Authorization"), QByteArray("Bearer ds-key"));
    QVERIFY(!metrics.refreshing());
    // A missing error compares equal to the empty text of the "ok" row.
    QCOMPARE(metrics.balanceError().value_or(QString()), error);
    if (error.isEmpty()) {
        // The first balance makes the record, with the default model.
        const ProviderUsage usage = metrics.usage().value(QStringLiteral("deepseek"));
        QCOMPARE(usage.model, AIEngine(AIEngine::deepseek).defaultModel());
        // A record made by a balance holds no rates or token counts, since no model reply has been
        // seen yet.
        QVERIFY(usage.rates.isEmpty() && !usage.input && !usage.output);
        QCOMPARE(usage.balance, (Amounts{{"USD", "3.50"}}));
        QCOMPARE(usage.grantedBalance, (Amounts{{"USD", "0.50"}}));
        QCOMPARE(usage.toppedUpBalance, (Amounts{{"USD", "3.00"}}));
        // A currency gone from the next reply leaves the record; a failure
        // afterwards keeps the stored balance.
        m_server->respond(
            "GET", balancePath,
            Reply::json(200, QByteArray(R"({"balance_infos":[{"currency":"CNY","total_balance":"9"}]})")));
        Async::waitFor(metrics.refreshBalance());
        QCOMPARE(metrics.usage().value(QStringLiteral("deepseek")).balance, (Amounts{{"CNY", "9"}}));
        // The reply named no granted amount, so the earlier 0.50 USD must not survive beside the
        // new CNY total.
        QCOMPARE(metrics.usage().value(QStringLiteral("deepseek")).grantedBalance, Amounts{});
        m_server->respond("GET", balancePath, Reply::json(500, QByteArray("{}")));
        Async::waitFor(metrics.refreshBalance());
        QCOMPARE(metrics.usage().value(QStringLiteral("deepseek")).balance, (Amounts{{"CNY", "9"}}));
        // Forgetting the engine also clears the sentence that a failed refresh leaves behind.
        metrics.forget(AIEngine::deepseek);
        QVERIFY(!metrics.balanceError());
    } else {
        // A first refresh that fails must not create an empty record.
        QVERIFY(!metrics.usage().contains(QStringLiteral("deepseek")));
    }
}

// A balance belongs to the key it was asked with. When the key changes before the reply, the
// result is dropped silently: neither a balance nor an error is kept.
void ExternalUsageStoreTest::keySwappedDuringRequestIsDropped()
{
    ProviderVault::save(QStringLiteral("old-key"), AIEngine::deepseek);
    m_server->respond(
        "GET", balancePath,
        Reply::json(200, QByteArray(R"({"balance_infos":[{"currency":"USD","total_balance":"1"}]})")).withDelay(300));
    Async::detach(ProviderMetrics::shared().refreshBalance());
    // The old key must already have gone out with the request; saving the new one sooner could
    // simply make the refresh use it.
    QVERIFY(m_server->waitForRequests(1, 20000));
    ProviderVault::save(QStringLiteral("new-key"), AIEngine::deepseek);
    QTRY_VERIFY_WITH_TIMEOUT(!ProviderMetrics::shared().refreshing(), 20000);
    QVERIFY(!ProviderMetrics::shared().usage().contains(QStringLiteral("deepseek")));
    QVERIFY(!ProviderMetrics::shared().balanceError());
}

void ExternalUsageStoreTest::twoQuickCallsSendOneRequest()
{
    ProviderVault::save(QStringLiteral("ds-key"), AIEngine::deepseek);
    m_server->respond(
        "GET", balancePath,
        Reply::json(200, QByteArray(R"({"balance_infos":[{"currency":"USD","total_balance":"1"}]})")).withDelay(200));
    // The second call must find the first one under way and send nothing itself.
    Async::detach(ProviderMetrics::shared().refreshBalance());
    Async::detach(ProviderMetrics::shared().refreshBalance());
    // Waits for the start and then the end. Looking only for the end could succeed before the
    // refresh had begun and count the requests too early.
    QTRY_VERIFY_WITH_TIMEOUT(ProviderMetrics::shared().refreshing(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!ProviderMetrics::shared().refreshing(), 20000);
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(ProviderMetrics::shared().usage().value(QStringLiteral("deepseek")).balance, (Amounts{{"USD", "1"}}));
}

void ExternalUsageStoreTest::balanceRedirectIsNotFollowed()
{
    // A second server on its own port: any connection to it proves that the redirect was followed.
    LoopbackHttpServer elsewhere;
    elsewhere.respond("GET", "*", Reply::json(200, QByteArray("{}")));
    ProviderVault::save(QStringLiteral("ds-key"), AIEngine::deepseek);
    m_server->respond("GET", balancePath, Reply::redirect(302, elsewhere.url(balancePath)));
    Async::waitFor(ProviderMetrics::shared().refreshBalance());
    // The 302 is reported as an ordinary unsuccessful status, so the first reply was taken as the
    // final one.
    QCOMPARE(ProviderMetrics::shared().balanceError().value_or(QString()),
             QStringLiteral("DeepSeek n’a pas terminé la demande (302)."));
    QCOMPARE(elsewhere.connectionCount(), 0);
}

// The tests need an event loop but no display. The .moc include below is required because the
// Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(ExternalUsageStoreTest)
#include "ExternalUsageStoreTest.moc"
