#include "Tavrel/platform/LocalModelAvailability.h"

#include "Tavrel/platform/LlamaServerModel.h"
#include "Tavrel/platform/LlamaServerState.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <utility>

namespace {

// The health reply is a few bytes and the properties (with the chat
// template) some kilobytes; anything larger is not our server.
constexpr qint64 replyCap = 1024 * 1024;

// The longest wait between two checks of a server that stays unavailable.
constexpr std::chrono::milliseconds longestRecheck{60'000};

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

LocalModelAvailability::LocalModelAvailability(std::optional<QUrl> baseUrl, std::chrono::milliseconds timeout,
                                               QObject *parent, std::chrono::milliseconds loadingRecheck)
    : ModelAvailability(parent), m_baseUrl(std::move(baseUrl)), m_timeout(timeout),
      m_network(new QNetworkAccessManager(this)), m_recheck(new QTimer(this)), m_firstRecheck(loadingRecheck)
{
    // A server that loads its model, or one started after Tavrel, says so
    // to nobody: ask again while it is unavailable. The probe's requests run
    // on the network's own thread; this one only reads their short replies.
    m_recheck->setSingleShot(true);
    m_recheck->setInterval(loadingRecheck);
    connect(m_recheck, &QTimer::timeout, this, [this] {
        if (isRechecked(m_status))
            refresh();
    });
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
        Q_EMIT checkFinished();
        return;
    }
    if (m_reply)
        return;
    m_recheck->stop();
    m_askedAgain = false;
    ask(Step::health);
}

QString LocalModelAvailability::pathOf(Step step)
{
    switch (step) {
    case Step::health:
        return QStringLiteral("/health");
    case Step::props:
        return QStringLiteral("/props");
    case Step::models:
        break;
    }
    return QStringLiteral("/v1/models");
}

void LocalModelAvailability::ask(Step step)
{
    const QString path = pathOf(step);
    QUrl url = *m_baseUrl;
    QString base = url.path();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    url.setPath(base + path);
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
    connect(reply, &QNetworkReply::finished, this, [this, reply, step] { finish(reply, step); });
    // A server that trickles bytes never trips the transfer time-out: each
    // request of the probe as a whole gets the same time.
    QTimer::singleShot(m_timeout, reply, [reply] {
        if (reply->isRunning())
            reply->abort();
    });
}

void LocalModelAvailability::finish(QNetworkReply *reply, Step step)
{
    reply->deleteLater();
    if (m_reply == reply)
        m_reply.clear();
    const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok = code == 200 && reply->error() == QNetworkReply::NoError;
    // No answer by the deadline: on a loaded machine a server that is up
    // answers late now and then, and a send must not be refused for it. The
    // request is made once more before the check concludes; the status
    // stays what it was meanwhile.
    const bool late = code == 0 && (reply->error() == QNetworkReply::OperationCanceledError ||
                                    reply->error() == QNetworkReply::TimeoutError);
    if (late && !std::exchange(m_askedAgain, true))
        return ask(step);
    const std::shared_ptr<LlamaServerState> server = LlamaServerState::of(*m_baseUrl);
    switch (step) {
    case Step::health:
        if (ok)
            return ask(Step::props);
        if (code == 503)
            return conclude(Status::notReady);
        // Whatever the server knew may change by the time it is back.
        server->forget();
        if (reply->error() == QNetworkReply::ConnectionRefusedError)
            return conclude(Status::notEnabled);
        return conclude(Status::unavailable);
    case Step::props: {
        if (code == 401)
            return conclude(Status::needsKey);
        if (code == 503)
            return conclude(Status::notReady);
        // Only a router changes what requests must carry; a server without
        // properties may still answer.
        const QJsonObject props = QJsonDocument::fromJson(reply->readAll()).object();
        if (ok && props.value(QLatin1String("role")).toString() == QLatin1String("router"))
            return ask(Step::models);
        if (ok) {
            server->routedModel = QString();
            if (const qint64 size = LlamaServerModel::contextSizeOf(props); size > 0)
                server->contextSize = size;
        }
        return conclude(Status::available);
    }
    case Step::models: {
        const std::optional<QString> only =
            ok ? LlamaServerModel::onlyModel(QJsonDocument::fromJson(reply->readAll()).object()) : std::nullopt;
        if (!only)
            return conclude(code == 401 ? Status::needsKey : Status::severalModels);
        if (server->routedModel != only) {
            // Another model behind the same address: its context may differ.
            server->forget();
            server->routedModel = only;
        }
        return conclude(Status::available);
    }
    }
}

void LocalModelAvailability::conclude(Status status)
{
    setStatus(status);
    if (status == Status::notReady) {
        // Loading ends on its own, soon: asked at the first pace throughout.
        m_recheck->setInterval(m_firstRecheck);
        m_recheck->start();
    } else if (isRechecked(status)) {
        // A server that stays off is asked less and less often.
        if (m_unavailableStreak)
            m_recheck->setInterval(std::min(m_recheck->intervalAsDuration() * 2, std::max(m_firstRecheck, longestRecheck)));
        else
            m_recheck->setInterval(m_firstRecheck);
        m_recheck->start();
    } else {
        m_recheck->setInterval(m_firstRecheck);
    }
    m_unavailableStreak = m_recheck->isActive();
    Q_EMIT checkFinished();
}

bool LocalModelAvailability::isRechecked(Status status)
{
    switch (status) {
    case Status::notEnabled:
    case Status::notReady:
    case Status::unavailable:
    case Status::needsKey:
    case Status::severalModels:
        return true;
    case Status::checking:
    case Status::available:
    case Status::notEligible:
    case Status::notLocal:
        break;
    }
    return false;
}

void LocalModelAvailability::setStatus(Status status)
{
    if (m_status == status)
        return;
    m_status = status;
    Q_EMIT statusChanged();
}
