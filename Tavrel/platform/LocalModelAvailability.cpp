#include "Tavrel/platform/LocalModelAvailability.h"

#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {

// The health reply is a few bytes; anything larger is not our server.
constexpr qint64 replyCap = 64 * 1024;

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

LocalModelAvailability::LocalModelAvailability(std::optional<QUrl> baseUrl, std::chrono::milliseconds timeout,
                                               QObject *parent)
    : ModelAvailability(parent), m_baseUrl(std::move(baseUrl)), m_timeout(timeout),
      m_network(new QNetworkAccessManager(this))
{
    const bool elsewhere = m_baseUrl && isOffThisComputer(*m_baseUrl);
    if (m_baseUrl && !isAcceptable(*m_baseUrl))
        m_baseUrl.reset();
    if (!m_baseUrl)
        m_status = elsewhere ? Status::notLocal : Status::notEligible;
}

LocalModelAvailability::~LocalModelAvailability()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

bool LocalModelAvailability::isAcceptable(const QUrl &url)
{
    // The local engine is the one that keeps messages on this computer
    // ("Rester sur cet ordinateur" routes everything to it): its server must
    // be on a loopback address, whatever the scheme.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return (scheme == QLatin1String("https") || scheme == QLatin1String("http")) && isLoopbackHost(url.host());
}

bool LocalModelAvailability::isOffThisComputer(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("https") || scheme == QLatin1String("http")) && !isLoopbackHost(url.host());
}

std::optional<QUrl> LocalModelAvailability::configuredBaseUrl()
{
    if (!qEnvironmentVariableIsSet("TAVREL_LOCAL_MODEL_BASE_URL"))
        return QUrl(QStringLiteral("http://127.0.0.1:8080"));
    const QString text = qEnvironmentVariable("TAVREL_LOCAL_MODEL_BASE_URL").trimmed();
    if (text.isEmpty())
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    // An address off this computer is kept, so that its refusal can be said.
    if (!isAcceptable(url) && !isOffThisComputer(url))
        return std::nullopt;
    return url;
}

void LocalModelAvailability::refresh()
{
    if (!m_baseUrl) {
        // A refused address stays refused as such.
        setStatus(m_status == Status::notLocal ? Status::notLocal : Status::notEligible);
        return;
    }
    if (m_reply)
        return;
    QUrl url = *m_baseUrl;
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/health"));
    url.setQuery(QString());
    url.setFragment(QString());
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(int(m_timeout.count()));
    QNetworkReply *reply = m_network->get(request);
    m_reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, [reply] {
        if (reply->bytesAvailable() + reply->pos() > replyCap)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finish(reply); });
    // A server that trickles bytes never trips the transfer time-out: the
    // probe as a whole gets the same time.
    QTimer::singleShot(m_timeout, reply, [reply] {
        if (reply->isRunning())
            reply->abort();
    });
}

void LocalModelAvailability::finish(QNetworkReply *reply)
{
    reply->deleteLater();
    if (m_reply == reply)
        m_reply.clear();
    const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (code == 200 && reply->error() == QNetworkReply::NoError)
        setStatus(Status::available);
    else if (code == 503)
        setStatus(Status::notReady);
    else
        setStatus(Status::unavailable);
}

void LocalModelAvailability::setStatus(Status status)
{
    if (m_status == status)
        return;
    m_status = status;
    Q_EMIT statusChanged();
}
