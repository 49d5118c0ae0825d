#include "Tavrel/home/HomeConnection.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempXdg.h"

#include <QTest>

namespace {

const QString invalid = QStringLiteral("Adresse Home Assistant invalide.");
const QString useHttps = QStringLiteral("Utilisez HTTPS pour un serveur distant.");
const QString refused = QStringLiteral("Home Assistant a refusé la connexion. Vérifiez l’adresse et le jeton.");
const QString tooLarge = QStringLiteral("La réponse Home Assistant est trop volumineuse.");

// The text of the BridgeError the call throws, or the result's text.
template <typename Call> QString outcome(Call call)
{
    try {
        return call();
    } catch (const BridgeError &error) {
        return QStringLiteral("error: ") + error.message();
    }
}

QString requestOutcome(const QUrl &base, const std::optional<QByteArray> &body = std::nullopt)
{
    return outcome([&] {
        const QByteArray reply =
            Async::waitFor(HomeConnection::request(base, QStringLiteral("jeton"), QStringLiteral("api/states"), body));
        return QStringLiteral("bytes: %1").arg(reply.size());
    });
}

} // namespace

class HomeConnectionTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TempXdg> m_xdg;

private Q_SLOTS:
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    }
    void cleanup() { m_xdg.reset(); }

    void baseURL_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("expected"); // the base URL, or "error: " and the text

        auto ok = [](const char *address, const char *base) {
            QTest::newRow(address) << QString::fromUtf8(address) << QString::fromUtf8(base);
        };
        auto fails = [](const char *address, const QString &text) {
            QTest::newRow(address) << QString::fromUtf8(address) << QStringLiteral("error: ") + text;
        };
        ok("http://localhost:8123", "http://localhost:8123");
        ok("http://[::1]:8123", "http://[::1]:8123");
        ok("http://maison.local", "http://maison.local");
        ok("http://Maison.LAN", "http://maison.lan");
        ok("http://10.0.0.5", "http://10.0.0.5");
        ok("http://127.0.0.1:8123", "http://127.0.0.1:8123");
        ok("http://192.168.1.20", "http://192.168.1.20");
        ok("http://172.16.0.1", "http://172.16.0.1");
        ok("http://172.31.255.255", "http://172.31.255.255");
        ok("HTTP://LOCALHOST:8123", "http://localhost:8123");
        ok("  https://ha.example.com \n", "https://ha.example.com");
        ok("https://ha.example.com:8443/ha/", "https://ha.example.com:8443/ha");
        ok("https://ha.example.com//", "https://ha.example.com");
        ok("https://ha.example.com", "https://ha.example.com");
        fails("http://172.15.0.1", useHttps);
        fails("http://172.32.0.1", useHttps);
        fails("http://192.169.1.1", useHttps);
        fails("http://8.8.8.8", useHttps);
        fails("http://10.0.0.256", useHttps);
        fails("http://ha.example.com", useHttps);
        fails("http://10.0.0.1.example.com", useHttps);
        fails("http://10.0.1", useHttps);
        // The URL parser reads these as 8.0.0.1 and 172.14.0.1.
        fails("http://010.0.0.1", useHttps);
        fails("http://172.016.0.1", useHttps);
        fails("https://ha.example.com/?", invalid);
        fails("https://ha.example.com/#", invalid);
        fails("https://ha.example.com/?a=1", invalid);
        fails("https://moi@ha.example.com", invalid);
        fails("https://moi:secret@ha.example.com", invalid);
        fails("ftp://ha.example.com", invalid);
        fails("homeassistant.local:8123", invalid);
        fails("", invalid);
        fails("https://", invalid);
    }

    void baseURL()
    {
        QFETCH(QString, address);
        QFETCH(QString, expected);
        QCOMPARE(outcome([&] { return HomeConnection::baseURL(address).toString(); }), expected);
    }

    void sendableToken_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("sent"); // "-" when refused
        QTest::newRow("plain") << QStringLiteral("abc") << QStringLiteral("abc");
        QTest::newRow("spaces kept") << QStringLiteral(" abc ") << QStringLiteral(" abc ");
        QTest::newRow("line breaks at the ends") << QStringLiteral("\r\nabc\n") << QStringLiteral("abc");
        QTest::newRow("inner line break") << QStringLiteral("abc\r\nX-Evil: 1") << QStringLiteral("-");
        QTest::newRow("tab") << QStringLiteral("a\tb") << QStringLiteral("-");
        QTest::newRow("nul") << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << QStringLiteral("-");
        QTest::newRow("blank") << QStringLiteral(" \n") << QStringLiteral("-");
    }

    void sendableToken()
    {
        QFETCH(QString, token);
        QFETCH(QString, sent);
        QCOMPARE(HomeConnection::sendableToken(token).value_or(QStringLiteral("-")), sent);
    }

    void postSendsExactRequest()
    {
        LoopbackHttpServer server;
        server.respond("POST", QStringLiteral("/ha/api/services/light/turn_on"),
                       LoopbackHttpServer::Reply::json(200, QByteArray("[]")));
        const QUrl base = HomeConnection::baseURL(server.baseUrl().toString() + QStringLiteral("/ha/"));
        const QByteArray reply = Async::waitFor(HomeConnection::request(base, QStringLiteral("jeton  secret"),
                                                                        QStringLiteral("api/services/light/turn_on"),
                                                                        QByteArray(R"({"entity_id":"light.salon"})")));
        QCOMPARE(reply, QByteArray("[]"));
        QCOMPARE(server.requestCount(), 1);
        const auto request = server.lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QStringLiteral("/ha/api/services/light/turn_on"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer jeton  secret"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.body, QByteArray(R"({"entity_id":"light.salon"})"));
    }

    void getSendsNoContentType()
    {
        LoopbackHttpServer server;
        server.respond("GET", QStringLiteral("/api/states"), LoopbackHttpServer::Reply::json(200, QByteArray("[]")));
        QCOMPARE(requestOutcome(HomeConnection::baseURL(server.baseUrl().toString())), QStringLiteral("bytes: 2"));
        const auto request = server.lastRequest();
        QCOMPARE(request.method, QByteArray("GET"));
        QVERIFY(!request.hasHeader("Content-Type"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer jeton"));
    }

    void replies_data()
    {
        QTest::addColumn<LoopbackHttpServer::Reply>("reply");
        QTest::addColumn<QString>("expected");
        using Reply = LoopbackHttpServer::Reply;
        QTest::newRow("401") << Reply::text(401, "no") << QStringLiteral("error: ") + refused;
        QTest::newRow("500") << Reply::text(500, "boom") << QStringLiteral("error: ") + refused;
        QTest::newRow("500 with an oversized body")
            << Reply::bodyOfSize(3'000'000, 'x', 500) << QStringLiteral("error: ") + refused;
        QTest::newRow("204 empty") << Reply::empty(204) << QStringLiteral("bytes: 0");
        QTest::newRow("exactly the cap") << Reply::bodyOfSize(2'000'000) << QStringLiteral("bytes: 2000000");
        QTest::newRow("one byte over") << Reply::bodyOfSize(2'000'001) << QStringLiteral("error: ") + tooLarge;
        Reply chunked = Reply::dripped({QByteArray(1'000'000, 'a'), QByteArray(1'000'001, 'b')}, 0);
        QTest::newRow("chunked one byte over") << chunked << QStringLiteral("error: ") + tooLarge;
        // No length and no end: only a cap counted while reading stops it.
        Reply endless;
        endless.generatedSize = qint64(1) << 40;
        endless.headers = {{"Transfer-Encoding", "identity"}, {"Connection", "close"}};
        QTest::newRow("endless body") << endless << QStringLiteral("error: ") + tooLarge;
    }

    void replies()
    {
        QFETCH(LoopbackHttpServer::Reply, reply);
        QFETCH(QString, expected);
        LoopbackHttpServer server;
        server.respond("GET", QStringLiteral("/api/states"), reply);
        QCOMPARE(requestOutcome(HomeConnection::baseURL(server.baseUrl().toString())), expected);
    }

    void redirectNeverFollowed()
    {
        LoopbackHttpServer elsewhere;
        LoopbackHttpServer server;
        server.respond("GET", QStringLiteral("/api/states"),
                       LoopbackHttpServer::Reply::redirect(301, elsewhere.url(QStringLiteral("/api/states"))));
        QCOMPARE(requestOutcome(HomeConnection::baseURL(server.baseUrl().toString())),
                 QStringLiteral("error: ") + refused);
        QCOMPARE(elsewhere.requestCount(), 0);
        QCOMPARE(elsewhere.connectionCount(), 0);
    }

    void controlCharacterTokenNeverSent()
    {
        LoopbackHttpServer server;
        const QString result = outcome([&] {
            Async::waitFor(HomeConnection::request(HomeConnection::baseURL(server.baseUrl().toString()),
                                                   QStringLiteral("a\r\nX-Injected: 1"), QStringLiteral("api/states"),
                                                   std::nullopt));
            return QStringLiteral("sent");
        });
        QCOMPARE(result, QStringLiteral("error: Saisissez le jeton dans Tavrel."));
        QCOMPARE(server.connectionCount(), 0);
    }

    void silentServerTimesOut()
    {
        LoopbackHttpServer server;
        server.respond("GET", QStringLiteral("/api/states"), LoopbackHttpServer::Reply::stalled());
        QCOMPARE(requestOutcome(HomeConnection::baseURL(server.baseUrl().toString())),
                 QStringLiteral("error: Home Assistant n’a pas répondu à temps."));
    }

    // A few bytes every 5 s keep the transfer alive; the whole request
    // still ends 20 s after it started.
    void drippingServerTimesOut()
    {
        LoopbackHttpServer server;
        const QList<QByteArray> drops(8, QByteArrayLiteral("[  ]"));
        server.respond("GET", QStringLiteral("/api/states"), LoopbackHttpServer::Reply::dripped(drops, 5000));
        QCOMPARE(requestOutcome(HomeConnection::baseURL(server.baseUrl().toString())),
                 QStringLiteral("error: Home Assistant n’a pas répondu à temps."));
    }

    void cancellationAbortsTheRequest()
    {
        LoopbackHttpServer server;
        server.respond("GET", QStringLiteral("/api/states"), LoopbackHttpServer::Reply::stalled());
        Cancellation cancellation;
        QObject::connect(&server, &LoopbackHttpServer::requestReceived, &server, [&] { cancellation.cancel(); });
        QVERIFY_THROWS_EXCEPTION(CancellationError,
                                 Async::waitFor(HomeConnection::request(
                                     HomeConnection::baseURL(server.baseUrl().toString()), QStringLiteral("jeton"),
                                     QStringLiteral("api/states"), std::nullopt, cancellation.token())));
    }
};

QTEST_GUILESS_MAIN(HomeConnectionTest)
#include "HomeConnectionTest.moc"
