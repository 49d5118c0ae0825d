#pragma once

#include "Tavrel/engines/GoogleOAuthConfiguration.h"
#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

// Google's OAuth endpoints for an installed application: the consent page
// opened in the browser and the token endpoint that exchanges a code or
// renews an access token.
//
// TAVREL_GOOGLE_OAUTH_BASE_URL (https, or http on a loopback host) replaces
// both public hosts at once: the consent page is then under its
// "/o/oauth2/v2/auth" and the token endpoint under its "/token".
namespace GoogleOAuthClient {

inline constexpr const char *scope = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::chrono::milliseconds defaultTimeout{30'000};
// Token replies are a few hundred bytes.
inline constexpr qint64 maximumReplyBytes = 262'144;

QUrl authorizationEndpoint();
QUrl tokenEndpoint();

// The consent page with its nine query items in name order. Invalid when the
// endpoint cannot carry them.
QUrl consentUrl(const GoogleOAuthConfiguration &configuration, const QString &redirectURI, const QString &challenge,
                const QString &state);

// The JSON reply of the token endpoint.
struct TokenResponse {
    QString access_token;
    double expires_in = 0; // seconds, a fraction allowed
    std::optional<QString> refresh_token;
    QString token_type;

    // Throws DecodingError when a required key is missing or of another type.
    static TokenResponse fromJson(const QJsonObject &object);
};

QMap<QString, QString> exchangeForm(const GoogleOAuthConfiguration &configuration, const QString &code,
                                    const QString &verifier, const QString &redirectURI);
QMap<QString, QString> renewalForm(const GoogleOAuthConfiguration &configuration, const QString &refreshToken);

// POSTs the form to the token endpoint, never following a redirect, with a
// transfer time-out and a capped reply. Only a 200 with a bearer token of
// positive lifetime is accepted; any other answer throws BridgeError "La
// connexion Google a expiré ou a été refusée. Veuillez vous reconnecter.".
// Transport failures throw BridgeError, cancellation CancellationError.
QCoro::Task<TokenResponse> token(QMap<QString, QString> form, std::chrono::milliseconds timeout = defaultTimeout,
                                 Cancellation::Token cancellation = {});

} // namespace GoogleOAuthClient
