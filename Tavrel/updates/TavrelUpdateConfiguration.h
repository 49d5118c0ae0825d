#pragma once

#include <QJsonObject>
#include <QStringList>
#include <QUrl>

#include <optional>

// Where the feed is and which hosts may serve packages. Shipped by the
// publisher as the resource "UpdatesConfiguration.json"; this repository
// ships none, so a build without it reports that updates are not set up.
struct TavrelUpdateConfiguration {
    QUrl feedURL;
    QStringList downloadHosts;

    // Read anew on every call; nothing when missing, unreadable, or when the
    // feed address breaks the update-address rule or no host is listed.
    static std::optional<TavrelUpdateConfiguration> bundled();

    // Throws DecodingError.
    static TavrelUpdateConfiguration fromJson(const QJsonObject &object);
    QJsonObject toJson() const;

    // The two publisher resources, ":/updates/UpdatesConfiguration.json" and
    // ":/updates/UpdatesPublicKey.txt" unless a test points elsewhere.
    static QString configurationPath();
    static QString publicKeyPath();
    static void setPathsForTesting(std::optional<QString> configuration, std::optional<QString> publicKey);
};
