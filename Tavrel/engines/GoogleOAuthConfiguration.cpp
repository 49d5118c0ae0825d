/*
 * Loads the OAuth client description that Google sign-in depends on. bundled() reads a
 * size-limited file, parses it, lets fromJson() check the structure and valid() check the client
 * id, and turns a failure at any of these steps into an empty result. Callers of fromJson() itself
 * get the exception instead and must call valid() themselves.
 */
#include "Tavrel/engines/GoogleOAuthConfiguration.h"

#include "Tavrel/library/RecordJson.h"

#include <QFile>
#include <QJsonDocument>

namespace {
// Client files are a few hundred bytes; anything far larger is not one.
constexpr qint64 maximumFileBytes = 65'536;
} // namespace

GoogleOAuthConfiguration GoogleOAuthConfiguration::fromJson(const QJsonObject &object)
{
    const QJsonObject installed = RecordJson::requireObject(RecordJson::required(object, QStringLiteral("installed")),
                                                            QStringLiteral("installed"));
    GoogleOAuthConfiguration configuration;
    configuration.installed.client_id = RecordJson::requireString(installed, QStringLiteral("client_id"));
    configuration.installed.client_secret = RecordJson::optionalString(installed, QStringLiteral("client_secret"));
    return configuration;
}

std::optional<GoogleOAuthConfiguration> GoogleOAuthConfiguration::bundled(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Asking for one byte past the cap reveals an oversized file without loading it whole: 65,536
    // bytes are accepted, while 65,537 mean the file is too long.
    const QByteArray bytes = file.read(maximumFileBytes + 1);
    if (bytes.size() > maximumFileBytes || file.error() != QFileDevice::NoError)
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    try {
        GoogleOAuthConfiguration configuration = fromJson(document.object());
        if (!configuration.valid())
            return std::nullopt;
        return configuration;
    } catch (const DecodingError &) {
        return std::nullopt;
    }
}

bool GoogleOAuthConfiguration::valid() const
{
    const QString &identifier = installed.client_id;
    // The comparison is case-sensitive, and a trailing space or newline already fails here; the
    // loop below catches whitespace at the start or in the middle.
    if (!identifier.endsWith(QLatin1String(clientIdSuffix)))
        return false;
    // QChar::isSpace covers exactly the Unicode White_Space set.
    for (const QChar character : identifier) {
        if (character.isSpace())
            return false;
    }
    return true;
}
