/*
 * Works out the address of a provider request. url() takes the base from baseUrl(), which reads
 * the environment on each call, keeps an override that passes acceptableBaseUrl() and otherwise
 * falls back to the built-in host with a warning.
 */
#include "Tavrel/engines/ProviderEndpoint.h"

#include <QHostAddress>
#include <QLoggingCategory>

namespace ProviderEndpoint {

namespace {
QByteArray variableName(AIEngine engine)
{
    return "TAVREL_" + engine.rawValue().toUpper().toLatin1() + "_BASE_URL";
}
} // namespace

QUrl defaultBaseUrl(AIEngine engine)
{
    switch (engine) {
    case AIEngine::claude:
        return QUrl(QStringLiteral("https://api.anthropic.com"));
    case AIEngine::gemini:
        return QUrl(QStringLiteral("https://generativelanguage.googleapis.com"));
    case AIEngine::deepseek:
        return QUrl(QStringLiteral("https://api.deepseek.com"));
    // Engines not listed above share this host, so a new engine gets it unless it has its own
    // case.
    default:
        return QUrl(QStringLiteral("https://api.openai.com"));
    }
}

bool acceptableBaseUrl(const QUrl &url)
{
    // url() replaces only the path, so user info, a query or a fragment in the base would be
    // carried into each request.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QUrl baseUrl(AIEngine engine)
{
    const QByteArray name = variableName(engine);
    const QByteArray value = qgetenv(name.constData());
    if (value.isEmpty())
        return defaultBaseUrl(engine);
    const QUrl override(QString::fromUtf8(value), QUrl::StrictMode);
    if (acceptableBaseUrl(override))
        return override;
    // A plain-http or malformed override would expose the key; the public host is
    // safe.
    qWarning("%s ignored: it must be an https address, or http on a loopback host", name.constData());
    return defaultBaseUrl(engine);
}

QUrl url(AIEngine engine, const QString &path)
{
    QUrl result = baseUrl(engine);
    QString prefix = result.path();
    // A base path of "/v1/" with "/models" gives "/v1/models" rather than "/v1//models".
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    result.setPath(prefix + path);
    return result;
}

} // namespace ProviderEndpoint
