#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// A Google sign-in: the tokens obtained for the application's OAuth client
// and the Cloud project every signed request is billed to.
struct GoogleOAuthCredential {
    QString accessToken;
    std::optional<QString> refreshToken;
    double expiresAt = 0; // seconds since 2001: the token reply's arrival plus its lifetime
    QString project;
    QString clientID; // the client_id that obtained the tokens

    // Strict record decoding: throws DecodingError.
    static GoogleOAuthCredential fromJson(const QJsonObject &object);
    QJsonObject toJson() const;

    friend bool operator==(const GoogleOAuthCredential &, const GoogleOAuthCredential &) = default;
};
