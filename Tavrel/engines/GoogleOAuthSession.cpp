/*
 * Carries a Google sign-in from the browser to the keychain and keeps its access token fresh
 * afterwards. The member functions are thin: the work is done by free coroutines that hold the
 * State through a shared pointer. signIn goes through the browser, the token exchange and a trial
 * request to Gemini before install stores anything, while usable reads the vault and either
 * returns the credential or waits on a renewal. Results are written only if the generation noted
 * at the start still stands, so each such check and its write must stay together, with no co_await
 * between them.
 */
#include "Tavrel/engines/GoogleOAuthSession.h"

#include "Tavrel/engines/CloudClient.h"
#include "Tavrel/engines/GoogleOAuthClient.h"
#include "Tavrel/engines/GoogleOAuthVault.h"
#include "Tavrel/engines/OAuthProof.h"
#include "Tavrel/engines/ProviderEndpoint.h"
#include "Tavrel/platform/ProviderHttp.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Keychain.h"
#include "Tavrel/platform/Preferences.h"

#include <QCoroSignal>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>

namespace {

// Wakes the callers waiting on one renewal.
class RenewalSignal : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void ended();
};

// Shared by renew, which fills it, and by the callers in joined, which read it. Once done is true,
// either result or error is set.
struct Renewal {
    quint64 generation = 0;
    // Cancelled by raiseGeneration, not by a caller that gives up.
    Cancellation cancellation;
    RenewalSignal signal;
    bool done = false;
    std::optional<GoogleOAuthCredential> result;
    std::exception_ptr error;
};

// Covers a missing or undecodable credential, a missing configuration and a credential of another
// client: the user's remedy is the same.
BridgeError notConnected()
{
    return BridgeError(L("Connectez %@ dans Connexions.", QStringLiteral("Gemini")));
}

BridgeError refused()
{
    return BridgeError(L("La connexion Google a expiré ou a été refusée. Veuillez vous reconnecter."));
}

// Waits for the renewal to end, or for the caller to give up (the renewal
// goes on for the others).
QCoro::Task<void> joined(std::shared_ptr<Renewal> renewal, Cancellation::Token token)
{
    if (renewal->done)
        co_return;
    token.throwIfCancelled();
    // Each caller waits on an object of its own that either event can wake, so giving up leaves
    // the shared signal and the other waiters alone.
    RenewalSignal wake;
    QObject::connect(&renewal->signal, &RenewalSignal::ended, &wake, &RenewalSignal::ended);
    QPointer<RenewalSignal> guard(&wake);
    // The cancel may come from another thread: wake on this one.
    Cancellation::Registration cancelled = token.onCancel([guard] {
        if (guard)
            QMetaObject::invokeMethod(guard.data(), &RenewalSignal::ended, Qt::QueuedConnection);
    });
    co_await qCoro(&wake, &RenewalSignal::ended);
    cancelled.reset();
    // Waking without done means the token was cancelled. If the renewal ended as well, this
    // returns and usable looks at the token itself.
    if (!renewal->done)
        throw CancellationError();
}

} // namespace

struct GoogleOAuthSession::State {
    Options options;
    // Only ever goes up. Work notes it before its first wait and compares it before writing.
    quint64 generation = 0;
    // The renewal under way, or null. Callers that find one join it instead of sending a second
    // request.
    std::shared_ptr<Renewal> renewal;
    // Cancelled, and replaced, whenever the generation is raised: sign-ins
    // still waiting on the browser or the network stop at once.
    std::shared_ptr<Cancellation> signIns = std::make_shared<Cancellation>();
    // Whether a credential that decodes is stored, once known; views read it
    // while drawing.
    std::optional<bool> stored;
    // Keeps repeated drawing from starting a second read while one is running.
    bool checkingStored = false;
    // Renewals stored so far.
    quint64 renewals = 0;

    std::optional<GoogleOAuthConfiguration> configuration() const
    {
        return GoogleOAuthConfiguration::bundled(options.configurationPath);
    }

    // Makes all earlier work stale: the number changes first, then the running renewal and the
    // waiting sign-ins are cancelled. A renewal that still gets its reply fails the generation
    // check in renew.
    void raiseGeneration()
    {
        ++generation;
        if (renewal) {
            renewal->cancellation.cancel();
            renewal.reset();
        }
        // The new scope is in place before the old one is cancelled, so whatever the cancellation
        // sets off already finds the fresh scope.
        std::shared_ptr<Cancellation> previous = std::exchange(signIns, std::make_shared<Cancellation>());
        previous->cancel();
    }

    // The last step of a sign-in. Two sign-ins begun at generation 4 both expect 4; the first to
    // arrive raises it to 5, and the second throws here without touching the keychain. If the save
    // throws, the generation stays raised and the stored flag keeps its earlier value.
    void install(const GoogleOAuthCredential &credential, quint64 expected)
    {
        if (expected != generation)
            throw CancellationError();
        raiseGeneration();
        GoogleOAuthVault::save(credential);
        stored = true;
    }
};

namespace {

using State = GoogleOAuthSession::State;

// Nothing escapes from here: a failure, including a refused keychain write, is kept in the renewal
// and rethrown to each waiter by usable.
QCoro::Task<void> renew(std::shared_ptr<State> state, std::shared_ptr<Renewal> renewal, GoogleOAuthCredential stored,
                        GoogleOAuthConfiguration configuration)
{
    try {
        const Cancellation::Token token = renewal->cancellation.token();
        const GoogleOAuthClient::TokenResponse reply = co_await GoogleOAuthClient::token(
            GoogleOAuthClient::renewalForm(configuration, stored.refreshToken.value_or(QString())),
            state->options.requestTimeout, token);
        token.throwIfCancelled();
        // Starts from the old credential, so the project, the client and, when the reply brings no
        // new one, the refresh token carry over.
        GoogleOAuthCredential renewed = stored;
        renewed.accessToken = reply.access_token;
        if (reply.refresh_token)
            renewed.refreshToken = reply.refresh_token;
        renewed.expiresAt = RecordDate::now() + reply.expires_in;
        // A sign-in or disconnection during the request must win: saving here would overwrite the
        // new credential or bring back a forgotten one.
        if (state->generation != renewal->generation)
            throw CancellationError();
        GoogleOAuthVault::save(renewed);
        // Counted only after the save, so a reader that sees the number change can find the new
        // credential in the vault.
        ++state->renewals;
        renewal->result = std::move(renewed);
    } catch (...) {
        renewal->error = std::current_exception();
    }
    // A newer generation has already forgotten this renewal.
    if (state->renewal == renewal)
        state->renewal.reset();
    // The slot is cleared and done is set before the signal, because a woken caller tests done at
    // once and a later one must not join a finished renewal.
    renewal->done = true;
    Q_EMIT renewal->signal.ended();
}

// Reads whether a credential that decodes is stored and keeps the answer;
// a keychain that failed to answer teaches nothing.
QCoro::Task<bool> readStored(std::shared_ptr<State> state, Cancellation::Token token)
{
    const quint64 generation = state->generation;
    QString service = QString::fromLatin1(GoogleOAuthVault::service);
    QString account = QString::fromLatin1(GoogleOAuthVault::account);
    const std::shared_ptr<Keychain> keychain = Keychain::shared();
    QCoro::Task<Keychain::Lookup> reading =
        keychain->readAsync(std::move(service), std::move(account), std::move(token));
    const Keychain::Lookup lookup = co_await std::move(reading);
    // An item that does not decode is no sign-in: the API key, if any, is
    // used instead of failing without sending anything.
    const bool decodes = lookup.found() && GoogleOAuthVault::decode(lookup.secret).has_value();
    // Cleared even when the keychain failed. The answer then stays unknown, and the next
    // hasStoredCredential starts another read.
    state->checkingStored = false;
    // A sign-in or a disconnection during the read knows better.
    if (lookup.status != Keychain::Status::failure && state->generation == generation)
        state->stored = decodes;
    co_return decodes;
}

// Returns the stored credential while it has more than the margin left, otherwise the result of a
// renewal, its own or one already running.
QCoro::Task<GoogleOAuthCredential> usable(std::shared_ptr<State> state, Cancellation::Token token)
{
    token.throwIfCancelled();
    std::optional<GoogleOAuthCredential> stored;
    for (;;) {
        // With 2 renewals counted before the read, 3 after it and none running, the value read may
        // be the old one, so the loop reads again. If one is running, the code below can join it.
        const quint64 renewedBefore = state->renewals;
        std::optional<GoogleOAuthCredential> loaded = co_await GoogleOAuthVault::loadAsync(token);
        stored = std::move(loaded);
        // A renewal that ended during the read stored a newer credential:
        // read it rather than renew once more.
        if (state->renewals == renewedBefore || state->renewal)
            break;
    }
    if (!stored)
        throw notConnected();
    const std::optional<GoogleOAuthConfiguration> configuration = state->configuration();
    // A credential of another client cannot be renewed with this one.
    if (!configuration || stored->clientID != configuration->installed.client_id)
        throw notConnected();
    // The comparison is strict: a token with 61 seconds left is returned, one with exactly 60 is
    // renewed.
    if (stored->expiresAt > RecordDate::now() + GoogleOAuthSession::renewalMargin)
        co_return *stored;

    std::shared_ptr<Renewal> renewal = state->renewal;
    if (!renewal) {
        // Without a refresh token only a new browser sign-in can help, so the message asks for
        // one.
        if (!stored->refreshToken)
            throw refused();
        renewal = std::make_shared<Renewal>();
        renewal->generation = state->generation;
        // Set before renew starts, so that a renewal that ends at once still finds itself here and
        // clears the slot.
        state->renewal = renewal;
        Async::detach(renew(state, renewal, *stored, *configuration));
    }
    const quint64 generation = state->generation;
    co_await joined(renewal, token);
    if (renewal->error)
        std::rethrow_exception(renewal->error);
    // The shared renewal may succeed after this caller cancelled or after the sign-in was
    // replaced, and its result must not be handed out in either case.
    token.throwIfCancelled();
    if (state->generation != generation)
        throw CancellationError();
    // A copy: QCoro moves from an lvalue given to co_return, and the other
    // waiters still read this result.
    GoogleOAuthCredential renewed = *renewal->result;
    co_return renewed;
}

QCoro::Task<void> signIn(std::shared_ptr<State> state, QString project, Cancellation::Token token)
{
    // Both are read before the first wait, so a disconnection at any later point is noticed
    // through the scope or through the number.
    const quint64 expected = state->generation;
    const std::shared_ptr<Cancellation> scope = state->signIns;
    const std::optional<GoogleOAuthConfiguration> configuration = state->configuration();
    if (!configuration)
        throw BridgeError(L("La connexion Google sera disponible après configuration de Tavrel."));
    // The Gemini terms bind a Google sign-in as much as an API key.
    if (!Preferences::standard().boolValue(QStringLiteral("geminiAPITermsAccepted")))
        throw BridgeError(L("Veuillez confirmer les conditions Gemini API dans Connexions."));
    if (!GoogleOAuthSession::validProject(project))
        throw BridgeError(L("Veuillez saisir l’identifiant de votre projet Google Cloud."));
    // Only the challenge goes to the browser; the verifier stays here until the exchange, where it
    // proves that the same party began the sign-in.
    const QString verifier = OAuthProof::random();
    const QString stateValue = OAuthProof::random();

    token.throwIfCancelled();
    // Stops for either of two reasons: the caller's token is cancelled, or a newer generation
    // cancels the scope. The registration refers to work and is declared after it, so it is
    // destroyed first.
    Cancellation work(token);
    Cancellation::Registration superseded = scope->token().onCancel([&work] { work.cancel(); });

    GoogleOAuthBrowser browser(state->options.browserLimits);
    const GoogleOAuthBrowser::Opener opener =
        state->options.openBrowser ? state->options.openBrowser : GoogleOAuthBrowser::desktopOpener();
    const QString code =
        co_await browser.authorize(*configuration, stateValue, OAuthProof::challenge(verifier), opener, work.token());

    // The exchange repeats the redirect address used in the browser step, so the browser object
    // has to live until here.
    const GoogleOAuthClient::TokenResponse reply = co_await GoogleOAuthClient::token(
        GoogleOAuthClient::exchangeForm(*configuration, code, verifier, browser.redirectURI()),
        state->options.requestTimeout, work.token());
    work.token().throwIfCancelled();

    GoogleOAuthCredential credential;
    credential.accessToken = reply.access_token;
    credential.refreshToken = reply.refresh_token;
    credential.expiresAt = RecordDate::now() + reply.expires_in;
    credential.project = project;
    credential.clientID = configuration->installed.client_id;

    // A project that the Gemini API refuses is not worth storing.
    QNetworkRequest check(ProviderEndpoint::url(AIEngine::gemini, QStringLiteral("/v1beta/models")));
    // Signed the same way as a real request, so the check tests the token and the project
    // together.
    GoogleOAuthSession::apply(credential, check);
    ProviderHttp::Options options;
    options.timeout = state->options.requestTimeout;
    options.token = work.token();
    options.serviceName = AIEngine(AIEngine::gemini).name();
    const ProviderReply verification = co_await ProviderHttp::send(check, QByteArrayLiteral("GET"), {}, options);
    CloudClient::validate(verification, AIEngine::gemini);
    work.token().throwIfCancelled();

    // install cancels the scope this sign-in belongs to. Letting go first keeps its own success
    // from cancelling it.
    superseded.reset();
    state->install(credential, expected);
}

} // namespace

GoogleOAuthSession::GoogleOAuthSession() : GoogleOAuthSession(Options{}) {}

GoogleOAuthSession::GoogleOAuthSession(Options options) : m_state(std::make_shared<State>())
{
    m_state->options = std::move(options);
}

GoogleOAuthSession::~GoogleOAuthSession() = default;

// An identifier has 6 to 30 characters: a letter, 4 to 28 in the middle, then a letter or digit.
// "my-app" passes, while "my-ap" is too short and "my-app-" ends in a hyphen. A number has 6 to 24
// digits. Nothing is trimmed, so a leading space is refused.
bool GoogleOAuthSession::validProject(const QString &project)
{
    // Anchored at the very end: a final line feed never passes.
    static const QRegularExpression identifier(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z][a-z0-9-]{4,28}[a-z0-9]")),
        QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression number(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{6,24}")),
                                           QRegularExpression::UseUnicodePropertiesOption);
    return identifier.match(project).hasMatch() || number.match(project).hasMatch();
}

void GoogleOAuthSession::apply(const GoogleOAuthCredential &credential, QNetworkRequest &request)
{
    GoogleSignIn::apply(GoogleAuthorization{credential.accessToken, credential.project}, request);
}

std::optional<GoogleOAuthConfiguration> GoogleOAuthSession::configuration() const
{
    return m_state->configuration();
}

bool GoogleOAuthSession::configured() const
{
    return m_state->configuration().has_value();
}

// Answers from memory. The first call starts a read and usually gives false; a later one gives
// what the read found.
bool GoogleOAuthSession::hasStoredCredential()
{
    if (!m_state->stored && !m_state->checkingStored) {
        m_state->checkingStored = true;
        std::shared_ptr<State> state = m_state;
        // If the read throws, the flag is cleared here, or no further read would ever start.
        Async::detach(readStored(state, {}), [state](std::exception_ptr) { state->checkingStored = false; });
    }
    return m_state->stored.value_or(false);
}

QCoro::Task<bool> GoogleOAuthSession::storedCredential(Cancellation::Token token)
{
    return readStored(m_state, std::move(token));
}

QCoro::Task<GoogleOAuthCredential> GoogleOAuthSession::usableCredential(Cancellation::Token token)
{
    return usable(m_state, std::move(token));
}

QCoro::Task<GoogleAuthorization> GoogleOAuthSession::credential(Cancellation::Token token)
{
    const GoogleOAuthCredential current = co_await usable(m_state, std::move(token));
    co_return GoogleAuthorization{current.accessToken, current.project};
}

QCoro::Task<void> GoogleOAuthSession::connect(QString project, Cancellation::Token token)
{
    return signIn(m_state, std::move(project), std::move(token));
}

QCoro::Task<void> GoogleOAuthSession::disconnect()
{
    // Comes before the removal, so a renewal or sign-in in flight cannot store its credential
    // again afterwards.
    m_state->raiseGeneration();
    GoogleOAuthVault::remove();
    m_state->stored = false;
    co_return;
}

// Unchanged by a renewal, so a different number means a sign-in was stored or the user
// disconnected.
quint64 GoogleOAuthSession::generation() const
{
    return m_state->generation;
}

#include "GoogleOAuthSession.moc"
