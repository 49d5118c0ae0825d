/*
 * Checks a typed Home Assistant address, sends single HTTP requests to it with a bearer token, and
 * stores that token in the keychain. baseURL() brings the address to the form on which request()
 * builds its paths, and request() passes the token through sendableToken() before anything is
 * sent. Keychain calls run on a one-thread queue while the calling coroutine waits. Refused
 * addresses, unusable tokens and failed saves are thrown as BridgeError with a localized text.
 */
#include "Tavrel/home/HomeConnection.h"

#include "Tavrel/platform/ProviderHttp.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Keychain.h"

#include <QCoroFuture>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>

namespace HomeConnection {

namespace {

QString invalid()
{
    return L("Adresse Home Assistant invalide.");
}

// The host exactly as typed: the URL parser rewrites numeric hosts
// ("010.0.0.1" becomes 8.0.0.1), so the local rule must also see the text.
QString typedHost(const QString &address)
{
    QString rest = address;
    const qsizetype scheme = rest.indexOf(QStringLiteral("://"));
    if (scheme >= 0)
        rest = rest.mid(scheme + 3);
    const qsizetype end = rest.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
    QString authority = end >= 0 ? rest.left(end) : rest;
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        authority = authority.mid(at + 1);
    // Brackets come before the search for a port, because an IPv6 host has colons of its own:
    // "[::1]:8123" gives "::1".
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        return close > 0 ? authority.mid(1, close - 1) : authority.mid(1);
    }
    const qsizetype colon = authority.lastIndexOf(QLatin1Char(':'));
    return colon >= 0 ? authority.left(colon) : authority;
}

std::optional<QList<int>> ipv4Numbers(const QString &host)
{
    const QStringList labels = host.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (labels.size() != 4)
        return std::nullopt;
    QList<int> numbers;
    for (const QString &label : labels) {
        bool ok = false;
        const qlonglong value = label.toLongLong(&ok, 10);
        if (!ok || value < 0 || value > 255)
            return std::nullopt;
        numbers.append(int(value));
    }
    return numbers;
}

std::shared_ptr<Keychain> keychain()
{
    return Keychain::shared();
}

// One thread, so the keychain sees reads and writes in the order they were
// asked for (a disconnect's removal never overtakes an earlier save).
QThreadPool &keychainQueue()
{
    // Held through a pointer and never deleted, so no pool destructor waits for a keychain call at
    // exit.
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(1);
        return created;
    }();
    return *pool;
}

} // namespace

bool isLocalHost(const QString &text)
{
    const QString host = text.toLower();
    if (host == QLatin1String("localhost") || host == QLatin1String("::1") || host.endsWith(QLatin1String(".local")) ||
        host.endsWith(QLatin1String(".lan")))
        return true;
    const std::optional<QList<int>> numbers = ipv4Numbers(host);
    if (!numbers)
        return false;
    const int first = numbers->at(0), second = numbers->at(1);
    return first == 10 || first == 127 || (first == 192 && second == 168) ||
           (first == 172 && second >= 16 && second <= 31);
}

QUrl baseURL(const QString &address)
{
    const QString text = address.trimmed();
    // Strict mode makes a malformed address invalid instead of repairing it.
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        throw BridgeError(invalid());
    // An empty query or fragment ("…?" or "…#") counts as present.
    if (!url.userName().isEmpty() || !url.password().isEmpty() || url.hasQuery() || url.hasFragment())
        throw BridgeError(invalid());
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        throw BridgeError(invalid());
    // The typed host and the one the request will reach must both be local.
    if (scheme == QLatin1String("http") && !(isLocalHost(typedHost(text)) && isLocalHost(url.host())))
        throw BridgeError(L("Utilisez HTTPS pour un serveur distant."));
    QString path = url.path();
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    // The path ends up empty or with one leading slash and no trailing one: "//ha/" becomes "/ha",
    // and "/" becomes empty. request() relies on this when it adds its own slash.
    url.setPath(path.isEmpty() ? QString() : QLatin1Char('/') + path);
    // Checked again because a URL can become invalid through setPath().
    if (!url.isValid())
        throw BridgeError(invalid());
    return url;
}

// Line breaks at the ends are dropped, so "abc\r\n" gives "abc"; spaces there are kept. A blank
// token gives nothing.
std::optional<QString> sendableToken(const QString &token)
{
    QString text = token;
    auto lineBreak = [](QChar c) { return c == QLatin1Char('\n') || c == QLatin1Char('\r'); };
    while (!text.isEmpty() && lineBreak(text.front()))
        text.remove(0, 1);
    while (!text.isEmpty() && lineBreak(text.back()))
        text.chop(1);
    if (text.trimmed().isEmpty())
        return std::nullopt;
    // The token becomes part of a header line, which an inner line break would cut in two. Any
    // other control character, a tab included, is refused as well.
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return std::nullopt;
    }
    return text;
}

// The parameters are taken by value because the coroutine goes on using them after its caller's
// own variables may be gone.
QCoro::Task<QByteArray> request(QUrl base, QString token, QString path, std::optional<QByteArray> body,
                                Cancellation::Token cancellation)
{
    const std::optional<QString> sendable = sendableToken(token);
    if (!sendable)
        throw BridgeError(L("Saisissez le jeton dans Tavrel."));
    QUrl url = base;
    // `path` comes without a leading slash: base "/ha" and "api/states" give "/ha/api/states".
    url.setPath(base.path() + QLatin1Char('/') + path);
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + sendable->toUtf8());
    if (body)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    ProviderHttp::Options options;
    options.timeout = std::chrono::seconds(20);
    // The whole exchange, not only the silence between bytes: a server
    // dripping a byte now and then cannot hold a home action open.
    options.deadline = std::chrono::seconds(20);
    options.token = cancellation;
    options.serviceName = QStringLiteral("Home Assistant");
    options.maximumBytes = maximumReplyBytes;
    options.refusedText = L("Home Assistant a refusé la connexion. Vérifiez l’adresse et le jeton.");
    options.tooLargeText = L("La réponse Home Assistant est trop volumineuse.");
    // The presence of a body decides, not its length: an empty but present one is still sent as
    // POST.
    const QByteArray verb = body ? QByteArrayLiteral("POST") : QByteArrayLiteral("GET");
    const QByteArray payload = body.value_or(QByteArray());
    const ProviderReply reply = co_await ProviderHttp::send(request, verb, payload, options);
    co_return reply.body;
}

QCoro::Task<std::optional<QString>> token()
{
    // The keychain call may block, so it runs on the queue's thread and only this coroutine waits.
    QFuture<std::optional<QString>> lookup = QtConcurrent::run(&keychainQueue(), [] {
        return keychain()->readText(QString::fromLatin1(keyService), QString::fromLatin1(keyAccount));
    });
    const std::optional<QString> result = co_await lookup;
    co_return result;
}

QCoro::Task<void> save(QString token)
{
    const QByteArray secret = token.toUtf8();
    // The bytes are captured by copy, since the lambda runs on another thread.
    QFuture<Keychain::Status> writing = QtConcurrent::run(&keychainQueue(), [secret] {
        return keychain()->save(QString::fromLatin1(keyService), QString::fromLatin1(keyAccount), secret);
    });
    const Keychain::Status status = co_await writing;
    // Any status other than success reaches the awaiting caller as an exception, so a normal
    // return means the token was stored.
    if (status != Keychain::Status::success)
        throw BridgeError(L("Le trousseau de clés a refusé l’enregistrement de la clé."));
}

QCoro::Task<void> remove()
{
    QFuture<Keychain::Status> removing = QtConcurrent::run(&keychainQueue(), [] {
        return keychain()->remove(QString::fromLatin1(keyService), QString::fromLatin1(keyAccount));
    });
    co_await removing;
}

} // namespace HomeConnection
