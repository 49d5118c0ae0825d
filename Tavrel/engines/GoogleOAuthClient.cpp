/*
 * Builds the requests of Google's OAuth flow for an installed application and checks the token
 * replies. consentUrl() makes the address the browser opens; afterwards exchangeForm() turns the
 * returned code into a form, or renewalForm() does so with a refresh token, and token() posts
 * either one. Both addresses go through endpoint(), so the environment override applies to the two
 * together. Nothing is kept between calls: the caller carries the state, the verifier and the
 * redirect URI from one step to the next.
 */
#include "Tavrel/engines/GoogleOAuthClient.h"

#include "Tavrel/engines/OAuthProof.h"
#include "Tavrel/engines/ProviderEndpoint.h"
#include "Tavrel/platform/ProviderHttp.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"

#include <QJsonDocument>
#include <QNetworkRequest>

#include <utility>

namespace GoogleOAuthClient {

namespace {

constexpr const char *variableName = "TAVREL_GOOGLE_OAUTH_BASE_URL";

// Read again at each call, so a change in the environment takes effect on the next request. An
// unset, empty or unacceptable value leads back to the public hosts.
std::optional<QUrl> overrideBase()
{
    const QByteArray value = qgetenv(variableName);
    if (value.isEmpty())
        return std::nullopt;
    const QUrl base(QString::fromUtf8(value), QUrl::StrictMode);
    if (ProviderEndpoint::acceptableBaseUrl(base))
        return base;
    // A plain-http override would carry the code and the tokens in clear.
    qWarning("%s ignored: it must be an https address, or http on a loopback host", variableName);
    return std::nullopt;
}

QUrl endpoint(const QString &defaultBase, const QString &path)
{
    QUrl result = overrideBase().value_or(QUrl(defaultBase));
    QString prefix = result.path();
    // Trailing slashes are cut because the appended path starts with one: a base path of "/mock/"
    // and "/token" give "/mock/token", and a bare "/" shrinks to nothing.
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    result.setPath(prefix + path);
    return result;
}

// What a query may carry as is; "&", "=", "+" and "#" would change how it
// is read, so they are encoded with everything else.
QByteArray queryEncoded(const QString &text)
{
    // For example "a b&c" becomes "a%20b%26c", while the colon and slashes of the scope and the
    // redirect URI stay readable.
    return QUrl::toPercentEncoding(text, QByteArrayLiteral("!$'()*,;:@/?"));
}

QString refusedMessage()
{
    return L("La connexion Google a expiré ou a été refusée. Veuillez vous reconnecter.");
}

// An absent or empty secret leaves the key out of the form altogether, since a client without a
// secret should not send a blank one.
void addSecret(QMap<QString, QString> &form, const GoogleOAuthConfiguration &configuration)
{
    const auto &secret = configuration.installed.client_secret;
    if (secret && !secret->isEmpty())
        form.insert(QStringLiteral("client_secret"), *secret);
}

struct PostedReply {
    int status = 0;
    QByteArray body;
};

// One POST through the providers' HTTP helper: no redirect is followed (the
// form carries the client secret and codes), the transfer gives up after
// `timeout` without progress and a body past the cap is refused. Any HTTP
// status comes back as the reply.
QCoro::Task<PostedReply> post(QNetworkRequest request, QByteArray body, std::chrono::milliseconds timeout,
                              Cancellation::Token cancellation)
{
    ProviderHttp::Options options;
    options.timeout = timeout;
    options.token = std::move(cancellation);
    options.serviceName = QStringLiteral("Google");
    options.maximumBytes = maximumReplyBytes;
    const QByteArray verb = QByteArrayLiteral("POST");
    const ProviderReply reply = co_await ProviderHttp::send(std::move(request), verb, std::move(body), options);
    co_return PostedReply{reply.status, reply.body};
}

} // namespace

QUrl authorizationEndpoint()
{
    return endpoint(QStringLiteral("https://accounts.google.com"), QStringLiteral("/o/oauth2/v2/auth"));
}

QUrl tokenEndpoint()
{
    return endpoint(QStringLiteral("https://oauth2.googleapis.com"), QStringLiteral("/token"));
}

QUrl consentUrl(const GoogleOAuthConfiguration &configuration, const QString &redirectURI, const QString &challenge,
                const QString &state)
{
    // Offline access asks for a refresh token, and forcing the consent prompt makes Google issue
    // one even to a user who agreed before. S256 announces that the challenge is the hash of a
    // verifier, so the caller must keep that verifier for exchangeForm(). A list is used because
    // it keeps the written order.
    const QList<std::pair<const char *, QString>> items{
        {"access_type", QStringLiteral("offline")},
        {"client_id", configuration.installed.client_id},
        {"code_challenge", challenge},
        {"code_challenge_method", QStringLiteral("S256")},
        {"prompt", QStringLiteral("select_account consent")},
        {"redirect_uri", redirectURI},
        {"response_type", QStringLiteral("code")},
        {"scope", QString::fromLatin1(scope)},
        {"state", state},
    };
    QByteArray query;
    for (const auto &[name, value] : items) {
        if (!query.isEmpty())
            query.append('&');
        query.append(name);
        query.append('=');
        query.append(queryEncoded(value));
    }
    const QUrl base = authorizationEndpoint();
    // The query is appended after a "?", which would not work on an address that already has one.
    // The empty URL makes the sign-in report that the browser could not be opened.
    if (!base.isValid() || base.hasQuery())
        return {};
    // Assembled from encoded bytes so that the escapes made above are kept as they are and not
    // encoded a second time.
    return QUrl::fromEncoded(base.toEncoded() + '?' + query, QUrl::StrictMode);
}

TokenResponse TokenResponse::fromJson(const QJsonObject &object)
{
    TokenResponse response;
    response.access_token = RecordJson::requireString(object, QStringLiteral("access_token"));
    response.expires_in = RecordJson::requireNumber(object, QStringLiteral("expires_in"));
    response.refresh_token = RecordJson::optionalString(object, QStringLiteral("refresh_token"));
    response.token_type = RecordJson::requireString(object, QStringLiteral("token_type"));
    return response;
}

// The redirect URI must repeat the one in the consent URL, and the verifier must be the one its
// challenge was derived from; the server compares both and refuses the code otherwise.
QMap<QString, QString> exchangeForm(const GoogleOAuthConfiguration &configuration, const QString &code,
                                    const QString &verifier, const QString &redirectURI)
{
    QMap<QString, QString> form{
        {QStringLiteral("client_id"), configuration.installed.client_id},
        {QStringLiteral("code"), code},
        {QStringLiteral("code_verifier"), verifier},
        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
        {QStringLiteral("redirect_uri"), redirectURI},
    };
    addSecret(form, configuration);
    return form;
}

// No code is redeemed here, so neither the redirect URI nor a verifier is part of the form.
QMap<QString, QString> renewalForm(const GoogleOAuthConfiguration &configuration, const QString &refreshToken)
{
    QMap<QString, QString> form{
        {QStringLiteral("client_id"), configuration.installed.client_id},
        {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
        {QStringLiteral("refresh_token"), refreshToken},
    };
    addSecret(form, configuration);
    return form;
}

QCoro::Task<TokenResponse> token(QMap<QString, QString> form, std::chrono::milliseconds timeout,
                                 Cancellation::Token cancellation)
{
    QNetworkRequest request(tokenEndpoint());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    const PostedReply reply = co_await post(request, OAuthProof::form(form), timeout, cancellation);
    // Any other status, a server error as much as a revoked token, asks the user to sign in again;
    // the error body is not examined.
    if (reply.status != 200)
        throw BridgeError(refusedMessage());

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parseError);
    // An array or broken JSON with status 200 is reported as unreadable, separately from a
    // refusal.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw BridgeError(L("La réponse de %@ est illisible.", QStringLiteral("Google")));
    TokenResponse response;
    // Missing or mistyped keys surface as a BridgeError, so callers do not have to handle
    // DecodingError as well.
    try {
        response = TokenResponse::fromJson(document.object());
    } catch (const DecodingError &) {
        throw BridgeError(L("La réponse de %@ est illisible.", QStringLiteral("Google")));
    }
    // The type is compared without regard to case, so "Bearer" passes. The lifetime test is
    // written as a negation so that it refuses not-a-number along with zero and negatives; 3599
    // passes. A missing refresh token is accepted, as renewal replies often carry none.
    if (response.token_type.toLower() != QLatin1String("bearer") || response.access_token.isEmpty() ||
        !(response.expires_in > 0))
        throw BridgeError(refusedMessage());
    co_return response;
}

} // namespace GoogleOAuthClient
