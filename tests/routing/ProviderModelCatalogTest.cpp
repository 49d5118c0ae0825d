/*
 * Runs the provider model catalogue against a loopback HTTP server and checks what it asks for,
 * what it publishes and how it fails. Before each test, init builds a new server, keychain and
 * catalogue, points the base URL variables of four providers at that server and stores one
 * recognisable key for each. A test then scripts the replies, starts a load and compares the
 * catalogue's models, errors and loading state with the requests the server recorded. Tests about
 * timing start loads without waiting and watch them through a shared Progress. The request limits,
 * environment variables and current sign-in are process-wide, so cleanup has to put them back.
 */
#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Keychain.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/routing/ProviderModelCatalog.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempXdg.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <memory>

using Reply = LoopbackHttpServer::Reply;
using namespace std::chrono_literals;

namespace {

// These are the French texts the catalogue reports, so comparisons with them hold only while the
// interface language is French, which initTestCase and init arrange. The first stands for a load
// that failed, the second for a load that worked but left no usable model.
const QString unavailable = QStringLiteral("Modèles indisponibles");
const QString nothingCompatible = QStringLiteral("Aucun modèle compatible disponible.");

// For the engine whose raw value is "claude" this gives TAVREL_CLAUDE_BASE_URL. Both init and
// cleanup build the name here, so the variable that was set is the one that gets removed.
QByteArray variableFor(AIEngine engine)
{
    return "TAVREL_" + engine.rawValue().toUpper().toLatin1() + "_BASE_URL";
}

// Keeps the order and any duplicates of the names it is given, because several tests check that
// the catalogue itself sorts and removes repeats.
QJsonArray ids(const QStringList &models, const QString &key = QStringLiteral("id"))
{
    QJsonArray array;
    for (const QString &model : models)
        array.append(QJsonObject{{key, model}});
    return array;
}

// An Undefined argument leaves its field out of the page altogether, which is not the same as
// writing null or false. The row "has_more without last_id" depends on that difference.
QJsonObject claudePage(const QStringList &models, const QJsonValue &hasMore, const QJsonValue &lastID)
{
    QJsonObject page{{QStringLiteral("data"), ids(models)}};
    if (!hasMore.isUndefined())
        page.insert(QStringLiteral("has_more"), hasMore);
    if (!lastID.isUndefined())
        page.insert(QStringLiteral("last_id"), lastID);
    return page;
}

// The models are passed in ready-made, since the Gemini tests need elements with odd or absent
// fields. An empty QString as token is still a JSON string, so the field is written with empty
// text; only Undefined omits it.
QJsonObject geminiPage(const QJsonArray &models, const QJsonValue &token = QJsonValue::Undefined)
{
    QJsonObject page{{QStringLiteral("models"), models}};
    if (!token.isUndefined())
        page.insert(QStringLiteral("nextPageToken"), token);
    return page;
}

// Held through a shared_ptr by both the test and the detached coroutine, so it stays valid
// whichever of the two lets go first.
struct Progress {
    bool done = false;
};

// Both parameters are taken by value so that they live in the coroutine's frame. References would
// dangle as soon as begin returned, while the load was still waiting for the network. The flag is
// set only once the awaited task has finished.
QCoro::Task<void> follow(QCoro::Task<void> task, std::shared_ptr<Progress> progress)
{
    co_await std::move(task);
    progress->done = true;
}

// Starts a call without waiting for it; the result says when it returned.
std::shared_ptr<Progress> begin(QCoro::Task<void> task)
{
    auto progress = std::make_shared<Progress>();
    // After this the load moves on only while an event loop runs, which is why the callers of
    // begin follow it with QTRY_VERIFY or waitForRequests.
    Async::detach(follow(std::move(task), progress));
    return progress;
}

// A sign-in that is permanently configured and connected. Its credential is returned without
// suspending and without looking at the cancellation token, so the fixed token and project can be
// compared directly with the request headers.
class SignedInGoogle : public GoogleSignIn {
public:
    bool configured() const override { return true; }
    bool hasStoredCredential() override { return true; }
    QCoro::Task<GoogleAuthorization> credential(Cancellation::Token) override
    {
        co_return GoogleAuthorization{QStringLiteral("access-token"), QStringLiteral("my-project")};
    }
    QCoro::Task<void> connect(QString, Cancellation::Token) override { co_return; }
    QCoro::Task<void> disconnect() override { co_return; }
};

} // namespace

class ProviderModelCatalogTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void anthropicPagesThroughThreePages();
    void geminiFiltersAndStopsAtAnEmptyToken();
    void googleSignInWinsOverTheKey();
    void singlePageProvidersSendTheirKey_data();
    void singlePageProvidersSendTheirKey();
    void repeatedCursorFails();
    void thirteenPagesFailAfterTwelveRequests();
    void failedLoads_data();
    void failedLoads();
    void oversizedBodyIsRefusedWhileReading_data();
    void oversizedBodyIsRefusedWhileReading();
    void emptyListIsLoadedAndNotAskedAgain();
    void failedReloadKeepsTheList();
    void noCredentialNoLoad();
    void twoCallersShareOneLoad();
    void clearDuringASlowPageDropsTheLateResult();
    void callerThatStopsWaitingReturnsAtOnce();
    void loadHasAnOverallDeadline();
    void pageThatTricklesIsCutAtTheRequestLimit();

private:
    // A QCoro task starts running when it is created, so a load may already be under way when this
    // returns, before anybody awaits it. twoCallersShareOneLoad checks the loading state on that
    // basis.
    QCoro::Task<void> ensure(AIEngine engine, bool force = false) { return m_catalog->ensure(engine, force); }
    // Spins an event loop until the task has finished, so the lines after a call can compare the
    // results directly, without polling.
    void load(AIEngine engine, bool force = false) { QCoro::waitFor(ensure(engine, force)); }

    // Members are destroyed in reverse order, so the catalogue at the end goes before the server,
    // the keychain and the temporary directory. The explicit resets in cleanup begin and end the
    // same way.
    std::unique_ptr<TempXdg> m_xdg;
    std::shared_ptr<MemoryKeychain> m_keychain;
    std::unique_ptr<LoopbackHttpServer> m_server;
    std::unique_ptr<ProviderModelCatalog> m_catalog;
};

void ProviderModelCatalogTest::initTestCase()
{
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
}

void ProviderModelCatalogTest::init()
{
    // Has to be in place before the first write to Preferences below, and cleanup accordingly
    // drops it last.
    m_xdg = std::make_unique<TempXdg>();
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    // Without this acceptance a stored Gemini key does not count as a connection, and the Gemini
    // tests would send no request; noCredentialNoLoad checks that case.
    Preferences::standard().set(QStringLiteral("geminiAPITermsAccepted"), true);
    m_keychain = std::make_shared<MemoryKeychain>();
    Keychain::setShared(m_keychain);
    // With no sign-in present the Gemini tests use the stored key. googleSignInWinsOverTheKey
    // installs its own afterwards.
    GoogleSignIn::setCurrent(nullptr);
    m_server = std::make_unique<LoopbackHttpServer>();
    for (AIEngine engine : {AIEngine::claude, AIEngine::gemini, AIEngine::gpt, AIEngine::deepseek}) {
        // The server must already exist here, because its base URL goes into the variable. Each
        // key carries the engine's name, as in "key-claude", so a header check also shows that the
        // right provider's key was sent.
        qputenv(variableFor(engine).constData(), m_server->baseUrl().toString().toUtf8());
        ProviderVault::save(QStringLiteral("key-") + engine.rawValue(), engine);
    }
    // The limits are static and outlive a catalogue. An empty value puts the defaults back, so a
    // test that shortened or lengthened them does not affect the next one.
    ProviderModelCatalog::setLimits({});
    m_catalog = std::make_unique<ProviderModelCatalog>();
}

void ProviderModelCatalogTest::cleanup()
{
    // The catalogue goes first, while the server and keychain still exist, because a test may end
    // with a load that has not finished winding down.
    m_catalog.reset();
    for (AIEngine engine : {AIEngine::claude, AIEngine::gemini, AIEngine::gpt, AIEngine::deepseek})
        qunsetenv(variableFor(engine).constData());
    m_server.reset();
    ProviderModelCatalog::setLimits({});
    GoogleSignIn::setCurrent(nullptr);
    Keychain::setShared(nullptr);
    m_xdg.reset();
}

void ProviderModelCatalogTest::anthropicPagesThroughThreePages()
{
    // The cursor is sent as one query value, whatever it holds.
    const QString oddCursor = QStringLiteral("c1&limit=5+x");
    m_server->enqueue(
        "GET", "/v1/models",
        {Reply::json(200, claudePage({"claude-sonnet-4", "claude-haiku-3", "claude-2.1"}, true, oddCursor)),
         Reply::json(200, claudePage({"claude-opus-4", "claude-sonnet-4"}, true, QStringLiteral("c2"))),
         Reply::json(200, claudePage({"models/claude-sonnet-4-5"}, false, QStringLiteral("c3")))});
    load(AIEngine::claude);

    // Six names come in over the three pages. claude-2.1 is dropped, the second claude-sonnet-4 is
    // merged with the first, and "models/" is cut from the last one, which leaves four, highest
    // first: 4-5, then 4, and haiku-3 at the end.
    QCOMPARE(m_catalog->models().value(QStringLiteral("claude")),
             (QStringList{"claude-sonnet-4-5", "claude-sonnet-4", "claude-opus-4", "claude-haiku-3"}));
    QVERIFY(!m_catalog->errors().contains(QStringLiteral("claude")));
    QVERIFY(m_catalog->loading().isEmpty());
    QCOMPARE(m_server->requestCount(), 3);
    const auto first = m_server->request(0);
    QCOMPARE(first.rawQuery, QStringLiteral("limit=100"));
    QCOMPARE(first.header("x-api-key"), QByteArray("key-claude"));
    QCOMPARE(first.header("anthropic-version"), QByteArray("2023-06-01"));
    QVERIFY(!first.hasHeader("Authorization"));
    const auto second = m_server->request(1);
    // Were the cursor's "&" sent unescaped, the query would fall apart into a third item,
    // limit=5+x. Comparing the full list of decoded items catches that, where looking up after_id
    // alone would give only a shortened value.
    QCOMPARE(second.query().queryItems(QUrl::FullyDecoded),
             (QList<QPair<QString, QString>>{{"limit", "100"}, {"after_id", oddCursor}}));
    QCOMPARE(m_server->request(2).queryItem(QStringLiteral("after_id")), QStringLiteral("c2"));
}

void ProviderModelCatalogTest::geminiFiltersAndStopsAtAnEmptyToken()
{
    // Of these seven elements three survive. gemini-2.0-flash lists methods but not
    // generateContent, so it goes; a missing list, or one that is not an array, does not exclude a
    // model. gemma-3, the numeric name and the name containing a path are skipped without failing
    // the page.
    const QJsonArray models{
        QJsonObject{{"name", "models/gemini-2.5-pro"},
                    {"supportedGenerationMethods", QJsonArray{"countTokens", "generateContent"}}},
        QJsonObject{{"name", "models/gemini-2.0-flash"}, {"supportedGenerationMethods", QJsonArray{"embedContent"}}},
        QJsonObject{{"name", "models/gemini-2.5-flash"}},
        QJsonObject{{"name", "models/gemini-1.5-pro"}, {"supportedGenerationMethods", "generateContent"}},
        QJsonObject{{"name", "models/gemma-3"}},
        QJsonObject{{"name", 12}},
        QJsonObject{{"name", "models/gemini-2.5-flash/../x"}},
    };
    m_server->enqueue(
        "GET", "/v1beta/models",
        {Reply::json(200, geminiPage(models, QStringLiteral("next"))),
         Reply::json(200, geminiPage(QJsonArray{QJsonObject{{"name", "models/gemini-2.5-flash"}}}, QString()))});
    load(AIEngine::gemini);

    QCOMPARE(m_catalog->models().value(QStringLiteral("gemini")),
             (QStringList{"gemini-2.5-pro", "gemini-2.5-flash", "gemini-1.5-pro"}));
    // The second page carries a token that is present but empty. It counts as the end, so there is
    // no third request, and the repeated gemini-2.5-flash adds nothing to the list.
    QCOMPARE(m_server->requestCount(), 2);
    QCOMPARE(m_server->request(0).rawQuery, QStringLiteral("pageSize=100"));
    QCOMPARE(m_server->request(1).queryItem(QStringLiteral("pageToken")), QStringLiteral("next"));
    QCOMPARE(m_server->request(0).header("x-goog-api-key"), QByteArray("key-gemini"));
}

void ProviderModelCatalogTest::googleSignInWinsOverTheKey()
{
    GoogleSignIn::setCurrent(std::make_shared<SignedInGoogle>());
    m_server->respond("GET", "/v1beta/models",
                      Reply::json(200, geminiPage(QJsonArray{QJsonObject{{"name", "models/gemini-2.5-flash"}}})));
    load(AIEngine::gemini);
    QCOMPARE(m_catalog->models().value(QStringLiteral("gemini")), QStringList{"gemini-2.5-flash"});
    const auto request = m_server->lastRequest();
    QCOMPARE(request.header("Authorization"), QByteArray("Bearer access-token"));
    QCOMPARE(request.header("x-goog-user-project"), QByteArray("my-project"));
    // init has stored "key-gemini" as well, so the missing header shows that the sign-in replaces
    // the key and is not merely sent next to it.
    QVERIFY(!request.hasHeader("x-goog-api-key"));
}

void ProviderModelCatalogTest::singlePageProvidersSendTheirKey_data()
{
    QTest::addColumn<AIEngine>("engine");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("expected");
    // Eight names go in and three come out: whisper-1, the realtime model, "-gpt-x" and "gpt-4o?x"
    // are refused, and the second gpt-4o is a duplicate. The explicit AIEngine(...) gives the
    // streamed value exactly the column's type, which Qt Test checks.
    QTest::newRow("gpt") << AIEngine(AIEngine::gpt) << "/v1/models"
                         << QStringList{"gpt-4o", "o3-mini", "whisper-1", "gpt-4o-realtime",
                                        "gpt-5",  "gpt-4o",  "-gpt-x",    "gpt-4o?x"}
                         << QStringList{"o3-mini", "gpt-5", "gpt-4o"};
    QTest::newRow("deepseek") << AIEngine(AIEngine::deepseek) << "/models"
                              << QStringList{"deepseek-chat", "deepseek-reasoner"}
                              << QStringList{"deepseek-reasoner", "deepseek-chat"};
}

void ProviderModelCatalogTest::singlePageProvidersSendTheirKey()
{
    QFETCH(AIEngine, engine);
    QFETCH(QString, path);
    QFETCH(QStringList, listed);
    QFETCH(QStringList, expected);
    // A cursor-like field plays no part for these providers.
    QJsonObject page{{"data", ids(listed)}, {"has_more", true}, {"last_id", "x"}, {"nextPageToken", "y"}};
    m_server->respond("GET", path, Reply::json(200, page));
    load(engine);
    QCOMPARE(m_catalog->models().value(engine.rawValue()), expected);
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(m_server->lastRequest().rawQuery, QString());
    QCOMPARE(m_server->lastRequest().header("Authorization"), "Bearer key-" + engine.rawValue().toUtf8());
}

// The cursors run a, b, a. The last one repeats a cursor from two pages back, so comparing with
// only the previous page would miss it and the load would go round in circles. The model already
// read from the earlier pages must not be published either.
void ProviderModelCatalogTest::repeatedCursorFails()
{
    const QJsonArray flash{QJsonObject{{"name", "models/gemini-2.5-flash"}}};
    m_server->enqueue("GET", "/v1beta/models",
                      {Reply::json(200, geminiPage(flash, QStringLiteral("a"))),
                       Reply::json(200, geminiPage(flash, QStringLiteral("b"))),
                       Reply::json(200, geminiPage(flash, QStringLiteral("a")))});
    load(AIEngine::gemini);
    QCOMPARE(m_server->requestCount(), 3);
    QVERIFY(!m_catalog->models().contains(QStringLiteral("gemini")));
    QCOMPARE(m_catalog->errors().value(QStringLiteral("gemini")), unavailable);
    QVERIFY(m_catalog->loading().isEmpty());
}

void ProviderModelCatalogTest::thirteenPagesFailAfterTwelveRequests()
{
    int served = 0;
    m_server->on("GET", "/v1/models", [&served](const LoopbackHttpServer::RecordedRequest &) {
        ++served;
        // Every cursor is new, so the check for repeats stays out of it. The twelfth page still
        // announces more, since 12 < 13, and only a thirteenth would end the list; the load
        // therefore fails on the page limit.
        return Reply::json(200, claudePage({QStringLiteral("claude-sonnet-%1").arg(served)}, served < 13,
                                           QStringLiteral("page-%1").arg(served)));
    });
    load(AIEngine::claude);
    QCOMPARE(m_server->requestCount(), ProviderModelCatalog::maximumPages);
    QVERIFY(!m_catalog->models().contains(QStringLiteral("claude")));
    QCOMPARE(m_catalog->errors().value(QStringLiteral("claude")), unavailable);
}

void ProviderModelCatalogTest::failedLoads_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::newRow("401") << Reply::json(401, QJsonObject{{"error", "invalid key"}});
    QTest::newRow("500") << Reply::text(500, "boom");
    QTest::newRow("redirect") << Reply::redirect(302, QByteArray("/elsewhere"));
    QTest::newRow("not JSON") << Reply::text(200, "<html>");
    QTest::newRow("array root") << Reply::json(200, QJsonArray{});
    // "models" is Gemini's field. A Claude page needs "data", so this object counts as having no
    // list, not as having an empty one.
    QTest::newRow("list missing") << Reply::json(200, QJsonObject{{"models", QJsonArray{}}});
    // One bad element fails the whole page, although the first element by itself would be a usable
    // model.
    QTest::newRow("element not an object")
        << Reply::json(200, QJsonObject{{"data", QJsonArray{QJsonObject{{"id", "claude-sonnet-4"}}, 3}}});
    QTest::newRow("has_more without last_id")
        << Reply::json(200, claudePage({"claude-sonnet-4"}, true, QJsonValue::Undefined));
    QTest::newRow("closed") << Reply::closedWithoutReply();
}

void ProviderModelCatalogTest::failedLoads()
{
    QFETCH(Reply, reply);
    m_server->respond("GET", "/v1/models", reply);
    // The redirect's target holds a perfectly good list. Following the redirect would thus show up
    // twice, as loaded models and as a recorded request.
    m_server->respond("GET", "/elsewhere",
                      Reply::json(200, claudePage({"claude-sonnet-4"}, false, QJsonValue::Undefined)));
    load(AIEngine::claude);
    QVERIFY(!m_catalog->models().contains(QStringLiteral("claude")));
    QCOMPARE(m_catalog->errors().value(QStringLiteral("claude")), unavailable);
    QVERIFY(m_catalog->loading().isEmpty());
    // A redirect is never followed: the key stays with the provider's host.
    QVERIFY(m_server->requestsTo(QStringLiteral("/elsewhere")).isEmpty());

    // After a failed first load there is no list, so the next call loads again.
    m_server->respond("GET", "/v1/models",
                      Reply::json(200, claudePage({"claude-sonnet-4"}, false, QJsonValue::Undefined)));
    load(AIEngine::claude);
    QCOMPARE(m_catalog->models().value(QStringLiteral("claude")), QStringList{"claude-sonnet-4"});
    QVERIFY(!m_catalog->errors().contains(QStringLiteral("claude")));
}

void ProviderModelCatalogTest::oversizedBodyIsRefusedWhileReading_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::newRow("announced length") << Reply::bodyOfSize(10'000'001, ' ', 200, "application/json");
    QTest::newRow("exactly 10,000,000") << Reply::bodyOfSize(10'000'000, ' ', 200, "application/json");
    // Ten blocks of 1,000,000 bytes and one single byte make 10,000,001. No length is announced
    // for this body, so its size becomes known only by counting while it arrives.
    QList<QByteArray> chunks(10, QByteArray(1'000'000, ' '));
    chunks.append(QByteArray(" "));
    QTest::newRow("chunked, no length") << Reply::dripped(chunks, 1, "application/json");
}

void ProviderModelCatalogTest::oversizedBodyIsRefusedWhileReading()
{
    QFETCH(Reply, reply);
    // About the size alone: ten megabytes read under a loaded machine's
    // sanitizers may take longer than a page's usual limit.
    ProviderModelCatalog::setLimits({600'000ms, 600'000ms});
    m_server->respond("GET", "/v1/models", reply);
    load(AIEngine::gpt);
    QVERIFY(!m_catalog->models().contains(QStringLiteral("gpt")));
    QCOMPARE(m_catalog->errors().value(QStringLiteral("gpt")), unavailable);

    // One byte less is read.
    QByteArray body = QByteArrayLiteral(R"({"data":[{"id":"gpt-5"}]})");
    // The JSON text takes 25 bytes, so this adds maximumBytes - 26 blanks and the body ends at
    // maximumBytes - 1, the largest size accepted. Blanks after the root value are valid JSON and
    // do not disturb the parser.
    body += QByteArray(ProviderModelCatalog::maximumBytes - 1 - body.size(), ' ');
    m_server->respond("GET", "/v1/models", Reply::json(200, body));
    load(AIEngine::gpt);
    QCOMPARE(m_catalog->models().value(QStringLiteral("gpt")), QStringList{"gpt-5"});
}

void ProviderModelCatalogTest::emptyListIsLoadedAndNotAskedAgain()
{
    m_server->respond("GET", "/v1/models", Reply::json(200, QJsonObject{{"data", ids({"whisper-1", "dall-e-3"})}}));
    load(AIEngine::gpt);
    // The default "absent" tells the two cases apart: an entry holding an empty list gives an
    // empty list, whereas a missing entry would give "absent". The entry is what keeps the next
    // unforced load from asking again.
    QCOMPARE(m_catalog->models().value(QStringLiteral("gpt"), {QStringLiteral("absent")}), QStringList());
    QCOMPARE(m_catalog->errors().value(QStringLiteral("gpt")), nothingCompatible);
    load(AIEngine::gpt);
    QCOMPARE(m_server->requestCount(), 1);

    m_server->respond("GET", "/v1/models", Reply::json(200, QJsonObject{{"data", ids({"gpt-5"})}}));
    load(AIEngine::gpt, true);
    QCOMPARE(m_server->requestCount(), 2);
    QCOMPARE(m_catalog->models().value(QStringLiteral("gpt")), QStringList{"gpt-5"});
    QVERIFY(!m_catalog->errors().contains(QStringLiteral("gpt")));
}

void ProviderModelCatalogTest::failedReloadKeepsTheList()
{
    m_server->enqueue("GET", "/models",
                      {Reply::json(200, QJsonObject{{"data", ids({"deepseek-chat"})}}), Reply::text(503, "down")});
    load(AIEngine::deepseek);
    load(AIEngine::deepseek, true);
    QCOMPARE(m_catalog->models().value(QStringLiteral("deepseek")), QStringList{"deepseek-chat"});
    QCOMPARE(m_catalog->errors().value(QStringLiteral("deepseek")), unavailable);
    load(AIEngine::deepseek);
    // The third call is not forced and a list exists, so it sends nothing even though the last
    // reload left an error behind. The count stays at the first load plus the forced one.
    QCOMPARE(m_server->requestCount(), 2);
}

void ProviderModelCatalogTest::noCredentialNoLoad()
{
    ProviderVault::remove(AIEngine::claude);
    int loadingSeen = 0;
    // Adds up the loading entries at each signal, because a loading state that came and went
    // during the call would no longer be visible once load has returned.
    connect(m_catalog.get(), &ProviderModelCatalog::changed, this, [&] { loadingSeen += m_catalog->loading().size(); });
    load(AIEngine::claude);
    QCOMPARE(loadingSeen, 0);
    QCOMPARE(m_server->requestCount(), 0);
    QVERIFY(m_catalog->models().isEmpty());
    QVERIFY(m_catalog->errors().isEmpty());

    // Gemini without its terms accepted counts as not connected.
    Preferences::standard().set(QStringLiteral("geminiAPITermsAccepted"), false);
    load(AIEngine::gemini);
    QCOMPARE(m_server->requestCount(), 0);
}

void ProviderModelCatalogTest::twoCallersShareOneLoad()
{
    // The delay keeps the first load open while the second call arrives. That second call asks for
    // a forced reload, yet it joins the running load, so the server sees a single request.
    m_server->respond("GET", "/v1/models", Reply::json(200, QJsonObject{{"data", ids({"gpt-5"})}}).withDelay(100));
    const auto first = begin(ensure(AIEngine::gpt));
    const auto second = begin(ensure(AIEngine::gpt, true));
    QVERIFY(m_catalog->loading().contains(QStringLiteral("gpt")));
    QTRY_VERIFY(first->done && second->done);
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(m_catalog->models().value(QStringLiteral("gpt")), QStringList{"gpt-5"});
    QVERIFY(m_catalog->loading().isEmpty());
}

void ProviderModelCatalogTest::clearDuringASlowPageDropsTheLateResult()
{
    const QJsonArray old{QJsonObject{{"name", "models/gemini-old-flash"}}};
    const QJsonArray fresh{QJsonObject{{"name", "models/gemini-2.5-flash"}}};
    // The replies are handed out in order. The old load's answer takes 200 ms, so the clear falls
    // in the middle of it; the new one takes 400 ms, which leaves time to check the state after
    // the old load has ended and before the new one has.
    m_server->enqueue(
        "GET", "/v1beta/models",
        {Reply::json(200, geminiPage(old)).withDelay(200), Reply::json(200, geminiPage(fresh)).withDelay(400)});
    const auto first = begin(ensure(AIEngine::gemini));
    // Waiting for the request ensures that the old load has taken the first reply. Clearing
    // earlier could leave that reply to the new load.
    QVERIFY(m_server->waitForRequests(1));

    m_catalog->clear(AIEngine::gemini);
    QVERIFY(m_catalog->loading().isEmpty());
    QVERIFY(!m_catalog->models().contains(QStringLiteral("gemini")));

    // A new load starts before the old one has wound down; the old one's end
    // must neither publish nor end the new one.
    const auto second = begin(ensure(AIEngine::gemini));
    QVERIFY(m_catalog->loading().contains(QStringLiteral("gemini")));
    QTRY_VERIFY(first->done);
    QVERIFY(m_server->waitForRequests(2));
    QVERIFY(m_catalog->loading().contains(QStringLiteral("gemini")));
    QVERIFY(!m_catalog->models().contains(QStringLiteral("gemini")));
    QTRY_VERIFY(second->done);
    QCOMPARE(m_catalog->models().value(QStringLiteral("gemini")), QStringList{"gemini-2.5-flash"});
    QVERIFY(m_catalog->loading().isEmpty());
}

void ProviderModelCatalogTest::callerThatStopsWaitingReturnsAtOnce()
{
    // This reply does not complete, so the caller can return only because its own token was
    // cancelled, not because the load happened to finish.
    m_server->respond("GET", "/v1/models", Reply::stalled());
    Cancellation stop;
    const auto waiting = begin(m_catalog->ensure(AIEngine::gpt, false, stop.token()));
    QVERIFY(m_server->waitForRequests(1));
    QVERIFY(!waiting->done);
    stop.cancel();
    QTRY_VERIFY(waiting->done);
    // The load itself goes on for the other callers.
    QVERIFY(m_catalog->loading().contains(QStringLiteral("gpt")));
    // Ends the load that is still waiting on the stalled reply; cancelling the caller's token left
    // it running.
    m_catalog->clear(AIEngine::gpt);
    QVERIFY(m_catalog->loading().isEmpty());
}

void ProviderModelCatalogTest::loadHasAnOverallDeadline()
{
    // The first value limits one page, the second the whole load. At 100 ms a page about three
    // pages fit into 300 ms, well below the page limit. Since has_more stays true and the cursors
    // differ, the lower request count is what shows that the deadline ended the load.
    ProviderModelCatalog::setLimits({25'000ms, 300ms});
    // Each page answers in time, but the whole load does not.
    int served = 0;
    m_server->on("GET", "/v1/models", [&served](const LoopbackHttpServer::RecordedRequest &) {
        ++served;
        return Reply::json(200, claudePage({QStringLiteral("claude-sonnet-%1").arg(served)}, true,
                                           QStringLiteral("page-%1").arg(served)))
            .withDelay(100);
    });
    load(AIEngine::claude);
    QVERIFY(m_server->requestCount() < ProviderModelCatalog::maximumPages);
    QCOMPARE(m_catalog->errors().value(QStringLiteral("claude")), unavailable);
    QVERIFY(!m_catalog->models().contains(QStringLiteral("claude")));
    QVERIFY(m_catalog->loading().isEmpty());
}

void ProviderModelCatalogTest::pageThatTricklesIsCutAtTheRequestLimit()
{
    // The whole load could wait far longer: only the page's own limit ends it.
    ProviderModelCatalog::setLimits({300ms, 600'000ms});
    // The body consists of 2000 single blanks, so something keeps arriving. A limit that started
    // afresh with each piece would not end this load; the page's limit has to cover the request as
    // a whole.
    QList<QByteArray> drops;
    for (int i = 0; i < 2000; ++i)
        drops << QByteArray(" ");
    m_server->respond("GET", "/v1/models", Reply::dripped(drops, 50, "application/json"));
    load(AIEngine::claude);
    QCOMPARE(m_catalog->errors().value(QStringLiteral("claude")), unavailable);
    QVERIFY(m_catalog->loading().isEmpty());
    // Giving up must also drop the connection, or the server would go on sending. The close
    // reaches the server a little later, hence the polling.
    QTRY_COMPARE(m_server->openConnectionCount(), 0);
}

QTEST_GUILESS_MAIN(ProviderModelCatalogTest)
#include "ProviderModelCatalogTest.moc"
