/*
 * Runs GoogleOAuthSession from the consent page to a signed Gemini request, with a scripted HTTP
 * server, a played browser and a keychain that counts its writes. A sign-in passes through
 * connect(), the redirect, a POST to /token, a GET of /v1beta/models and a keychain write; a
 * renewal leads from usableCredential() to /token and the keychain. The tests break this path at
 * different points, then check what was sent and what is still stored. settle() sums up how a task
 * ended: "ok" with its text if it has one, "cancelled", or the French message.
 */
#include "BrowserPlayer.h"
#include "Settled.h"

#include "Tavrel/engines/CloudClient.h"
#include "Tavrel/engines/GoogleOAuthClient.h"
#include "Tavrel/engines/GoogleOAuthSession.h"
#include "Tavrel/engines/GoogleOAuthVault.h"
#include "Tavrel/engines/OAuthProof.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempXdg.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QUrlQuery>

#include <atomic>
#include <memory>

using Reply = LoopbackHttpServer::Reply;

namespace {

// Has to equal the client_id that init() writes to the client file, since a credential stored for
// another client isn't used.
const QString clientId = QStringLiteral("42-test.apps.googleusercontent.com");
const QString project = QStringLiteral("my-project-42");
// Service and account name the keychain item, so tests can look at it or plant one without going
// through the vault.
const QString service = QStringLiteral("app.zefra.provider.gemini.oauth");
const QString account = QStringLiteral("google");

// Counts what reaches the backing store, to see the keychain written once.
class CountingKeychain : public MemoryKeychain {
public:
    // Successful updates and additions both count, and refused ones don't. storeCredential() sets
    // this back to 0, so a test sees the session's own writes.
    int writes = 0;
    // Atomic because look-ups may run on a pool thread while the test reads the flag. Once set it
    // stays set, so one look-up on the main thread is enough to fail the check.
    std::atomic<bool> readOnMainThread{false};

protected:
    Lookup lookupItem(const QString &s, const QString &a) override
    {
        // The application object lives on the main thread, so its thread is what the current one
        // is compared with.
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            readOnMainThread = true;
        return MemoryKeychain::lookupItem(s, a);
    }
    Status updateItem(const QString &s, const QString &a, const QByteArray &secret) override
    {
        const Status status = MemoryKeychain::updateItem(s, a, secret);
        if (status == Status::success)
            ++writes;
        return status;
    }
    Status addItem(const QString &s, const QString &a, const QByteArray &secret) override
    {
        const Status status = MemoryKeychain::addItem(s, a, secret);
        if (status == Status::success)
            ++writes;
        return status;
    }
};

// By default a complete Bearer reply lasting 3599 seconds, without a refresh token. Each argument
// spoils or adds one field, so a row differs from a good reply in that field alone.
Reply tokenReply(const QString &access, const std::optional<QString> &refresh = std::nullopt,
                 const QString &type = QStringLiteral("Bearer"), double lifetime = 3599)
{
    QJsonObject body{{"access_token", access}, {"expires_in", lifetime}, {"token_type", type}, {"scope", "x"}};
    if (refresh)
        body.insert(QStringLiteral("refresh_token"), *refresh);
    return Reply::json(200, body);
}

QUrlQuery formOf(const LoopbackHttpServer::RecordedRequest &request)
{
    // The form body has the syntax of a URL query, so QUrlQuery can take it apart. Fields that may
    // hold escaped characters, such as the code and the redirect address, are then read fully
    // decoded.
    return QUrlQuery(QString::fromUtf8(request.body));
}

// Takes the session by value, so the coroutine's frame keeps it alive while waiting, even for a
// session made just for the call. Returning the bare token lets settle() show it as "ok:access-2".
QCoro::Task<QString> accessToken(std::shared_ptr<GoogleOAuthSession> session)
{
    const GoogleOAuthCredential credential = co_await session->usableCredential();
    co_return credential.accessToken;
}

} // namespace

class GoogleOAuthSessionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void fullSignInStoresTheCredentialAndSignsGemini();
    void signInPreconditions_data();
    void signInPreconditions();
    void refusedAccessCheckKeepsTheEarlierSignIn();
    void disconnectDuringSignInStoresNothing_data();
    void disconnectDuringSignInStoresNothing();
    void twoSignInsTheFirstToFinishWins();
    void keychainRefusalIsReported();
    void threeConcurrentRenewalsSendOneRequest();
    void renewalWindow_data();
    void renewalWindow();
    void tokenReplies_data();
    void tokenReplies();
    void refusedRenewalKeepsTheItemAndRetries();
    void noRefreshTokenMeansSigningInAgain();
    void credentialOfAnotherClientIsNotUsed();
    void disconnectDuringRenewalStoresNothing();
    void credentialJsonUsesTheFieldNames();
    void applyReplacesTheApiKey();
    void undecodableSignInLeavesTheKeyInUse();
    void storedCredentialIsReadOffTheCallingThread_data();
    void storedCredentialIsReadOffTheCallingThread();

private:
    std::shared_ptr<GoogleOAuthSession> makeSession(const QString &configurationPath = QString());
    // `expiresIn` is in seconds from now, and a negative value stores a credential that has
    // already expired.
    void storeCredential(double expiresIn, const std::optional<QString> &refresh = QStringLiteral("refresh-1"),
                         const QString &client = clientId);
    // Sends the redirect with `code` for the latest consent page.
    QByteArray playBrowser(const QString &code, int consent = -1);

    std::unique_ptr<TempXdg> m_xdg;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<CountingKeychain> m_keychain;
    std::unique_ptr<LoopbackHttpServer> m_server;
    std::shared_ptr<GoogleOAuthSession> m_session;
    // Consent pages in the order they were opened; playBrowser() picks one by its index here.
    QList<QUrl> m_opened;
    QString m_clientFile;
};

void GoogleOAuthSessionTest::init()
{
    m_xdg = std::make_unique<TempXdg>();
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    Preferences::standard().set(QStringLiteral("geminiAPITermsAccepted"), true);
    m_dir = std::make_unique<QTemporaryDir>();
    m_clientFile = m_dir->filePath(QStringLiteral("GoogleOAuthClient.json"));
    QFile file(m_clientFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Unlike a file with an id alone, this one has a secret, and the token requests are checked
    // for it.
    file.write(R"({"installed":{"client_id":"42-test.apps.googleusercontent.com","client_secret":"shh"}})");
    file.close();
    m_keychain = std::make_shared<CountingKeychain>();
    // The vault works on the shared keychain, so the replacement is in place before any session is
    // made.
    Keychain::setShared(m_keychain);
    m_server = std::make_unique<LoopbackHttpServer>();
    qputenv("TAVREL_GOOGLE_OAUTH_BASE_URL", m_server->baseUrl().toString().toUtf8());
    qputenv("TAVREL_GEMINI_BASE_URL", m_server->baseUrl().toString().toUtf8());
    m_opened.clear();
    m_session = makeSession();
}

void GoogleOAuthSessionTest::cleanup()
{
    // Background keychain reads end before their keychain and session go.
    BackgroundPool::shared().waitForDone();
    // A finished read wakes its waiter through a posted event; delivering it here lets the waiter
    // resume while the session still exists.
    QCoreApplication::processEvents();
    // The current sign-in may hold the same session as m_session, so both have to be let go before
    // the server and the keychain are.
    GoogleSignIn::setCurrent(nullptr);
    m_session.reset();
    qunsetenv("TAVREL_GOOGLE_OAUTH_BASE_URL");
    qunsetenv("TAVREL_GEMINI_BASE_URL");
    m_server.reset();
    Keychain::setShared(nullptr);
    m_dir.reset();
    m_xdg.reset();
}

std::shared_ptr<GoogleOAuthSession> GoogleOAuthSessionTest::makeSession(const QString &configurationPath)
{
    GoogleOAuthSession::Options options;
    // An empty path stands for the good client file; tests pass another path to play a build
    // without a client.
    options.configurationPath = configurationPath.isEmpty() ? m_clientFile : configurationPath;
    options.openBrowser = [this](const QUrl &url) {
        m_opened.append(url);
        return true;
    };
    // A deadline, not a measure: long enough for a loaded machine.
    options.requestTimeout = std::chrono::milliseconds(60000);
    return std::make_shared<GoogleOAuthSession>(options);
}

void GoogleOAuthSessionTest::storeCredential(double expiresIn, const std::optional<QString> &refresh,
                                             const QString &client)
{
    GoogleOAuthCredential credential;
    credential.accessToken = QStringLiteral("access-old");
    credential.refreshToken = refresh;
    // Expiry is stored as a point in time, not as a lifetime: with 30 the credential runs out 30
    // seconds from this call.
    credential.expiresAt = RecordDate::now() + expiresIn;
    credential.project = project;
    credential.clientID = client;
    GoogleOAuthVault::save(credential);
    // The save above counted as a write; zeroing the counter leaves the session's writes alone in
    // it.
    m_keychain->writes = 0;
}

QByteArray GoogleOAuthSessionTest::playBrowser(const QString &code, int consent)
{
    // A negative index means the latest page. An explicit one is needed when two sign-ins wait at
    // once, each with a port and state of its own.
    const QUrl page = consent < 0 ? m_opened.last() : m_opened.at(consent);
    const quint16 port = BrowserPlayer::portOf(page);
    const QString state = BrowserPlayer::queryItem(page, QStringLiteral("state"));
    // Returns the listener's answer to the browser, which says nothing yet about the token
    // exchange; that is known once the connect() task has settled.
    return BrowserPlayer::exchange(
        port, BrowserPlayer::callback(port, QStringLiteral("state=") + state + QStringLiteral("&code=") + code));
}

void GoogleOAuthSessionTest::fullSignInStoresTheCredentialAndSignsGemini()
{
    m_server->respond("POST", QStringLiteral("/token"),
                      tokenReply(QStringLiteral("access-1"), QStringLiteral("refresh-1")));
    m_server->respond("GET", QStringLiteral("/v1beta/models"), Reply::json(200, QJsonObject{{"models", QJsonArray()}}));
    m_server->respond("POST", QStringLiteral("/v1beta/models/*"),
                      Reply::json(200, QByteArray(R"({"candidates":[{"content":{"parts":[{"text":"Bonjour"}]}}]})")));
    // A key is stored as well, so the end of the test can show that the sign-in is preferred to
    // it.
    ProviderVault::save(QStringLiteral("gemini-key"), AIEngine::gemini);

    // The expiry depends on a moment inside the sign-in, so the clock is read on both sides of it.
    const double before = RecordDate::now();
    // connect() has to reach the opener before it hands back its task, so the page can be counted
    // at once and answered on the next line.
    auto signIn = m_session->connect(project);
    QCOMPARE(m_opened.size(), 1);
    QVERIFY(playBrowser(QStringLiteral("4/0Acode")).startsWith("HTTP/1.1 200 OK\r\n"));
    QCOMPARE(settle(std::move(signIn)).summary(), QStringLiteral("ok"));
    const double after = RecordDate::now();

    // The token request proves the verifier whose S256 challenge was sent.
    const QUrl consent = m_opened.first();
    const auto tokenRequests = m_server->requestsTo(QStringLiteral("/token"));
    QCOMPARE(tokenRequests.size(), 1);
    QCOMPARE(tokenRequests.first().header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    const QUrlQuery form = formOf(tokenRequests.first());
    // The challenge in the consent page is recomputed from the verifier in the token request,
    // which ties the two requests together without knowing the random value beforehand.
    const QString verifier = form.queryItemValue(QStringLiteral("code_verifier"));
    QCOMPARE(verifier.size(), 43);
    QCOMPARE(BrowserPlayer::queryItem(consent, QStringLiteral("code_challenge")), OAuthProof::challenge(verifier));
    QCOMPARE(BrowserPlayer::queryItem(consent, QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
    QCOMPARE(BrowserPlayer::queryItem(consent, QStringLiteral("client_id")), clientId);
    QCOMPARE(form.queryItemValue(QStringLiteral("grant_type")), QStringLiteral("authorization_code"));
    // "4/0Acode" holds a slash, so it is read decoded to compare the same whether or not the form
    // escaped it.
    QCOMPARE(form.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded), QStringLiteral("4/0Acode"));
    QCOMPARE(form.queryItemValue(QStringLiteral("client_id")), clientId);
    QCOMPARE(form.queryItemValue(QStringLiteral("client_secret")), QStringLiteral("shh"));
    // The redirect address has to be repeated exactly as in the consent page, port included.
    QCOMPARE(form.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded),
             BrowserPlayer::queryItem(consent, QStringLiteral("redirect_uri")));

    // Access was checked with the new token before anything was stored.
    const auto checks = m_server->requestsTo(QStringLiteral("/v1beta/models"));
    QCOMPARE(checks.size(), 1);
    QCOMPARE(checks.first().header("Authorization"), QByteArray("Bearer access-1"));
    // The project goes along in the access check, so it is tested together with the token.
    QCOMPARE(checks.first().header("x-goog-user-project"), project.toUtf8());

    const auto stored = GoogleOAuthVault::load();
    QVERIFY(stored.has_value());
    QCOMPARE(stored->accessToken, QStringLiteral("access-1"));
    QCOMPARE(stored->refreshToken, std::optional<QString>(QStringLiteral("refresh-1")));
    QCOMPARE(stored->project, project);
    QCOMPARE(stored->clientID, clientId);
    // The reply gives 3599 seconds from a moment between the two clock readings, so the expiry has
    // to fall between `before` + 3599 and `after` + 3599.
    QVERIFY(stored->expiresAt >= before + 3599 && stored->expiresAt <= after + 3599);
    // The session is new for each test, so one completed sign-in brings the generation to 1.
    QCOMPARE(m_session->generation(), quint64(1));

    // The next Gemini answer is signed by the sign-in, not by the stored key.
    GoogleSignIn::setCurrent(m_session);
    const Settled answer = settle(CloudClient::answer(AIEngine::gemini, QStringLiteral("gemini-2.5-flash"),
                                                      QStringLiteral("Sois bref."), {}, QStringLiteral("Bonjour ?")));
    QCOMPARE(answer.summary(), QStringLiteral("ok:Bonjour"));
    const auto request = m_server->lastRequest();
    QCOMPARE(request.path, QStringLiteral("/v1beta/models/gemini-2.5-flash:generateContent"));
    QCOMPARE(request.header("Authorization"), QByteArray("Bearer access-1"));
    QCOMPARE(request.header("x-goog-user-project"), project.toUtf8());
    // The stored API key must not travel beside the bearer token.
    QVERIFY(!request.hasHeader("x-goog-api-key"));
}

void GoogleOAuthSessionTest::signInPreconditions_data()
{
    QTest::addColumn<bool>("client");
    QTest::addColumn<bool>("terms");
    QTest::addColumn<QString>("typedProject");
    QTest::addColumn<QString>("message");
    // This row uses a client file that is never created; the other conditions are good, so the
    // missing client is what decides.
    QTest::newRow("no client in the build")
        << false << true << project
        << QStringLiteral("La connexion Google sera disponible après configuration de Tavrel.");
    QTest::newRow("Gemini terms not accepted")
        << true << false << project << QStringLiteral("Veuillez confirmer les conditions Gemini API dans Connexions.");
    // The session refuses the leading space and doesn't trim it: tidying what the user typed is
    // left to its caller.
    QTest::newRow("project with a space")
        << true << true << QStringLiteral(" my-project")
        << QStringLiteral("Veuillez saisir l’identifiant de votre projet Google Cloud.");
    QTest::newRow("empty project") << true << true << QString()
                                   << QStringLiteral("Veuillez saisir l’identifiant de votre projet Google Cloud.");
}

void GoogleOAuthSessionTest::signInPreconditions()
{
    QFETCH(bool, client);
    QFETCH(bool, terms);
    QFETCH(QString, typedProject);
    QFETCH(QString, message);
    Preferences::standard().set(QStringLiteral("geminiAPITermsAccepted"), terms);
    // makeSession() takes the path as it is, and nothing in the test writes this file.
    auto session = client ? m_session : makeSession(m_dir->filePath(QStringLiteral("absent.json")));
    QCOMPARE(settle(session->connect(typedProject)).summary(), message);
    QVERIFY(m_opened.isEmpty());
    // A precondition has to fail before anything is visible outside: no page, no request and no
    // keychain item.
    QCOMPARE(m_server->requestCount(), 0);
    QCOMPARE(m_keychain->itemCount(), 0);
}

void GoogleOAuthSessionTest::refusedAccessCheckKeepsTheEarlierSignIn()
{
    // An earlier sign-in with 3000 seconds left is what a failing new one might destroy.
    storeCredential(3000);
    const auto earlier = GoogleOAuthVault::load();
    m_server->respond("POST", QStringLiteral("/token"),
                      tokenReply(QStringLiteral("access-1"), QStringLiteral("refresh-1")));
    // The code exchange succeeds and the new token is then refused, so the failure comes at the
    // last step before storing.
    m_server->respond("GET", QStringLiteral("/v1beta/models"), Reply::json(403, QJsonObject{}));

    auto signIn = m_session->connect(project);
    playBrowser(QStringLiteral("code"));
    QCOMPARE(settle(std::move(signIn)).summary(), QStringLiteral("La clé API ou ses droits ne sont pas valides."));
    QCOMPARE(GoogleOAuthVault::load(), earlier);
    // Comparing the credential alone would miss a rewrite with equal content, so the writes are
    // counted too.
    QCOMPARE(m_keychain->writes, 0);
}

void GoogleOAuthSessionTest::disconnectDuringSignInStoresNothing_data()
{
    QTest::addColumn<QString>("phase");
    // The phase doubles as the path whose request is awaited; "browser" stands for the time before
    // any request is sent.
    QTest::newRow("browser waiting") << QStringLiteral("browser");
    QTest::newRow("code being exchanged") << QStringLiteral("/token");
    QTest::newRow("access being checked") << QStringLiteral("/v1beta/models");
}

void GoogleOAuthSessionTest::disconnectDuringSignInStoresNothing()
{
    QFETCH(QString, phase);
    storeCredential(3000);
    // A stalled reply holds the sign-in in the chosen phase: at /token here, or at the access
    // check below. The steps before it get good replies, so the sign-in reaches that point.
    if (phase == QLatin1String("/token"))
        m_server->respond("POST", QStringLiteral("/token"), Reply::stalled());
    else
        m_server->respond("POST", QStringLiteral("/token"),
                          tokenReply(QStringLiteral("access-1"), QStringLiteral("r")));
    m_server->respond("GET", QStringLiteral("/v1beta/models"),
                      phase == QLatin1String("/v1beta/models") ? Reply::stalled() : Reply::json(200, QJsonObject{}));

    auto signIn = m_session->connect(project);
    const quint16 port = BrowserPlayer::portOf(m_opened.first());
    if (phase != QLatin1String("browser")) {
        playBrowser(QStringLiteral("code"));
        // Disconnecting sooner could hit an earlier phase than the row names, so the request has
        // to have arrived first. The 60 seconds are an upper bound, not a delay.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requestsTo(phase).size(), 1, 60000);
    }
    // The disconnect is finished before the sign-in's own outcome is looked at, so what follows
    // checks the state it leaves behind.
    QCoro::waitFor(m_session->disconnect());

    QCOMPARE(settle(std::move(signIn)).summary(), QStringLiteral("cancelled"));
    // storeCredential() had put an item here, so this shows two things: the disconnect removed the
    // old credential, and the interrupted sign-in didn't store a new one.
    QVERIFY(!m_keychain->stored(service, account).has_value());
    QCOMPARE(m_keychain->writes, 0);
    // The listener went with the sign-in.
    BrowserPlayer late(port);
    QVERIFY(!late.open());
}

void GoogleOAuthSessionTest::twoSignInsTheFirstToFinishWins()
{
    m_server->respond("POST", QStringLiteral("/token"), tokenReply(QStringLiteral("access-b"), QStringLiteral("r")));
    m_server->respond("GET", QStringLiteral("/v1beta/models"), Reply::json(200, QJsonObject{}));
    // Both sign-ins are started before either browser answers, so two listeners are open side by
    // side.
    auto first = m_session->connect(QStringLiteral("project-a"));
    auto second = m_session->connect(QStringLiteral("project-b"));
    QCOMPARE(m_opened.size(), 2);
    // Index 1 answers the second page, so the sign-in started last is the first to finish.
    playBrowser(QStringLiteral("code-b"), 1);
    QCOMPARE(settle(std::move(second)).summary(), QStringLiteral("ok"));
    // The first page never got an answer: the other sign-in's success ended this one, which needs
    // no time-out to settle.
    QCOMPARE(settle(std::move(first)).summary(), QStringLiteral("cancelled"));
    QCOMPARE(GoogleOAuthVault::load()->project, QStringLiteral("project-b"));
    // One write for two sign-ins shows that the loser didn't store anything, not even for a
    // moment.
    QCOMPARE(m_keychain->writes, 1);
}

void GoogleOAuthSessionTest::keychainRefusalIsReported()
{
    m_server->respond("POST", QStringLiteral("/token"), tokenReply(QStringLiteral("access-1"), QStringLiteral("r")));
    m_server->respond("GET", QStringLiteral("/v1beta/models"), Reply::json(200, QJsonObject{}));
    // The refusal is set on the update operation alone. The empty keychain at the end shows that
    // the session doesn't get round it by adding an item.
    m_keychain->refuse(MemoryKeychain::Operation::update);
    auto signIn = m_session->connect(project);
    playBrowser(QStringLiteral("code"));
    QCOMPARE(settle(std::move(signIn)).summary(),
             QStringLiteral("Le trousseau de clés a refusé l’enregistrement de la connexion."));
    QCOMPARE(m_keychain->itemCount(), 0);
}

void GoogleOAuthSessionTest::threeConcurrentRenewalsSendOneRequest()
{
    // 30 seconds left is inside the renewal window, so each of the three calls below needs a fresh
    // token.
    storeCredential(30);
    m_server->respond("POST", QStringLiteral("/token"), tokenReply(QStringLiteral("access-2")));
    // The calls start one after another before any reply is awaited, so the second and third find
    // a renewal already under way and have to join it.
    auto a = accessToken(m_session);
    auto b = accessToken(m_session);
    auto c = accessToken(m_session);
    QCOMPARE(settle(std::move(a)).summary(), QStringLiteral("ok:access-2"));
    QCOMPARE(settle(std::move(b)).summary(), QStringLiteral("ok:access-2"));
    QCOMPARE(settle(std::move(c)).summary(), QStringLiteral("ok:access-2"));

    const auto requests = m_server->requestsTo(QStringLiteral("/token"));
    // A request for each caller would show up as 3 here; sharing the renewal leaves one, and
    // likewise one keychain write.
    QCOMPARE(requests.size(), 1);
    const QUrlQuery form = formOf(requests.first());
    QCOMPARE(form.queryItemValue(QStringLiteral("grant_type")), QStringLiteral("refresh_token"));
    QCOMPARE(form.queryItemValue(QStringLiteral("refresh_token")), QStringLiteral("refresh-1"));
    QCOMPARE(form.queryItemValue(QStringLiteral("client_id")), clientId);
    QCOMPARE(form.queryItemValue(QStringLiteral("client_secret")), QStringLiteral("shh"));
    QCOMPARE(m_keychain->writes, 1);
    const auto stored = GoogleOAuthVault::load();
    QCOMPARE(stored->accessToken, QStringLiteral("access-2"));
    // A reply without a refresh token keeps the stored one.
    QCOMPARE(stored->refreshToken, std::optional<QString>(QStringLiteral("refresh-1")));
    QCOMPARE(stored->project, project);
}

void GoogleOAuthSessionTest::renewalWindow_data()
{
    QTest::addColumn<double>("remaining");
    QTest::addColumn<bool>("renewed");
    // The window is 60 seconds. Time passes between storing and asking, so 61 leaves a second of
    // slack to stay outside it, while 60 can only shrink and stays inside.
    QTest::newRow("61 seconds left") << 61.0 << false;
    QTest::newRow("hours left") << 3000.0 << false;
    QTest::newRow("60 seconds left") << 60.0 << true;
    QTest::newRow("expired") << -500.0 << true;
}

void GoogleOAuthSessionTest::renewalWindow()
{
    QFETCH(double, remaining);
    QFETCH(bool, renewed);
    storeCredential(remaining);
    m_server->respond("POST", QStringLiteral("/token"),
                      tokenReply(QStringLiteral("access-2"), QStringLiteral("refresh-2")));
    GoogleSignIn::setCurrent(m_session);
    // Goes through GoogleSignIn rather than the session, so the project is shown to arrive along
    // with the token.
    const GoogleAuthorization authorization = QCoro::waitFor(GoogleSignIn::current().credential());
    QCOMPARE(authorization.accessToken, renewed ? QStringLiteral("access-2") : QStringLiteral("access-old"));
    QCOMPARE(authorization.project, project);
    // No request at all outside the window: the stored token is handed out as it is.
    QCOMPARE(m_server->requestCount(), renewed ? 1 : 0);
    // The reply carries a new refresh token, which has to replace "refresh-1"; a renewal that kept
    // the old one would send it the next time.
    if (renewed)
        QCOMPARE(GoogleOAuthVault::load()->refreshToken, std::optional<QString>(QStringLiteral("refresh-2")));
}

void GoogleOAuthSessionTest::tokenReplies_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QString>("expected");
    // Shared by the rows in which Google's answer amounts to a refusal; a reply that can't be
    // read, is too large or doesn't come has a message of its own.
    const QString refused = QStringLiteral("La connexion Google a expiré ou a été refusée. Veuillez vous reconnecter.");
    // The token type is compared without regard to case, so "BeArEr" passes while "mac" in the
    // next row doesn't.
    QTest::newRow("bearer in mixed case")
        << tokenReply(QStringLiteral("access-2"), std::nullopt, QStringLiteral("BeArEr"))
        << QStringLiteral("ok:access-2");
    QTest::newRow("other token type") << tokenReply(QStringLiteral("access-2"), std::nullopt, QStringLiteral("mac"))
                                      << refused;
    QTest::newRow("empty access token") << tokenReply(QString()) << refused;
    // A token that lasts 0 seconds would need renewing as soon as it was stored, so it is treated
    // as a refusal.
    QTest::newRow("lifetime 0") << tokenReply(QStringLiteral("a"), std::nullopt, QStringLiteral("Bearer"), 0)
                                << refused;
    // The body is a good one and only the status differs, so the row shows that 201 isn't accepted
    // in place of 200.
    Reply created = tokenReply(QStringLiteral("a"));
    created.status = 201;
    QTest::newRow("status 201") << created << refused;
    QTest::newRow("status 400") << Reply::json(400, QJsonObject{{"error", "invalid_grant"}}) << refused;
    // A missing field makes the reply unreadable, which is reported apart from a field with an
    // unacceptable value.
    QTest::newRow("missing token_type") << Reply::json(200, QJsonObject{{"access_token", "a"}, {"expires_in", 10}})
                                        << QStringLiteral("La réponse de Google est illisible.");
    QTest::newRow("redirect not followed") << Reply::redirect(302, QByteArray("http://127.0.0.1:1/token")) << refused;
    // One byte over the client's own limit, so the row follows that constant if it changes.
    QTest::newRow("oversized reply") << Reply::bodyOfSize(GoogleOAuthClient::maximumReplyBytes + 1)
                                     << QStringLiteral("La réponse de Google est trop volumineuse.");
    QTest::newRow("silence past the time-out") << Reply::stalled() << QStringLiteral("Google n’a pas répondu à temps.");
}

void GoogleOAuthSessionTest::tokenReplies()
{
    QFETCH(Reply, reply);
    QFETCH(QString, expected);
    // 10 seconds left forces a renewal, which is what brings the scripted reply into play.
    storeCredential(10);
    const auto before = GoogleOAuthVault::load();
    m_server->respond("POST", QStringLiteral("/token"), reply);
    auto session = m_session;
    // The stalled row has to wait for the time-out itself, so it gets a session with a short one
    // instead of the 60 seconds set by makeSession(). No opener is needed, as a renewal doesn't
    // open a page.
    if (reply.stall) {
        GoogleOAuthSession::Options options;
        options.configurationPath = m_clientFile;
        // Long enough for the request to reach the server on a loaded machine under
        // sanitizers: the row checks that it was sent once and then given up.
        options.requestTimeout = std::chrono::seconds(3);
        session = std::make_shared<GoogleOAuthSession>(options);
    }
    QCOMPARE(settle(accessToken(session)).summary(), expected);
    // Exactly one request: a bad reply isn't retried, and the redirect isn't followed.
    QCOMPARE(m_server->requestCount(), 1);
    // On failure the old credential has to survive unchanged, refresh token included, so that a
    // later call can try again.
    if (!expected.startsWith(QLatin1String("ok")))
        QCOMPARE(GoogleOAuthVault::load(), before);
}

void GoogleOAuthSessionTest::refusedRenewalKeepsTheItemAndRetries()
{
    storeCredential(10);
    const auto before = GoogleOAuthVault::load();
    // Replies are handed out in order: the first renewal gets the refusal, the second the new
    // token.
    m_server->enqueue(
        "POST", QStringLiteral("/token"),
        {Reply::json(400, QJsonObject{{"error", "invalid_grant"}}), tokenReply(QStringLiteral("access-2"))});
    QCOMPARE(settle(accessToken(m_session)).summary(),
             QStringLiteral("La connexion Google a expiré ou a été refusée. Veuillez vous reconnecter."));
    QCOMPARE(GoogleOAuthVault::load(), before);
    // No renewal is left hanging: the next call asks again.
    QCOMPARE(settle(accessToken(m_session)).summary(), QStringLiteral("ok:access-2"));
    QCOMPARE(m_server->requestsTo(QStringLiteral("/token")).size(), 2);
}

void GoogleOAuthSessionTest::noRefreshTokenMeansSigningInAgain()
{
    // The credential is due for renewal and has nothing to renew with, so the failure comes
    // without a request, and the item stays where it is.
    storeCredential(30, std::nullopt);
    QCOMPARE(settle(accessToken(m_session)).summary(),
             QStringLiteral("La connexion Google a expiré ou a été refusée. Veuillez vous reconnecter."));
    QCOMPARE(m_server->requestCount(), 0);
    QVERIFY(GoogleOAuthVault::load().has_value());
}

void GoogleOAuthSessionTest::credentialOfAnotherClientIsNotUsed()
{
    const QString message = QStringLiteral("Connectez Gemini dans Connexions.");
    // With an empty keychain the message asks the user to connect; the two cases below have to
    // give the same one.
    QCOMPARE(settle(accessToken(m_session)).summary(), message);
    // There is plenty of time left, so the foreign client id alone makes this credential unusable.
    // It is passed over, not deleted.
    storeCredential(3000, QStringLiteral("r"), QStringLiteral("other.apps.googleusercontent.com"));
    QCOMPARE(settle(accessToken(m_session)).summary(), message);
    QVERIFY(GoogleOAuthVault::load().has_value());
    // Nor without a client in the build.
    storeCredential(3000);
    // Without a client there is no id to compare with, so even a credential of the usual client is
    // refused.
    QCOMPARE(settle(accessToken(makeSession(m_dir->filePath(QStringLiteral("absent.json"))))).summary(), message);
}

void GoogleOAuthSessionTest::disconnectDuringRenewalStoresNothing()
{
    storeCredential(10);
    m_server->respond("POST", QStringLiteral("/token"), Reply::stalled());
    auto waiting = accessToken(m_session);
    // The disconnect has to find the renewal waiting for its reply, so the request must have
    // reached the server first.
    QVERIFY(m_server->waitForRequests(1));
    QCoro::waitFor(m_session->disconnect());
    QCOMPARE(settle(std::move(waiting)).summary(), QStringLiteral("cancelled"));
    // The stored item is gone, and the abandoned renewal didn't write it back.
    QVERIFY(!m_keychain->stored(service, account).has_value());
    QCOMPARE(m_keychain->writes, 0);
}

void GoogleOAuthSessionTest::credentialJsonUsesTheFieldNames()
{
    storeCredential(100, std::nullopt);
    const QJsonObject object = QJsonDocument::fromJson(*m_keychain->stored(service, account)).object();
    // QJsonObject gives its keys sorted, so the list is in alphabetical order. An absent refresh
    // token leaves its key out altogether instead of storing null.
    QCOMPARE(object.keys(), (QStringList{"accessToken", "clientID", "expiresAt", "project"}));
    storeCredential(100);
    const QJsonObject withRefresh = QJsonDocument::fromJson(*m_keychain->stored(service, account)).object();
    QCOMPARE(withRefresh.value(QStringLiteral("refreshToken")).toString(), QStringLiteral("refresh-1"));
    // The second save replaced the first item, as both use the same service and account.
    QCOMPARE(m_keychain->itemCount(), 1);
    // Undecodable items read as no sign-in.
    m_keychain->plant(service, account, R"({"accessToken":"a"})");
    QVERIFY(!GoogleOAuthVault::load().has_value());
}

void GoogleOAuthSessionTest::applyReplacesTheApiKey()
{
    // The request is only built and inspected, so its address is never looked up.
    QNetworkRequest request(QUrl(QStringLiteral("https://example.invalid/v1beta/models")));
    // Set beforehand to show that apply() removes the key header and doesn't just add its own two.
    request.setRawHeader("x-goog-api-key", "secret-key");
    GoogleOAuthCredential credential;
    credential.accessToken = QStringLiteral("tok");
    credential.project = project;
    GoogleOAuthSession::apply(credential, request);
    QVERIFY(!request.hasRawHeader("x-goog-api-key"));
    QCOMPARE(request.rawHeader("Authorization"), QByteArray("Bearer tok"));
    QCOMPARE(request.rawHeader("x-goog-user-project"), project.toUtf8());
}

void GoogleOAuthSessionTest::storedCredentialIsReadOffTheCallingThread_data()
{
    // The item column also steers the set-up: empty stores a real credential, "-" leaves the
    // keychain empty, and other bytes are planted as they are.
    QTest::addColumn<QByteArray>("item");
    QTest::addColumn<bool>("stored");
    QTest::newRow("signed in") << QByteArray() << true;
    QTest::newRow("does not decode") << QByteArray(R"({"accessToken":)") << false;
    QTest::newRow("nothing") << QByteArray("-") << false;
}

// Views ask while drawing: the answer comes from what is known, and the
// keychain is read elsewhere.
void GoogleOAuthSessionTest::storedCredentialIsReadOffTheCallingThread()
{
    QFETCH(QByteArray, item);
    QFETCH(bool, stored);
    if (item.isEmpty())
        storeCredential(3600);
    else if (item != "-")
        m_keychain->plant(service, account, item);

    // False even in the row that has a credential: the first question is answered before the
    // keychain has been read. The answer turns true later, as the next check shows by asking
    // again.
    QVERIFY(!m_session->hasStoredCredential());
    if (stored)
        QTRY_VERIFY(m_session->hasStoredCredential());
    // The awaited form waits for the look-up and gives the definite answer, so it is also right in
    // the rows that stay false.
    QCOMPARE(Async::waitFor(m_session->storedCredential()), stored);
    QCOMPARE(m_session->hasStoredCredential(), stored);
    // Covers all the look-ups above, since the flag isn't cleared in between.
    QVERIFY(!m_keychain->readOnMainThread);

    Async::waitFor(m_session->disconnect());
    // Asked right after the disconnect: the remembered answer has to go with the credential, not
    // linger until another read.
    QVERIFY(!m_session->hasStoredCredential());
    // The first look-up may still be running: once its worker is done, its
    // wake-up is a posted event, delivered here so that the read ends before
    // the test does (else its frame is still waiting at exit).
    BackgroundPool::shared().waitForDone();
    QCoreApplication::sendPostedEvents();
}

// Runs the tests with a QCoreApplication, so they need an event loop but no display.
QTEST_GUILESS_MAIN(GoogleOAuthSessionTest)
void GoogleOAuthSessionTest::undecodableSignInLeavesTheKeyInUse()
{
    m_server->respond("POST", QStringLiteral("/v1beta/models/*"),
                      Reply::json(200, QByteArray(R"({"candidates":[{"content":{"parts":[{"text":"Bonjour"}]}}]})")));
    // This key is what the answer has to fall back on.
    ProviderVault::save(QStringLiteral("gemini-key"), AIEngine::gemini);
    // Cut off in the middle of the JSON, so an item exists but can't be decoded into a credential.
    m_keychain->save(QString::fromLatin1(GoogleOAuthVault::service), QString::fromLatin1(GoogleOAuthVault::account),
                     QByteArray(R"({"accessToken":)"));
    GoogleSignIn::setCurrent(m_session);
    QVERIFY(!m_session->hasStoredCredential());
    // Asked with the session set as the current sign-in, so falling back to the key is decided by
    // the unreadable item and not by a missing session.
    const Settled answer = settle(CloudClient::answer(AIEngine::gemini, QStringLiteral("gemini-2.5-flash"),
                                                      QStringLiteral("Sois bref."), {}, QStringLiteral("Bonjour ?")));
    QCOMPARE(answer.summary(), QStringLiteral("ok:Bonjour"));
    // The request is signed with the key alone; a bearer header beside it would mean that the
    // broken sign-in was still being used.
    QCOMPARE(m_server->lastRequest().header("x-goog-api-key"), QByteArray("gemini-key"));
    QVERIFY(!m_server->lastRequest().hasHeader("Authorization"));
}

#include "GoogleOAuthSessionTest.moc"
