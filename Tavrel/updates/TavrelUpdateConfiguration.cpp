/*
 * Loads the update settings from a JSON file and supplies the paths of that file and of the public
 * key. bundled() is the strict entry point: it turns each failure it detects into an empty result,
 * while fromJson() throws. Both path getters consult overrides that live for the whole process and
 * that setPathsForTesting() replaces.
 */
#include "Tavrel/updates/TavrelUpdateConfiguration.h"

#include "Tavrel/library/RecordJson.h"
#include "Tavrel/updates/TavrelUpdateSecurity.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Returned by reference so that the setter and the getter work on the same static value; no lock
// guards it.
std::optional<QString> &configurationOverride()
{
    static std::optional<QString> path;
    return path;
}

std::optional<QString> &publicKeyOverride()
{
    static std::optional<QString> path;
    return path;
}

} // namespace

std::optional<TavrelUpdateConfiguration> TavrelUpdateConfiguration::bundled()
{
    QFile file(configurationPath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A resource of the publisher's: small, but read with a cap all the same.
    const QByteArray bytes = file.read(1'000'000);
    // Malformed JSON, including a file cut off by the cap, gives a null document and fails the
    // object check.
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return std::nullopt;
    try {
        TavrelUpdateConfiguration configuration = fromJson(document.object());
        // fromJson() accepts an empty host list and checks just that the address parses, so the
        // stricter rules are applied here.
        if (!TavrelUpdateSecurity::validURL(configuration.feedURL) || configuration.downloadHosts.isEmpty())
            return std::nullopt;
        return configuration;
    } catch (const DecodingError &) {
        return std::nullopt;
    }
}

TavrelUpdateConfiguration TavrelUpdateConfiguration::fromJson(const QJsonObject &object)
{
    TavrelUpdateConfiguration configuration;
    const QString feed = RecordJson::requireString(object, QStringLiteral("feedURL"));
    configuration.feedURL = QUrl(feed, QUrl::StrictMode);
    if (!configuration.feedURL.isValid())
        RecordJson::fail(QStringLiteral("feedURL"), "is not a URL");
    const QJsonArray hosts = RecordJson::requireArray(object, QStringLiteral("downloadHosts"));
    // The element path carries the index, so a decoding error can point to the entry that is not a
    // string.
    for (qsizetype index = 0; index < hosts.size(); ++index)
        configuration.downloadHosts.append(
            RecordJson::stringValue(hosts.at(index), RecordJson::elementPath(QStringLiteral("downloadHosts"), index)));
    return configuration;
}

QJsonObject TavrelUpdateConfiguration::toJson() const
{
    return QJsonObject{{QStringLiteral("feedURL"), feedURL.toString()},
                       {QStringLiteral("downloadHosts"), QJsonArray::fromStringList(downloadHosts)}};
}

QString TavrelUpdateConfiguration::configurationPath()
{
    return configurationOverride().value_or(QStringLiteral(":/updates/UpdatesConfiguration.json"));
}

QString TavrelUpdateConfiguration::publicKeyPath()
{
    return publicKeyOverride().value_or(QStringLiteral(":/updates/UpdatesPublicKey.txt"));
}

void TavrelUpdateConfiguration::setPathsForTesting(std::optional<QString> configuration,
                                                   std::optional<QString> publicKey)
{
    // Both overrides are replaced on each call: passing nullopt for one restores its built-in
    // resource path, even if an earlier call had set it.
    configurationOverride() = std::move(configuration);
    publicKeyOverride() = std::move(publicKey);
}
