/*
 * Drives TavrelUpdateNetwork::transfer over real sockets on this machine. A loopback HTTP server
 * holds the scripted replies, and a loopback TLS proxy in front of it answers for updates.test and
 * other.test with a certificate that configuration() trusts. Both are rebuilt for each test
 * together with a temporary XDG tree. Apart from cancellationMidBody, the tests call fetch, which
 * turns any expected ending into one string. The proxy's list of tunnels and the server's list of
 * requests then show how far a transfer got.
 */
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/updates/TavrelUpdateNetwork.h"
#include "tests/computer/ComputerTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/LoopbackTlsProxy.h"
#include "tests/support/TempXdg.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>

namespace {

// Both texts are compared letter for letter, so they depend on init() choosing French. This one is
// expected for a bad status, a rejected redirect or a declared length over the limit.
const QString unavailable = QStringLiteral("Le flux de mises à jour n’est pas disponible. Réessayez plus tard.");
// Expected when the address itself is not acceptable, or when the body passes the limit while it
// is being read.
const QString refused = QStringLiteral("La mise à jour n’a pas pu être authentifiée. Aucun fichier ne sera ouvert.");

bool openedByThisProcess(const QString &path)
{
    // Each entry of /proc/self/fd is a link to what the descriptor has open, so a file still held
    // shows up as a link to its path. QDir::System keeps links whose target is not a file on disk,
    // such as sockets, in the listing. The path passed in has to be absolute to match.
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &entry : fds.entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)) {
        if (QFile::symLinkTarget(fds.filePath(entry)) == path)
            return true;
    }
    return false;
}

} // namespace

class TavrelUpdateNetworkTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TempXdg> m_xdg;
    std::unique_ptr<LoopbackHttpServer> m_server;
    // Built on the server's port, so it is created after the server and released before it.
    std::unique_ptr<LoopbackTlsProxy> m_proxy;

    TavrelUpdateNetwork::Configuration configuration() const
    {
        return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), m_proxy->port()),
                {m_proxy->certificate()}};
    }

    // "bytes: N", or the failure's text, or "cancelled".
    QString fetch(const QString &address, qint64 limit, std::optional<QString> file = std::nullopt,
                  Cancellation::Token token = {},
                  std::optional<TavrelUpdateNetwork::Configuration> connection = std::nullopt)
    {
        try {
            // Callers that pass no connection get configuration(), which trusts the proxy's
            // certificate. An exception other than the two caught below leaves fetch and fails the
            // test.
            const QByteArray body = Async::waitFor(TavrelUpdateNetwork::transfer(
                QUrl(address), limit, std::move(file), token, connection ? *connection : configuration()));
            // The returned body is empty when a file is given, so a download to disk reads "bytes:
            // 0" whatever its size.
            return QStringLiteral("bytes: %1").arg(body.size());
        } catch (const BridgeError &error) {
            return error.message();
        } catch (const CancellationError &) {
            return QStringLiteral("cancelled");
        }
    }

private Q_SLOTS:
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        m_server = std::make_unique<LoopbackHttpServer>();
        m_proxy = std::make_unique<LoopbackTlsProxy>(
            m_server->port(), QStringList{QStringLiteral("updates.test"), QStringLiteral("other.test")});
        // Without a valid certificate no TLS connection could succeed, so the tests are skipped
        // instead of failing.
        if (!m_proxy->valid())
            QSKIP("openssl is needed to make the test certificate");
    }

    void cleanup()
    {
        m_proxy.reset();
        m_server.reset();
        m_xdg.reset();
    }

    void replies_data()
    {
        QTest::addColumn<LoopbackHttpServer::Reply>("reply");
        QTest::addColumn<QString>("expected");
        using Reply = LoopbackHttpServer::Reply;
        // The limit is inclusive: replies() passes 1000, so 1000 bytes go through and 1001 do not.
        QTest::newRow("the limit with a length") << Reply::bodyOfSize(1000) << "bytes: 1000";
        QTest::newRow("one over with a length") << Reply::bodyOfSize(1001) << unavailable;
        QTest::newRow("the limit chunked")
            << Reply::dripped({QByteArray(600, 'a'), QByteArray(400, 'b')}, 0) << "bytes: 1000";
        // 600 + 401 = 1001 bytes with no length declared in advance. The excess shows up while
        // reading, hence a different text from the row that declares 1001.
        QTest::newRow("one over chunked") << Reply::dripped({QByteArray(600, 'a'), QByteArray(401, 'b')}, 0) << refused;
        QTest::newRow("declared length over the limit") << Reply::bodyOfSize(5000) << unavailable;
        // A 204 counts as a success with an empty body, while 300 and 404 do not.
        QTest::newRow("204") << Reply::empty(204) << "bytes: 0";
        QTest::newRow("300") << Reply::text(300, "choose") << unavailable;
        QTest::newRow("404") << Reply::text(404, "missing") << unavailable;
        // other.test is one of the names the proxy was set up with, so this row fails on the
        // change of host and not for want of a certificate.
        QTest::newRow("another host") << Reply::redirect(302, QByteArray("https://other.test/feed.json"))
                                      << unavailable;
        QTest::newRow("to http") << Reply::redirect(302, QByteArray("http://updates.test/feed.json")) << unavailable;
        QTest::newRow("to port 8443") << Reply::redirect(302, QByteArray("https://updates.test:8443/feed.json"))
                                      << unavailable;
        QTest::newRow("to a query") << Reply::redirect(302, QByteArray("https://updates.test/feed.json?x=1"))
                                    << unavailable;
    }

    void replies()
    {
        QFETCH(LoopbackHttpServer::Reply, reply);
        QFETCH(QString, expected);
        m_server->respond("GET", QStringLiteral("/feed.json"), reply);
        m_server->respond("GET", QStringLiteral("/elsewhere.json"), LoopbackHttpServer::Reply::bodyOfSize(10));
        QCOMPARE(fetch(QStringLiteral("https://updates.test/feed.json"), 1000), expected);
        QCOMPARE(m_proxy->tunnels().first(), QByteArray("updates.test:443"));
        // A rejected redirect must not even be tried: a tunnel to other.test:443 or
        // updates.test:8443 would be listed here.
        for (const QByteArray &tunnel : m_proxy->tunnels())
            QCOMPARE(tunnel, QByteArray("updates.test:443"));
        QCOMPARE(m_server->requestsTo(QStringLiteral("/feed.json")).first().header("User-Agent"),
                 QByteArray("Tavrel-Updater/1"));
    }

    // The feed and the package reach us only over a certificate we trust: a
    // self-signed one that is not ours, or none trusted at all, ends the
    // transfer before a request is sent.
    void untrustedCertificatesAreRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("toFile");
        QTest::addColumn<bool>("anotherCertificate");
        QTest::newRow("the feed, nothing of ours trusted") << "/feed.json" << false << false;
        QTest::newRow("the feed, another self-signed certificate trusted") << "/feed.json" << false << true;
        QTest::newRow("the package, nothing of ours trusted") << "/Tavrel-1.2.0.deb" << true << false;
        QTest::newRow("the package, another self-signed certificate trusted") << "/Tavrel-1.2.0.deb" << true << true;
    }

    void untrustedCertificatesAreRefused()
    {
        QFETCH(QString, path);
        QFETCH(bool, toFile);
        QFETCH(bool, anotherCertificate);
        m_server->respond("GET", path, LoopbackHttpServer::Reply::bodyOfSize(100));
        // Same proxy as configuration(), but with an empty list of extra certificates.
        TavrelUpdateNetwork::Configuration connection{
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), m_proxy->port()), {}};
        std::unique_ptr<LoopbackTlsProxy> stranger;
        if (anotherCertificate) {
            // The second certificate is made for the same host name, so a mismatch of names cannot
            // be the cause of the refusal.
            stranger =
                std::make_unique<LoopbackTlsProxy>(m_server->port(), QStringList{QStringLiteral("updates.test")});
            QVERIFY(stranger->valid());
            connection.caCertificates = {stranger->certificate()};
        }
        const QString file = m_xdg->root() + QStringLiteral("/download.deb");
        const QString outcome = fetch(QStringLiteral("https://updates.test") + path, 1000,
                                      toFile ? std::optional<QString>(file) : std::nullopt, {}, connection);
        // The exact failure text is left open; what counts is that no body was accepted.
        QVERIFY2(!outcome.startsWith(QStringLiteral("bytes")), qPrintable(outcome));
        // A tunnel without a request places the failure in the TLS handshake, after the proxy was
        // reached and before the path was sent.
        QVERIFY(!m_proxy->tunnels().isEmpty());
        QVERIFY(m_server->requestsTo(path).isEmpty());
        // The target may have been created before the handshake failed, but it must hold no bytes.
        if (toFile)
            QVERIFY(!QFile::exists(file) || QFileInfo(file).size() == 0);
        // The same transfer with our certificate trusted goes through.
        QCOMPARE(fetch(QStringLiteral("https://updates.test") + path, 1000,
                       toFile ? std::optional<QString>(file) : std::nullopt),
                 QStringLiteral("bytes: %1").arg(toFile ? 0 : 100));
    }

    void sameHostRedirectIsFollowed()
    {
        // The host differs from the first address in letter case only, which still counts as the
        // same host. The new path is allowed as well.
        m_server->respond("GET", QStringLiteral("/feed.json"),
                          LoopbackHttpServer::Reply::redirect(301, QByteArray("https://UPDATES.test/v2/feed.json")));
        m_server->respond("GET", QStringLiteral("/v2/feed.json"), LoopbackHttpServer::Reply::bodyOfSize(10));
        QCOMPARE(fetch(QStringLiteral("https://updates.test/feed.json"), 1000), QStringLiteral("bytes: 10"));
        QCOMPARE(m_server->requestsTo(QStringLiteral("/v2/feed.json")).size(), 1);
    }

    void refusedBeforeConnecting_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("user name") << "https://me@updates.test/feed.json";
        QTest::newRow("http") << "http://updates.test/feed.json";
        QTest::newRow("port 8443") << "https://updates.test:8443/feed.json";
        QTest::newRow("query") << "https://updates.test/feed.json?a";
    }

    void refusedBeforeConnecting()
    {
        QFETCH(QString, address);
        // These faults in the first address give the refused text, while the same scheme, port or
        // query in a redirect gives the unavailable text in replies().
        QCOMPARE(fetch(address, 1000), refused);
        QVERIFY(m_proxy->tunnels().isEmpty());
    }

    void fileIsReplacedByAPrivateOne()
    {
        const QString path = m_xdg->root() + QStringLiteral("/Tavrel-1.2.0.deb");
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // The old file is longer than the new one (500,000 against 200,000 bytes) and readable by
        // others. Writing over it in place would leave a tail of 'o' bytes and the wider
        // permissions.
        old.write(QByteArray(500'000, 'o'));
        old.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup);
        old.close();
        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);

        m_server->respond("GET", QStringLiteral("/Tavrel-1.2.0.deb"),
                          LoopbackHttpServer::Reply::bodyOfSize(200'000, 'n'));
        // The limit equals the size of the package, so the inclusive bound is tested for files
        // too.
        QCOMPARE(fetch(QStringLiteral("https://updates.test/Tavrel-1.2.0.deb"), 200'000, path),
                 QStringLiteral("bytes: 0"));
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
        QCOMPARE(after.st_mode & 0777, 0600u);
        // A file system may hand the freed inode number to the new file, so an equal number is
        // accepted when the size is the new one.
        QVERIFY(after.st_ino != before.st_ino || after.st_size == 200'000);
        QVERIFY(!openedByThisProcess(path));
        QFile written(path);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), QByteArray(200'000, 'n'));
    }

    void cancellationMidBody()
    {
        const QString path = m_xdg->root() + QStringLiteral("/partial.deb");
        LoopbackHttpServer::Reply reply = LoopbackHttpServer::Reply::dripped({QByteArray(100'000, 'x')}, 0);
        // The server sends 100,000 bytes and then stalls, so the transfer cannot end by itself and
        // the cancellation always meets a body in progress.
        reply.stallAfterChunks = true;
        m_server->respond("GET", QStringLiteral("/big.deb"), reply);
        Cancellation cancellation;
        auto running = start(TavrelUpdateNetwork::transfer(QUrl(QStringLiteral("https://updates.test/big.deb")),
                                                           1'000'000, path, cancellation.token(), configuration()));
        // Waits for 65,536 bytes on disk, which is less than the 100,000 sent, so the test does
        // not need the last part to be written. It also shows that the body goes to the file as it
        // arrives.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() >= 65'536, 30000);
        QVERIFY(!running->done);
        cancellation.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(running->done, 30000);
        try {
            // Rethrowing the stored exception lets the catch clauses test its type; the empty one
            // is the expected outcome.
            std::rethrow_exception(running->error);
        } catch (const CancellationError &) {
        } catch (...) {
            QFAIL("not a cancellation");
        }
        QVERIFY(!openedByThisProcess(path));
        // The proxy may notice the closed connection a little later than the transfer ends, so the
        // count is polled.
        QTRY_COMPARE_WITH_TIMEOUT(m_proxy->closedTunnels(), 1, 30000);
    }
};

QTEST_GUILESS_MAIN(TavrelUpdateNetworkTest)
#include "TavrelUpdateNetworkTest.moc"
