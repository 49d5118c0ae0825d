/*
 * Takes the Gemini ProviderConnection through whole Google sign-ins, with a scripted HTTP server
 * in Google's place and the keychain in memory. init() leaves an API key saved and the terms
 * accepted; connectGoogle() then hands the consent page to an opener that records it in m_opened.
 * playBrowser() reads the port and state from that page and sends the redirect to the session's
 * listener. The rest goes on in the event loop, so a test waits for connecting() to turn false
 * before it checks the key, the stored sign-in and the preferences.
 */
#include "BrowserPlayer.h"

#include "Tavrel/engines/GoogleOAuthSession.h"
#include "Tavrel/engines/GoogleOAuthVault.h"
#include "Tavrel/engines/ProviderConnection.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempXdg.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using Reply = LoopbackHttpServer::Reply;

namespace {

// The padding is deliberate: the sign-in has to store the trimmed form below, while the row goes
// on showing the text exactly as typed.
const QString typedProject = QStringLiteral("  my-project-42 \n");
const QString project = QStringLiteral("my-project-42");

} // namespace

// The Gemini row's Google sign-in with the real session: what a failed,
// cancelled or unconfirmed sign-in must leave alone.
class GoogleConnectionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void signInReplacesTheKeyAndConnectsGemini();
    void unconfirmedTermsKeepEverything();
    void failedSignInKeepsTheKey_data();
    void failedSignInKeepsTheKey();
    void cancelledSignInKeepsTheKey();

private:
    // The listener's answer to the redirect.
    QByteArray playBrowser(const QString &query);
    bool geminiConnected() const;

    std::unique_ptr<TempXdg> m_xdg;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<MemoryKeychain> m_keychain;
    // Both the token endpoint and the Gemini endpoint are served from here, so one request count
    // covers the whole sign-in.
    std::unique_ptr<LoopbackHttpServer> m_server;
    std::unique_ptr<ScriptedModelAvailability> m_availability;
    std::unique_ptr<TavrelWakeLock> m_wakeLock;
    std::unique_ptr<AssistantStore> m_store;
    std::unique_ptr<ProviderConnection> m_row;
    // Consent pages handed to the opener, oldest first; an empty list shows that a sign-in stopped
    // before the browser step.
    QList<QUrl> m_opened;
};

void GoogleConnectionTest::init()
{
    m_xdg = std::make_unique<TempXdg>();
    // The expected messages are written out in French, so the language is fixed here and doesn't
    // depend on the machine.
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    Preferences::standard().set(QStringLiteral("geminiAPITermsAccepted"), true);
    m_dir = std::make_unique<QTemporaryDir>();
    const QString clientFile = m_dir->filePath(QStringLiteral("GoogleOAuthClient.json"));
    QFile file(clientFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The client file has an id and no client_secret, so these sign-ins also show that the secret
    // is optional.
    file.write(R"({"installed":{"client_id":"42-test.apps.googleusercontent.com"}})");
    file.close();

    m_keychain = std::make_shared<MemoryKeychain>();
    Keychain::setShared(m_keychain);
    m_server = std::make_unique<LoopbackHttpServer>();
    qputenv("TAVREL_GOOGLE_OAUTH_BASE_URL", m_server->baseUrl().toString().toUtf8());
    qputenv("TAVREL_GEMINI_BASE_URL", m_server->baseUrl().toString().toUtf8());
    // The access check succeeds by default, which leaves a test only the /token reply to script.
    m_server->respond("GET", QStringLiteral("/v1beta/models"), Reply::json(200, QJsonObject{}));

    m_opened.clear();
    GoogleOAuthSession::Options options;
    options.configurationPath = clientFile;
    // No browser is started: returning true tells the session that the page was opened, and
    // playBrowser() takes over from there.
    options.openBrowser = [this](const QUrl &url) {
        m_opened.append(url);
        return true;
    };
    GoogleSignIn::setCurrent(std::make_shared<GoogleOAuthSession>(options));

    m_availability = std::make_unique<ScriptedModelAvailability>(ModelAvailability::Status::available);
    m_wakeLock = std::make_unique<TavrelWakeLock>(std::make_unique<RecordingSleepInhibitor>());
    AssistantStore::Environment environment;
    // The store is given plain pointers to the availability and the wake lock, which this fixture
    // owns and has to keep alive as long as the store.
    environment.preferences = &Preferences::standard();
    environment.availability = m_availability.get();
    environment.wakeLock = m_wakeLock.get();
    environment.credentials = [](AIEngine engine) { return ProviderVault::hasCredential(engine); };
    m_store = std::make_unique<AssistantStore>(environment);
    m_row = std::make_unique<ProviderConnection>(AIEngine::gemini, m_store.get());
    m_row->setGoogleProject(typedProject);
    // Every test starts with a key in place, so a sign-in that fails has something to lose.
    ProviderVault::save(QStringLiteral("gemini-key"), AIEngine::gemini);
}

void GoogleConnectionTest::cleanup()
{
    // Users go before what they use: the row was built on the store, and the store on the wake
    // lock and the availability. Resetting these in another order would leave pointers to
    // destroyed objects.
    m_row.reset();
    m_store.reset();
    m_wakeLock.reset();
    m_availability.reset();
    GoogleSignIn::setCurrent(nullptr);
    qunsetenv("TAVREL_GOOGLE_OAUTH_BASE_URL");
    qunsetenv("TAVREL_GEMINI_BASE_URL");
    m_server.reset();
    Keychain::setShared(nullptr);
    m_dir.reset();
    m_xdg.reset();
}

QByteArray GoogleConnectionTest::playBrowser(const QString &query)
{
    // Needs a page already recorded by the opener, since last() may not be called on an empty
    // list.
    const QUrl page = m_opened.last();
    const quint16 port = BrowserPlayer::portOf(page);
    const QString state = BrowserPlayer::queryItem(page, QStringLiteral("state"));
    // The state is echoed from the page, so the listener takes the redirect as its own; `query`
    // adds the code or the error.
    return BrowserPlayer::exchange(
        port, BrowserPlayer::callback(port, QStringLiteral("state=") + state + QLatin1Char('&') + query));
}

bool GoogleConnectionTest::geminiConnected() const
{
    // Joined with "or" so that its negation in the failure tests demands both: neither the
    // preference nor the store may list Gemini.
    return Preferences::standard().boolValue(QStringLiteral("geminiConnected")) ||
           m_store->connectedProviders().contains(QStringLiteral("gemini"));
}

void GoogleConnectionTest::signInReplacesTheKeyAndConnectsGemini()
{
    m_server->respond(
        "POST", QStringLiteral("/token"),
        Reply::json(200, QJsonObject{{"access_token", "a1"}, {"expires_in", 3600}, {"token_type", "Bearer"}}));
    m_row->connectGoogle();
    QVERIFY(m_row->connecting());
    // Checked without waiting: connectGoogle() has to reach the opener before it returns, and
    // playBrowser() relies on that page.
    QCOMPARE(m_opened.size(), 1);
    playBrowser(QStringLiteral("code=c1"));
    QTRY_VERIFY(!m_row->connecting());

    QCOMPARE(m_row->error(), std::nullopt);
    // The typed "  my-project-42 \n" arrives here as "my-project-42"; the session itself refuses a
    // project with a space, so the trimming has to come before it.
    QCOMPARE(GoogleOAuthVault::load()->project, project);
    // The sign-in takes the place of the API key, so the key saved by init() must be gone.
    QCOMPARE(ProviderVault::key(AIEngine::gemini), std::nullopt);
    QCOMPARE(Preferences::standard().stringValue(QStringLiteral("geminiOAuthProject")), project);
    QVERIFY(Preferences::standard().boolValue(QStringLiteral("geminiConnected")));
    QVERIFY(m_store->connectedProviders().contains(QStringLiteral("gemini")));
    QCOMPARE(m_row->googleProject(), typedProject);
}

void GoogleConnectionTest::unconfirmedTermsKeepEverything()
{
    Preferences::standard().set(QStringLiteral("geminiAPITermsAccepted"), false);
    m_row->connectGoogle();
    QTRY_VERIFY(!m_row->connecting());
    QVERIFY(m_opened.isEmpty());
    // Neither the token endpoint nor the access check was asked, so the refusal comes before any
    // network traffic.
    QCOMPARE(m_server->requestCount(), 0);
    QCOMPARE(ProviderVault::key(AIEngine::gemini), std::optional<QString>(QStringLiteral("gemini-key")));
    QVERIFY(!GoogleOAuthVault::load().has_value());
    QVERIFY(!geminiConnected());
}

void GoogleConnectionTest::failedSignInKeepsTheKey_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<Reply>("token");
    QTest::addColumn<QString>("message");
    const Reply good =
        Reply::json(200, QJsonObject{{"access_token", "a1"}, {"expires_in", 3600}, {"token_type", "Bearer"}});
    // The token reply is a good one here, so the declined consent alone can make this row fail.
    QTest::newRow("consent declined") << QStringLiteral("error=access_denied") << good
                                      << QStringLiteral("La connexion a été annulée.");
    // Here the redirect carries a code and the failure comes one step later, when /token answers
    // 400.
    QTest::newRow("code refused") << QStringLiteral("code=c1")
                                  << Reply::json(400, QJsonObject{{"error", "invalid_grant"}})
                                  << QStringLiteral(
                                         "La connexion Google a expiré ou a été refusée. Veuillez vous reconnecter.");
}

void GoogleConnectionTest::failedSignInKeepsTheKey()
{
    QFETCH(QString, query);
    QFETCH(Reply, token);
    QFETCH(QString, message);
    m_server->respond("POST", QStringLiteral("/token"), token);
    m_row->connectGoogle();
    // The browser always gets its page, even when the sign-in then fails.
    QVERIFY(playBrowser(query).endsWith("\r\n\r\nYou can return to Tavrel."));
    QTRY_VERIFY(!m_row->connecting());
    QCOMPARE(m_row->error(), std::optional<QString>(message));
    QCOMPARE(ProviderVault::key(AIEngine::gemini), std::optional<QString>(QStringLiteral("gemini-key")));
    QVERIFY(!GoogleOAuthVault::load().has_value());
    QVERIFY(!geminiConnected());
    // string() tells an unset preference from an empty one: a failed sign-in must not write the
    // project at all.
    QVERIFY(!Preferences::standard().string(QStringLiteral("geminiOAuthProject")).has_value());
}

void GoogleConnectionTest::cancelledSignInKeepsTheKey()
{
    m_row->connectGoogle();
    QCOMPARE(m_opened.size(), 1);
    const quint16 port = BrowserPlayer::portOf(m_opened.first());
    m_row->cancel();
    QTRY_VERIFY(!m_row->connecting());
    // Cancelling is the user's own choice, so the row ends without an error message, unlike a
    // consent declined in the browser.
    QCOMPARE(m_row->error(), std::nullopt);
    QCOMPARE(ProviderVault::key(AIEngine::gemini), std::optional<QString>(QStringLiteral("gemini-key")));
    QVERIFY(!GoogleOAuthVault::load().has_value());
    QVERIFY(!geminiConnected());
    // The port was taken from the consent page; a refused connection shows that cancelling also
    // closed the listener.
    BrowserPlayer late(port);
    QVERIFY(!late.open());
}

QTEST_GUILESS_MAIN(GoogleConnectionTest)
#include "GoogleConnectionTest.moc"
