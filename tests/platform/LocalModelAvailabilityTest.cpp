/*
 * Checks how the status of a local model server is found, announced and kept up to date. A refresh
 * asks the server's health address and then its properties, and the answers become one status.
 * Tests run small loopback servers that reply, stall, drip bytes, ask for a key or start late, and
 * wait on signals while the event loop carries the probes. Rechecks that come without a refresh
 * are covered too, with their growing interval, as are the rules for which configured address is
 * accepted.
 */
#include "Tavrel/platform/LlamaServerState.h"
#include "Tavrel/platform/LocalModelAvailability.h"
#include "tests/support/LocalModelServer.h"
#include "tests/support/LoopbackHttpServer.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using AvailabilityStatus = ModelAvailability::Status;
// Lets the status travel through QVariant, as the test data columns and QFETCH need. It has to
// stand at file scope, ahead of its first use there.
Q_DECLARE_METATYPE(ModelAvailability::Status)

class LocalModelAvailabilityTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void healthReplies_data();
    void healthReplies();
    void unreachableServerIsOther();
    void serverSettings_data();
    void serverSettings();
    void loadingIsCheckedAgainUntilReady();
    void oneProbeAtATime();
    void serverStartedLaterIsFound();
    void unavailableIsCheckedLessAndLessOften_data();
    void unavailableIsCheckedLessAndLessOften();
    void baseAddress_data();
    void baseAddress();
};

void LocalModelAvailabilityTest::healthReplies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<ModelAvailability::Status>("expected");
    QTest::newRow("ready") << 200 << AvailabilityStatus::available;
    // A 503 means the server is there and still loading, so it is kept apart from the other
    // failures, which count as unavailable.
    QTest::newRow("loading the model") << 503 << AvailabilityStatus::notReady;
    QTest::newRow("not a model server") << 404 << AvailabilityStatus::unavailable;
    QTest::newRow("server error") << 500 << AvailabilityStatus::unavailable;
}

void LocalModelAvailabilityTest::healthReplies()
{
    QFETCH(int, status);
    QFETCH(ModelAvailability::Status, expected);
    LoopbackHttpServer server;
    server.respond(
        "GET", QStringLiteral("/base/health"),
        LoopbackHttpServer::Reply::json(status, QJsonObject{{QStringLiteral("status"), QStringLiteral("x")}}));
    QUrl base = server.baseUrl();
    // The base has both a path and a trailing slash. The health address must become /base/health,
    // neither dropping "/base" nor doubling the slash.
    base.setPath(QStringLiteral("/base/"));
    LocalModelAvailability availability(base);
    // Until a first refresh has been answered, the status is checking.
    QCOMPARE(availability.status(), AvailabilityStatus::checking);
    // The spy is connected before the refresh, so the change cannot be missed.
    QSignalSpy changed(&availability, &ModelAvailability::statusChanged);

    availability.refresh();

    QVERIFY(changed.wait(5000));
    QCOMPARE(availability.status(), expected);
    QCOMPARE(server.request(0).method, QByteArray("GET"));
    QCOMPARE(server.request(0).path, QStringLiteral("/base/health"));
}

void LocalModelAvailabilityTest::unreachableServerIsOther()
{
    // A port that was just free: nothing listens there any more.
    QTcpServer probe;
    // Without a port number the system picks a free one. Closing the listener then leaves an
    // address on this computer where a connection is refused.
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    LocalModelAvailability availability(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    QSignalSpy changed(&availability, &ModelAvailability::statusChanged);
    availability.refresh();
    QVERIFY(changed.wait(5000));
    // Nothing listening is a server switched off: the user can start it.
    QCOMPARE(availability.status(), AvailabilityStatus::notEnabled);

    // A server that never answers is cut by the time-out.
    LoopbackHttpServer silent;
    silent.respond("GET", QStringLiteral("/health"), LoopbackHttpServer::Reply::stalled());
    // The limit of 200 ms is far below the 5 seconds the spy waits, so the change seen is the
    // time-out's work.
    LocalModelAvailability slow(silent.baseUrl(), std::chrono::milliseconds(200));
    QSignalSpy slowChanged(&slow, &ModelAvailability::statusChanged);
    slow.refresh();
    QVERIFY(slowChanged.wait(5000));
    QCOMPARE(slow.status(), AvailabilityStatus::unavailable);

    // Nor does one that keeps the probe alive a byte at a time.
    LoopbackHttpServer trickling;
    QList<QByteArray> drops;
    // 2000 drops at 50 ms apart last about 100 seconds, well beyond the wait below. A time-out
    // restarted by each byte would not fire in that time, so the 300 ms must bound the whole
    // probe.
    for (int i = 0; i < 2000; ++i)
        drops << QByteArray(" ");
    LoopbackHttpServer::Reply endless = LoopbackHttpServer::Reply::dripped(drops, 50);
    // Even a reply that opens with 200 does not count as ready until it has been received in full.
    endless.status = 200;
    trickling.respond("GET", QStringLiteral("/health"), endless);
    LocalModelAvailability kept(trickling.baseUrl(), std::chrono::milliseconds(300));
    QSignalSpy keptChanged(&kept, &ModelAvailability::statusChanged);
    kept.refresh();
    QVERIFY(keptChanged.wait(10'000));
    QCOMPARE(kept.status(), AvailabilityStatus::unavailable);
    // Giving up must also close the connection; otherwise the server would go on dripping into it.
    QTRY_COMPARE(trickling.openConnectionCount(), 0);
}

void LocalModelAvailabilityTest::serverSettings_data()
{
    QTest::addColumn<QByteArray>("apiKey");
    QTest::addColumn<QStringList>("routerModels");
    QTest::addColumn<ModelAvailability::Status>("expected");
    // Filled only for a router with exactly one model, the one case where a request has to name a
    // model and the choice is clear.
    QTest::addColumn<QString>("routedModel"); // what requests will name
    QTest::newRow("one model") << QByteArray() << QStringList() << AvailabilityStatus::available << QString();
    QTest::newRow("asks for a key") << QByteArray("secret") << QStringList() << AvailabilityStatus::needsKey
                                    << QString();
    QTest::newRow("router with one model") << QByteArray() << QStringList{QStringLiteral("seul.gguf")}
                                           << AvailabilityStatus::available << QStringLiteral("seul.gguf");
    // With two models there is nothing to choose by, so the status asks for a decision and no
    // model is named.
    QTest::newRow("router with several models")
        << QByteArray() << QStringList{QStringLiteral("a.gguf"), QStringLiteral("b.gguf")}
        << AvailabilityStatus::severalModels << QString();
    // A missing key comes first: although this router has a single model, its status is needsKey.
    QTest::newRow("keyed router") << QByteArray("secret") << QStringList{QStringLiteral("seul.gguf")}
                                  << AvailabilityStatus::needsKey << QString();
}

void LocalModelAvailabilityTest::serverSettings()
{
    QFETCH(QByteArray, apiKey);
    QFETCH(QStringList, routerModels);
    QFETCH(ModelAvailability::Status, expected);
    QFETCH(QString, routedModel);
    LocalModelServer server;
    server.apiKey = apiKey;
    server.routerModels = routerModels;
    LocalModelAvailability availability(server.server.baseUrl());
    // This waits for checkFinished and not for a status change, since the check goes on to the
    // properties after the health reply.
    QSignalSpy finished(&availability, &ModelAvailability::checkFinished);

    availability.refresh();

    QVERIFY(finished.wait(5000));
    QCOMPARE(availability.status(), expected);
    QVERIFY(!availability.probing());
    // The health check alone needs no key: the properties tell.
    QCOMPARE(server.server.requestsTo(QStringLiteral("/props")).size(), 1);
    // The state is fetched by address, not from the availability object, so what the probe learned
    // is there for other code that talks to the same server. For a plain server the model's name
    // is empty.
    if (expected == AvailabilityStatus::available)
        QCOMPARE(LlamaServerState::of(server.server.baseUrl())->routedModel, std::optional<QString>(routedModel));
}

void LocalModelAvailabilityTest::loadingIsCheckedAgainUntilReady()
{
    LocalModelServer server;
    server.loading = true;
    // The last argument is the first recheck interval. At 20 ms the repeated checks fit into the
    // test's waits.
    LocalModelAvailability availability(server.server.baseUrl(), std::chrono::milliseconds(3000), nullptr,
                                        std::chrono::milliseconds(20));
    QSignalSpy changed(&availability, &ModelAvailability::statusChanged);
    availability.refresh();
    QVERIFY(changed.wait(5000));
    QCOMPARE(availability.status(), AvailabilityStatus::notReady);

    // Nobody refreshes: the check comes back by itself once loaded.
    QVERIFY(server.server.waitForRequests(server.server.requestCount() + 2));
    server.loading = false;
    QVERIFY(changed.wait(5000));
    QCOMPARE(availability.status(), AvailabilityStatus::available);
    const int settled = server.server.requestsTo(QStringLiteral("/health")).size();
    // Ready, it stops asking: the next check is the user's.
    availability.refresh();
    // The spy can be made after the refresh because the reply is handled by the event loop, which
    // does not turn before wait().
    QSignalSpy finished(&availability, &ModelAvailability::checkFinished);
    QVERIFY(finished.wait(5000));
    // Exactly one more health request than before: the user's. A recheck timer still running would
    // be able to push the count higher.
    QCOMPARE(server.server.requestsTo(QStringLiteral("/health")).size(), settled + 1);
}

void LocalModelAvailabilityTest::oneProbeAtATime()
{
    LoopbackHttpServer server;
    server.respond("GET", QStringLiteral("/health"),
                   LoopbackHttpServer::Reply::json(200, QJsonObject{}).withDelay(100));
    LocalModelAvailability availability(server.baseUrl());
    QSignalSpy changed(&availability, &ModelAvailability::statusChanged);
    availability.refresh();
    availability.refresh();
    availability.refresh();
    QVERIFY(changed.wait(5000));
    QCOMPARE(server.requestsTo(QStringLiteral("/health")).size(), 1);
    QCOMPARE(availability.status(), AvailabilityStatus::available);

    // Cached: a second probe that agrees announces nothing new.
    availability.refresh();
    // The probe counts as running as soon as refresh() returns, before the event loop has turned.
    QVERIFY(availability.probing());
    QTRY_VERIFY(!availability.probing());
    QCOMPARE(server.requestsTo(QStringLiteral("/health")).size(), 2);
    // The count is still 1 after two completed probes, because the second one found the same
    // status.
    QCOMPARE(changed.count(), 1);

    // The server goes into loading again: the change is announced.
    server.respond("GET", QStringLiteral("/health"), LoopbackHttpServer::Reply::json(503, QJsonObject{}));
    availability.refresh();
    // Polls the status instead of waiting on the spy, which already holds the earlier change.
    QTRY_COMPARE(availability.status(), AvailabilityStatus::notReady);
}

void LocalModelAvailabilityTest::serverStartedLaterIsFound()
{
    // Tavrel starts first: nothing listens yet on the server's port.
    QTcpServer later;
    // Borrows a free port and gives it back, so that the same number can be listened on again
    // later in the test.
    QVERIFY(later.listen(QHostAddress::LocalHost));
    const quint16 port = later.serverPort();
    later.close();
    LocalModelAvailability availability(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)),
                                        std::chrono::milliseconds(3000), nullptr, std::chrono::milliseconds(20));
    QSignalSpy changed(&availability, &ModelAvailability::statusChanged);
    availability.refresh();
    QVERIFY(changed.wait(5000));
    QCOMPARE(availability.status(), AvailabilityStatus::notEnabled);

    // The server comes up; nobody clicks.
    int answered = 0;
    QObject::connect(&later, &QTcpServer::newConnection, &later, [&later, &answered] {
        // One newConnection signal may stand for several waiting sockets, so they are taken until
        // none is left.
        while (QTcpSocket *socket = later.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &answered] {
                if (!socket->readAll().contains("\r\n\r\n"))
                    return;
                // Each connection carries one request, as the reply closes it, so this counts
                // requests.
                ++answered;
                // The length of 2 matches the body "{}". A wrong length would leave the client
                // waiting or cut the body.
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                              "Connection: close\r\n\r\n{}");
                socket->disconnectFromHost();
            });
        }
    });
    QVERIFY(later.listen(QHostAddress::LocalHost, port));
    // The wait is generous because the interval between checks grows while the port is still
    // closed.
    QTRY_COMPARE_WITH_TIMEOUT(availability.status(), AvailabilityStatus::available, 15000);
    QVERIFY(answered >= 2); // health, then properties

    // Available, it stops asking.
    const int settled = answered;
    QSignalSpy finished(&availability, &ModelAvailability::checkFinished);
    availability.refresh();
    QVERIFY(finished.wait(5000));
    // One refresh costs two requests, health and properties. A recheck running in the background
    // would add more.
    QCOMPARE(answered, settled + 2);
    QVERIFY(!availability.probing());
}

void LocalModelAvailabilityTest::unavailableIsCheckedLessAndLessOften_data()
{
    QTest::addColumn<QByteArray>("apiKey");
    QTest::addColumn<bool>("serverUp");
    QTest::addColumn<ModelAvailability::Status>("expected");
    // These two states need the user to act, starting the server or giving a key, and yet they are
    // still checked again without a refresh.
    QTest::newRow("switched off") << QByteArray() << false << AvailabilityStatus::notEnabled;
    QTest::newRow("asks for a key") << QByteArray("secret") << true << AvailabilityStatus::needsKey;
}

void LocalModelAvailabilityTest::unavailableIsCheckedLessAndLessOften()
{
    QFETCH(QByteArray, apiKey);
    QFETCH(bool, serverUp);
    QFETCH(ModelAvailability::Status, expected);
    LocalModelServer server;
    server.apiKey = apiKey;
    // The port is closed but the address is still known, so connections are refused and the status
    // becomes notEnabled.
    if (!serverUp)
        server.server.stopListening();
    const std::chrono::milliseconds first(20);
    LocalModelAvailability availability(server.server.baseUrl(), std::chrono::milliseconds(3000), nullptr, first);
    QSignalSpy finished(&availability, &ModelAvailability::checkFinished);
    availability.refresh();
    QVERIFY(finished.wait(5000));
    QCOMPARE(availability.status(), expected);
    // Each check that finds it still unavailable waits twice as long for
    // the next one.
    for (int check = 1; check <= 4; ++check) {
        // The interval is read just after a check has ended, so it is the wait before the next
        // one. Starting from 20 ms the loop sees 20, 40, 80 and 160.
        QCOMPARE(availability.recheckInterval(), first * (1 << (check - 1)));
        QVERIFY(finished.wait(5000));
        QCOMPARE(availability.status(), expected);
    }
    // The fourth recheck doubled 160 once more, which gives 320 ms, or 16 times the first
    // interval.
    QCOMPARE(availability.recheckInterval(), first * 16);
}

void LocalModelAvailabilityTest::baseAddress_data()
{
    QTest::addColumn<QByteArray>("variable"); // "<unset>" leaves it out
    QTest::addColumn<QString>("expected");    // empty: not configured
    QTest::addColumn<bool>("elsewhere");      // an address off this computer, refused
    // An unset variable falls back to the default address, while one set to an empty value, in the
    // next row, turns the local server off.
    QTest::newRow("default") << QByteArray("<unset>") << "http://127.0.0.1:8080" << false;
    QTest::newRow("set empty: no server") << QByteArray("") << "" << false;
    QTest::newRow("loopback http") << QByteArray("http://localhost:9000/v") << "http://localhost:9000/v" << false;
    QTest::newRow("ipv6 loopback") << QByteArray("http://[::1]:9000") << "http://[::1]:9000" << false;
    QTest::newRow("loopback https") << QByteArray("https://127.0.0.1:8443") << "https://127.0.0.1:8443" << false;
    // Encryption does not make another computer acceptable: the address has to be a loopback one
    // whether it is http or https.
    QTest::newRow("https elsewhere refused") << QByteArray("https://models.example") << "" << true;
    QTest::newRow("plain http elsewhere refused") << QByteArray("http://192.0.2.7:8080") << "" << true;
    // The host is this computer, so it is refused for its credentials and counts as not eligible,
    // not as elsewhere.
    QTest::newRow("credentials in the address refused") << QByteArray("https://a:b@localhost") << "" << false;
    QTest::newRow("not an address") << QByteArray("file:///tmp/socket") << "" << false;
}

void LocalModelAvailabilityTest::baseAddress()
{
    QFETCH(QByteArray, variable);
    QFETCH(QString, expected);
    QFETCH(bool, elsewhere);
    const QByteArray saved = qgetenv("TAVREL_LOCAL_MODEL_BASE_URL");
    // An empty value and an unset variable look the same through qgetenv(), so this is noted
    // separately to restore the right one of the two.
    const bool wasSet = qEnvironmentVariableIsSet("TAVREL_LOCAL_MODEL_BASE_URL");
    if (variable == "<unset>")
        qunsetenv("TAVREL_LOCAL_MODEL_BASE_URL");
    else
        qputenv("TAVREL_LOCAL_MODEL_BASE_URL", variable);
    // The variable is read at this call. It is put back before the first comparison, so a failing
    // row does not leave its value to the next one.
    const std::optional<QUrl> url = LocalModelAvailability::configuredBaseUrl();
    if (wasSet)
        qputenv("TAVREL_LOCAL_MODEL_BASE_URL", saved);
    else
        qunsetenv("TAVREL_LOCAL_MODEL_BASE_URL");

    LocalModelAvailability availability(url);
    const bool usable = availability.status() != AvailabilityStatus::notEligible && availability.status() != AvailabilityStatus::notLocal;
    // The address is dereferenced only when usable, because a refused setting may have left it
    // empty.
    QCOMPARE(usable ? url->toString() : QString(), expected);
    if (!usable) {
        // Without a server the engine is "not eligible", at once and for
        // good; a server elsewhere is refused as such.
        const AvailabilityStatus refused = elsewhere ? AvailabilityStatus::notLocal : AvailabilityStatus::notEligible;
        QCOMPARE(availability.status(), refused);
        // A refresh has no address to probe here, so the refusal must still stand at once, without
        // waiting for a signal.
        availability.refresh();
        QCOMPARE(availability.status(), refused);
    }
}

QTEST_GUILESS_MAIN(LocalModelAvailabilityTest)
#include "LocalModelAvailabilityTest.moc"
