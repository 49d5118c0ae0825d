#include "Tavrel/home/HomeConnection.h"
#include "Tavrel/home/HomeHub.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/computer/ComputerTools.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/home/HomeTestSupport.h"
#include "tests/computer/ComputerTestSupport.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

namespace {

const QString service = QString::fromLatin1(HomeConnection::keyService);
const QString account = QString::fromLatin1(HomeConnection::keyAccount);

HomeAction assistantAction(const QString &name, const QString &entity, const QString &serviceName)
{
    HomeAction action;
    action.name = name;
    action.entity = entity;
    action.service = serviceName;
    return action;
}

HomeAction shortcutAction(const QString &name, const QString &shortcut)
{
    HomeAction action;
    action.name = name;
    action.shortcut = shortcut;
    return action;
}

HomeHub::Approval answer(bool approved, std::function<void()> meanwhile = {})
{
    return [approved, meanwhile](QString) -> QCoro::Task<bool> {
        if (meanwhile)
            meanwhile();
        co_return approved;
    };
}

template <typename T> QString failureOf(QCoro::Task<T> task)
{
    try {
        Async::waitFor(std::move(task));
        return QStringLiteral("no failure");
    } catch (const BridgeError &error) {
        return error.message();
    } catch (const CancellationError &) {
        return QStringLiteral("cancelled");
    }
}

QList<QByteArray> methods(const LoopbackHttpServer &server)
{
    QList<QByteArray> list;
    for (const auto &request : server.requests())
        list.append(request.method + ' ' + request.path.toLatin1());
    return list;
}

// The keychain stops the connection while it writes the token, as a user
// pressing Stop at that moment would.
class StoppingKeychain : public MemoryKeychain {
public:
    Cancellation *stop = nullptr;

protected:
    Status addItem(const QString &service, const QString &account, const QByteArray &secret) override
    {
        const Status status = MemoryKeychain::addItem(service, account, secret);
        stopNow(secret);
        return status;
    }
    Status updateItem(const QString &service, const QString &account, const QByteArray &secret) override
    {
        const Status status = MemoryKeychain::updateItem(service, account, secret);
        stopNow(secret);
        return status;
    }

private:
    void stopNow(const QByteArray &secret)
    {
        // Only the new token's write: putting the earlier one back must go on.
        if (stop && secret == "nouveau")
            stop->cancel();
    }
};

} // namespace

class HomeHubTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ComputerSandbox> m_sandbox;
    std::shared_ptr<MemoryKeychain> m_keychain;
    std::unique_ptr<LoopbackHttpServer> m_server;

    Preferences &preferences() { return Preferences::standard(); }

    // A hub already connected to the loopback server with the token "jeton".
    std::unique_ptr<HomeHub> connectedHub(const QList<HomeAction> &actions)
    {
        QJsonArray array;
        for (const HomeAction &action : actions)
            array.append(action.toJson());
        preferences().update(QJsonObject{{QStringLiteral("homeActions"), array},
                                         {QStringLiteral("homeAssistantURL"), m_server->baseUrl().toString()},
                                         {QStringLiteral("homeAssistantConnected"), true}});
        m_keychain->plant(service, account, "jeton");
        return std::make_unique<HomeHub>(preferences());
    }

    void serveStates(const QList<QJsonObject> &states)
    {
        m_server->respond("GET", QStringLiteral("/api/states"), homeStates(states));
    }

private Q_SLOTS:
    void init()
    {
        m_sandbox = std::make_unique<ComputerSandbox>();
        m_keychain = std::make_shared<MemoryKeychain>();
        Keychain::setShared(m_keychain);
        m_server = std::make_unique<LoopbackHttpServer>();
    }

    void cleanup()
    {
        HomeHub::install(nullptr);
        HomeHub::resetShared();
        m_server.reset();
        Keychain::setShared(nullptr);
        m_keychain.reset();
        m_sandbox.reset();
    }

    void addSkipsSameTargetAndRemoveRewrites()
    {
        HomeHub hub(preferences());
        QSignalSpy changes(&hub, &HomeHub::actionsChanged);
        const HomeAction lamp =
            assistantAction(QStringLiteral("Lampe"), QStringLiteral("light.a"), QStringLiteral("turn_on"));
        hub.add(lamp);
        const QJsonValue stored = preferences().value(QStringLiteral("homeActions"));
        hub.add(assistantAction(QStringLiteral("Autre nom"), QStringLiteral("light.a"), QStringLiteral("turn_on")));
        QCOMPARE(hub.actions(), QList<HomeAction>{lamp});
        QCOMPARE(preferences().value(QStringLiteral("homeActions")), stored);
        QCOMPARE(changes.size(), 1);

        hub.remove(lamp.id);
        QVERIFY(hub.actions().isEmpty());
        QCOMPARE(preferences().value(QStringLiteral("homeActions")), QJsonValue(QJsonArray()));
    }

    void corruptListLoadsEmptyUntilWritten()
    {
        const QJsonArray corrupt{QJsonObject{{QStringLiteral("name"), QStringLiteral("sans id")}}};
        preferences().set(QStringLiteral("homeActions"), corrupt);
        HomeHub hub(preferences());
        QVERIFY(hub.actions().isEmpty());
        QCOMPARE(preferences().value(QStringLiteral("homeActions")), QJsonValue(corrupt));
        hub.remove(QUuid::createUuid());
        QCOMPARE(preferences().value(QStringLiteral("homeActions")), QJsonValue(QJsonArray()));
    }

    void connectStoresTokenAsGiven()
    {
        serveStates({homeState(QStringLiteral("sensor.t"), QStringLiteral("20")),
                     homeState(QStringLiteral("light.a"), QStringLiteral("on"), QStringLiteral("A"))});
        HomeHub hub(preferences());
        const QList<HomeEntity> entities = Async::waitFor(hub.connect(
            QStringLiteral(" ") + m_server->baseUrl().toString() + QStringLiteral("/ \n"), QStringLiteral("jeton ")));
        QCOMPARE(entities.size(), 2);
        QCOMPARE(entities.at(0).id(), QStringLiteral("sensor.t"));
        // The loopback server trims header values as HTTP allows; the
        // keychain shows the trailing space was kept.
        QCOMPARE(m_server->lastRequest().header("Authorization"), QByteArray("Bearer jeton"));
        QCOMPARE(m_keychain->stored(service, account), std::optional<QByteArray>("jeton "));
        QVERIFY(hub.connected());
        QCOMPARE(hub.server(), m_server->baseUrl().toString());
        QCOMPARE(preferences().stringValue(QStringLiteral("homeAssistantURL")), hub.server());
        QCOMPARE(preferences().boolValue(QStringLiteral("homeAssistantConnected")), true);
    }

    void failedConnectChangesNothing_data()
    {
        QTest::addColumn<QString>("address"); // "%1" stands for the server
        QTest::addColumn<QString>("token");
        QTest::addColumn<LoopbackHttpServer::Reply>("reply");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("requests");
        using Reply = LoopbackHttpServer::Reply;
        QTest::newRow("refused") << "%1"
                                 << "jeton" << Reply::text(401, "no")
                                 << "Home Assistant a refusé la connexion. Vérifiez l’adresse et le jeton." << 1;
        QTest::newRow("unreadable") << "%1"
                                    << "jeton" << Reply::json(200, QByteArray(R"({"a":1})"))
                                    << "La réponse Home Assistant est illisible." << 1;
        QTest::newRow("spaces-only token") << "%1"
                                           << "   " << Reply::empty(200) << "Saisissez le jeton dans Tavrel." << 0;
        QTest::newRow("token with a line break inside")
            << "%1"
            << "a\nb" << Reply::empty(200) << "Saisissez le jeton dans Tavrel." << 0;
        QTest::newRow("bad address before empty token")
            << "ftp://x"
            << "" << Reply::empty(200) << "Adresse Home Assistant invalide." << 0;
    }

    void failedConnectChangesNothing()
    {
        QFETCH(QString, address);
        QFETCH(QString, token);
        QFETCH(LoopbackHttpServer::Reply, reply);
        QFETCH(QString, failure);
        QFETCH(int, requests);
        m_server->respond("GET", QStringLiteral("/api/states"), reply);
        const HomeAction lamp =
            assistantAction(QStringLiteral("L"), QStringLiteral("light.a"), QStringLiteral("turn_on"));
        std::unique_ptr<HomeHub> hub = connectedHub({lamp});
        hub->disconnect();
        QTRY_VERIFY(!m_keychain->stored(service, account));
        const QJsonObject before = preferences().snapshot();

        const QString typed =
            address.contains(QLatin1String("%1")) ? address.arg(m_server->baseUrl().toString()) : address;
        QCOMPARE(failureOf(hub->connect(typed, token)), failure);
        QCOMPARE(m_server->requestCount(), requests);
        QCOMPARE(preferences().snapshot(), before);
        QVERIFY(!m_keychain->stored(service, account));
        QVERIFY(!hub->connected());
        QCOMPARE(hub->server(), m_server->baseUrl().toString());
    }

    void connectStoppedWhileWritingStoresNothing_data()
    {
        QTest::addColumn<bool>("connectedBefore");
        QTest::newRow("first connection") << false;
        QTest::newRow("replacing the token of a connection") << true;
    }

    void connectStoppedWhileWritingStoresNothing()
    {
        QFETCH(bool, connectedBefore);
        auto keychain = std::make_shared<StoppingKeychain>();
        Keychain::setShared(keychain);
        m_keychain = keychain;
        serveStates({homeState(QStringLiteral("light.a"), QStringLiteral("on"))});
        std::unique_ptr<HomeHub> hub;
        if (connectedBefore) {
            hub = connectedHub({});
        } else {
            hub = std::make_unique<HomeHub>(preferences());
        }
        const std::optional<QByteArray> tokenBefore = keychain->stored(service, account);
        const QJsonObject before = preferences().snapshot();

        Cancellation stop;
        keychain->stop = &stop;
        QCOMPARE(failureOf(hub->connect(m_server->baseUrl().toString(), QStringLiteral("nouveau"), stop.token())),
                 QStringLiteral("cancelled"));
        QCOMPARE(keychain->stored(service, account), tokenBefore);
        QCOMPARE(preferences().snapshot(), before);
        QCOMPARE(hub->connected(), connectedBefore);
    }

    void disconnectKeepsShortcutsAndAddress()
    {
        const HomeAction first = shortcutAction(QStringLiteral("Soir"), QStringLiteral("Scène du soir"));
        const HomeAction lamp =
            assistantAction(QStringLiteral("L"), QStringLiteral("light.a"), QStringLiteral("turn_on"));
        const HomeAction second = shortcutAction(QStringLiteral("Matin"), QStringLiteral("Réveil"));
        std::unique_ptr<HomeHub> hub = connectedHub({first, lamp, second});
        hub->disconnect();
        QCOMPARE(hub->actions(), (QList<HomeAction>{first, second}));
        QVERIFY(!hub->connected());
        QCOMPARE(hub->server(), m_server->baseUrl().toString());
        QCOMPARE(preferences().boolValue(QStringLiteral("homeAssistantConnected"), true), false);
        QCOMPARE(preferences().stringValue(QStringLiteral("homeAssistantURL")), m_server->baseUrl().toString());
        QTRY_VERIFY(!m_keychain->stored(service, account));
        HomeHub reloaded(preferences());
        QCOMPARE(reloaded.actions(), (QList<HomeAction>{first, second}));
    }

    void statusListsActionsThenStatesInServerOrder()
    {
        const HomeAction shortcut = shortcutAction(QStringLiteral("Soir"), QStringLiteral("Soir"));
        const HomeAction b = assistantAction(QStringLiteral("B"), QStringLiteral("light.b"), QStringLiteral("turn_on"));
        const HomeAction a = assistantAction(QStringLiteral("A"), QStringLiteral("light.a"), QStringLiteral("turn_on"));
        const HomeAction a2 =
            assistantAction(QStringLiteral("A off"), QStringLiteral("light.a"), QStringLiteral("turn_off"));
        serveStates({homeState(QStringLiteral("light.a"), QStringLiteral("on"), QStringLiteral("Salon")),
                     homeState(QStringLiteral("sensor.x"), QStringLiteral("1")),
                     homeState(QStringLiteral("light.b"), QStringLiteral("off"))});
        std::unique_ptr<HomeHub> hub = connectedHub({shortcut, b, a, a2});
        const QString status = Async::waitFor(hub->status());
        QCOMPARE(status.split(QLatin1Char('\n')),
                 (QStringList{shortcut.reference(), b.reference(), a.reference(), a2.reference(),
                              QStringLiteral("light.a: Salon = on"), QStringLiteral("light.b: light.b = off")}));
    }

    void statusWithoutAnything()
    {
        HomeHub hub(preferences());
        QCOMPARE(Async::waitFor(hub.status()), QStringLiteral("Ajoutez une action dans Paramètres → Maison."));
        std::unique_ptr<HomeHub> connected = connectedHub({shortcutAction(QStringLiteral("S"), QStringLiteral("S"))});
        m_keychain->remove(service, account);
        QCOMPARE(failureOf(connected->status()), QStringLiteral("Connectez Home Assistant dans Maison."));
    }

    void performSendsGetPostGet()
    {
        const HomeAction lamp =
            assistantAction(QStringLiteral("Lampe"), QStringLiteral("light.salon"), QStringLiteral("turn_off"));
        m_server->enqueue("GET", QStringLiteral("/api/states"),
                          {homeStates({homeState(QStringLiteral("light.salon"), QStringLiteral("on"))}),
                           homeStates({homeState(QStringLiteral("light.salon"), QStringLiteral("off"))})});
        m_server->respond("POST", QStringLiteral("/api/services/light/turn_off"),
                          LoopbackHttpServer::Reply::json(200, QByteArray("[]")));
        std::unique_ptr<HomeHub> hub = connectedHub({lamp});
        const QString reply =
            Async::waitFor(hub->perform(lamp.id.toString(QUuid::WithoutBraces).toLower(), answer(true)));
        QCOMPARE(reply, QStringLiteral("Action transmise à Home Assistant.\nlight.salon: off"));
        QCOMPARE(methods(*m_server),
                 (QList<QByteArray>{"GET /api/states", "POST /api/services/light/turn_off", "GET /api/states"}));
        QCOMPARE(m_server->request(1).body, QByteArray(R"({"entity_id":"light.salon"})"));
        QCOMPARE(m_server->request(1).header("Authorization"), QByteArray("Bearer jeton"));
    }

    void entityGoneAfterTheCallIsUnknown()
    {
        const HomeAction scene =
            assistantAction(QStringLiteral("Soir"), QStringLiteral("scene.soir"), QStringLiteral("turn_on"));
        m_server->enqueue(
            "GET", QStringLiteral("/api/states"),
            {homeStates({homeState(QStringLiteral("scene.soir"), QStringLiteral("scening"))}), homeStates({})});
        m_server->respond("POST", QStringLiteral("/api/services/scene/turn_on"), LoopbackHttpServer::Reply::empty(200));
        std::unique_ptr<HomeHub> hub = connectedHub({scene});
        QCOMPARE(Async::waitFor(hub->perform(QStringLiteral("Soir"), answer(true))),
                 QStringLiteral("Action transmise à Home Assistant.\nscene.soir: unknown"));
    }

    void performStopsBeforeTheCall_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("failure");
        QTest::newRow("refused") << "refused"
                                 << "cancelled";
        QTest::newRow("service not allowed") << "sensor"
                                             << "Cette action n’est plus disponible.";
        QTest::newRow("entity gone") << "gone"
                                     << "Cette action n’est plus disponible.";
        QTest::newRow("token swapped during the approval") << "swap"
                                                           << "cancelled";
        QTest::newRow("token removed during the approval") << "removeToken"
                                                           << "Connectez Home Assistant dans Maison.";
        QTest::newRow("action removed during the approval") << "removeAction"
                                                            << "cancelled";
        QTest::newRow("disconnected during the approval") << "disconnect"
                                                          << "cancelled";
        QTest::newRow("shortcut action") << "shortcut"
                                         << "Ce raccourci n’existe plus. Actualisez la liste.";
        QTest::newRow("two actions share the name")
            << "ambiguous"
            << "Action Maison introuvable ou ambiguë. Utilisez son identifiant.";
    }

    void performStopsBeforeTheCall()
    {
        QFETCH(QString, situation);
        QFETCH(QString, failure);
        HomeAction action =
            assistantAction(QStringLiteral("Lampe"), QStringLiteral("light.salon"), QStringLiteral("turn_on"));
        if (situation == QLatin1String("sensor"))
            action.entity = QStringLiteral("sensor.salon");
        if (situation == QLatin1String("shortcut"))
            action = shortcutAction(QStringLiteral("Lampe"), QStringLiteral("Lampe"));
        QList<HomeAction> actions{action};
        if (situation == QLatin1String("ambiguous"))
            actions.append(
                assistantAction(QStringLiteral("Lampe"), QStringLiteral("light.b"), QStringLiteral("turn_on")));
        const QString listed = situation == QLatin1String("gone") ? QStringLiteral("light.other")
                                                                  : action.entity.value_or(QStringLiteral("x.y"));
        serveStates({homeState(listed, QStringLiteral("on"))});
        std::unique_ptr<HomeHub> hub = connectedHub(actions);
        HomeHub *raw = hub.get();
        const bool approve = situation != QLatin1String("refused");
        const QString result = failureOf(hub->perform(QStringLiteral("Lampe"), answer(approve, [&] {
                                                          if (situation == QLatin1String("swap"))
                                                              m_keychain->save(service, account, "autre");
                                                          if (situation == QLatin1String("removeToken"))
                                                              m_keychain->remove(service, account);
                                                          if (situation == QLatin1String("removeAction"))
                                                              raw->remove(action.id);
                                                          if (situation == QLatin1String("disconnect"))
                                                              raw->disconnect();
                                                      })));
        QCOMPARE(result, failure);
        for (const auto &request : m_server->requests())
            QCOMPARE(request.method, QByteArray("GET"));
    }

    // Stop during a home step: the request in flight is aborted and nothing
    // after it is sent. A stalled reply would otherwise hold the run until
    // the request's own time-out and then carry on.
    void stopAbortsTheRequestInFlight_data()
    {
        QTest::addColumn<bool>("action");   // homeAction, else homeStatus
        QTest::addColumn<int>("stalledAt"); // 0-based request that never gets a reply
        QTest::addColumn<QList<QByteArray>>("sent");
        QTest::newRow("status reading the states") << false << 0 << QList<QByteArray>{"GET /api/states"};
        QTest::newRow("action reading the states before the call") << true << 0 << QList<QByteArray>{"GET /api/states"};
        QTest::newRow("action during the service call")
            << true << 1 << QList<QByteArray>{"GET /api/states", "POST /api/services/light/turn_on"};
    }

    void stopAbortsTheRequestInFlight()
    {
        QFETCH(bool, action);
        QFETCH(int, stalledAt);
        QFETCH(QList<QByteArray>, sent);
        const HomeAction lamp =
            assistantAction(QStringLiteral("Lampe"), QStringLiteral("light.salon"), QStringLiteral("turn_on"));
        int seen = 0;
        auto reply = [&seen, stalledAt](const LoopbackHttpServer::RecordedRequest &) {
            if (seen++ == stalledAt)
                return LoopbackHttpServer::Reply::stalled();
            return homeStates({homeState(QStringLiteral("light.salon"), QStringLiteral("off"))});
        };
        m_server->on("GET", QStringLiteral("/api/states"), reply);
        m_server->on("POST", QStringLiteral("/api/services/light/turn_on"), reply);
        std::unique_ptr<HomeHub> hub = connectedHub({lamp});
        HomeHub::install(hub.get());

        Cancellation stop;
        connect(m_server.get(), &LoopbackHttpServer::requestReceived, this,
                [&](const LoopbackHttpServer::RecordedRequest &request) {
                    if (request.index == stalledAt)
                        stop.cancel();
                });
        PresetPrompter prompter;
        prompter.answers = {PresetPrompter::once(), PresetPrompter::once()};
        TavrelActionHistory journal(m_sandbox->xdg.root() + QStringLiteral("/journal.json"));
        ComputerTools tools(
            m_sandbox->xdg.root(), stop.token(), true,
            [] { return *ComputerPermissionMode::fromRawValue(QStringLiteral("confirmChanges")); }, &journal);
        const QJsonObject args{{QStringLiteral("name"), QStringLiteral("Lampe")}};
        QString outcome;
        try {
            finish(tools.perform(action ? ComputerAction::homeAction : ComputerAction::homeStatus, action ? args : QJsonObject(),
                                 QStringLiteral("Codex")));
            outcome = QStringLiteral("no failure");
        } catch (const CancellationError &) {
            outcome = QStringLiteral("cancelled");
        } catch (const BridgeError &error) {
            outcome = error.message();
        }
        QCOMPARE(outcome, QStringLiteral("cancelled"));
        // Anything sent after the stop would have arrived by now: the next
        // request is started in the same turn as the reply that ends a step.
        QCoreApplication::processEvents();
        QCOMPARE(methods(*m_server), sent);
    }

    void agentActionsUseTheHub()
    {
        const HomeAction lamp =
            assistantAction(QStringLiteral("Lampe"), QStringLiteral("light.salon"), QStringLiteral("turn_on"));
        m_server->enqueue(
            "GET", QStringLiteral("/api/states"),
            {homeStates({homeState(QStringLiteral("light.salon"), QStringLiteral("off"), QStringLiteral("Salon"))}),
             homeStates({homeState(QStringLiteral("light.salon"), QStringLiteral("off"))}),
             homeStates({homeState(QStringLiteral("light.salon"), QStringLiteral("on"))})});
        m_server->respond("POST", QStringLiteral("/api/services/light/turn_on"), LoopbackHttpServer::Reply::empty(200));
        std::unique_ptr<HomeHub> hub = connectedHub({lamp});
        HomeHub::install(hub.get());

        PresetPrompter prompter;
        prompter.answers = {PresetPrompter::once(), PresetPrompter::once()};
        TavrelActionHistory journal(m_sandbox->xdg.root() + QStringLiteral("/journal.json"));
        ComputerTools tools(
            m_sandbox->xdg.root(), {}, true,
            [] { return *ComputerPermissionMode::fromRawValue(QStringLiteral("confirmChanges")); }, &journal);
        const ComputerToolResult status = finish(tools.perform(ComputerAction::homeStatus, {}, QStringLiteral("Codex")));
        QCOMPARE(status.text, lamp.reference() + QStringLiteral("\nlight.salon: Salon = off"));
        const ComputerToolResult done =
            finish(tools.perform(ComputerAction::homeAction, QJsonObject{{QStringLiteral("name"), QStringLiteral("Lampe")}},
                                 QStringLiteral("Codex")));
        QCOMPARE(done.text, QStringLiteral("Action transmise à Home Assistant.\nlight.salon: on"));
        QCOMPARE(prompter.shown.size(), 2);
        QCOMPARE(prompter.shown.last().title, QStringLiteral("Exécuter cette action Maison ?"));
        QCOMPARE(prompter.shown.last().details, QStringLiteral("Lampe"));
    }
};

QTEST_GUILESS_MAIN(HomeHubTest)
#include "HomeHubTest.moc"
