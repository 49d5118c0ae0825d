#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// The installed-application Google OAuth client that the deployment ships as
// the resource "GoogleOAuthClient.json" (the file Google issues for a desktop
// client serves as is). A build without it has no Google sign-in.
struct GoogleOAuthConfiguration {
    struct Desktop {
        QString client_id;
        std::optional<QString> client_secret; // absent or null: no secret
    };

    Desktop installed;

    static constexpr const char *resourcePath = ":/GoogleOAuthClient.json";
    // Every identifier Google issues for an OAuth client ends with it.
    static constexpr const char *clientIdSuffix = ".apps.googleusercontent.com";

    // Throws DecodingError when "installed" or its "client_id" is missing or
    // not of its type. Unknown keys are ignored.
    static GoogleOAuthConfiguration fromJson(const QJsonObject &object);

    // Read and checked again at every call, so a test may point it at a
    // fixture file. Missing, unreadable, malformed or invalid gives nothing.
    static std::optional<GoogleOAuthConfiguration> bundled(const QString &path = QString::fromLatin1(resourcePath));

    bool valid() const;
};
