/*
 * Plays both sides of a desktop portal conversation on a private D-Bus daemon. ScriptedPortal
 * answers on one connection, the tests call PortalRequest through a second, and a third lets a
 * stranger send signals. init() builds all of this before each test or data row and cleanup()
 * takes it down, so the portal starts with its default answer and empty records. A test chooses an
 * Answer and blocks in Async::waitFor, which has to keep events running because portal and client
 * share the thread. The options and closed paths recorded by the portal are checked afterwards.
 */
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/PortalRequest.h"
#include "tests/support/PrivateDBusDaemon.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QTest>
#include <QTimer>

#include <thread>

// A desktop portal on the test's own bus, answering from the test's own
// thread: a request that waited for its answer would never get it. Each
// question to its Screenshot method is answered as the test chose.
class ScriptedPortal : public QDBusVirtualObject {
public:
    enum class Answer {
        afterReply,     // reply with the request, then its Response
        beforeReply,    // the Response even before the reply
        strangerFirst,  // another client sends a Response on the path first
        userCancels,    // the dialog was dismissed
        refuses,        // an error instead of a request
        never,          // a request, never answered
    };

    // A QDBusConnection is a handle, so these copies refer to the caller's connections. The two
    // must be distinct: the bus stamps each message with its sender's unique name, which is what
    // tells a stranger's signal from the portal's.
    ScriptedPortal(QDBusConnection bus, QDBusConnection stranger) : m_bus(bus), m_stranger(stranger) {}

    Answer answer = Answer::afterReply;
    QStringList closed;          // the request paths closed by the client
    QVariantMap lastOptions;     // the options of the last call
    // It runs before anything is sent back, so the client's call is still unanswered at that
    // moment.
    std::function<void()> onCall; // run when a call came

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override
    {
        // Close is addressed to the path of a request and not to the portal's own, so the
        // message's path tells which request is meant.
        if (message.interface() == PortalRequest::requestInterface && message.member() == QLatin1String("Close")) {
            closed.append(message.path());
            m_bus.send(message.createReply());
            return true;
        }
        // Returning false leaves the message unhandled, and QtDBus then answers it with an error.
        if (message.member() != QLatin1String("Screenshot"))
            return false;
        // The options are the second argument, after the window identifier. A nested map arrives
        // still marshalled as a QDBusArgument, hence the cast.
        lastOptions = qdbus_cast<QVariantMap>(message.arguments().value(1).value<QDBusArgument>());
        // The request path follows from the caller's unique name and its token: the sender ":1.42"
        // becomes "1_42", and with the token "direct" the path ends in "/1_42/direct". The client
        // can therefore work out the path before it calls.
        QString sender = message.service().mid(1).replace(u'.', u'_');
        const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                              .arg(sender, lastOptions.value(QStringLiteral("handle_token")).toString());
        if (onCall)
            onCall();
        const QVariantMap results{{QStringLiteral("uri"), QStringLiteral("file:///shot.png")}};
        switch (answer) {
        case Answer::refuses:
            m_bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotAllowed"),
                                                QStringLiteral("Screenshots are not allowed")));
            return true;
        // D-Bus keeps the order of messages from one sender, so the client gets the Response
        // first. It has to be listening on the path before it knows the reply.
        case Answer::beforeReply:
            respond(m_bus, request, 0, results);
            m_bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            return true;
        // The forged signal has the right path, interface and member; its sender and its uri
        // differ. The genuine reply and Response then follow by the common route below.
        case Answer::strangerFirst:
            respond(m_stranger, request, 0, {{QStringLiteral("uri"), QStringLiteral("file:///forged.png")}});
            break;
        default:
            break;
        }
        m_bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        if (answer == Answer::never)
            return true;
        // A dismissal changes the code only; the results are sent with it all the same.
        const uint code = answer == Answer::userCancels ? 1 : 0;
        // The zero timer sends the Response from a later turn of the event loop, after this
        // handler has returned. The values are captured by copy because the locals are gone by
        // then.
        QTimer::singleShot(0, [this, request, code, results] { respond(m_bus, request, code, results); });
        return true;
    }

private:
    static void respond(QDBusConnection &bus, const QString &request, uint code, const QVariantMap &results)
    {
        QDBusMessage signal =
            QDBusMessage::createSignal(request, PortalRequest::requestInterface, QStringLiteral("Response"));
        // The arguments are streamed as an unsigned code and then a map, the signature u a{sv} of
        // the Response signal.
        signal << code << results;
        bus.send(signal);
    }

    QDBusConnection m_bus;
    QDBusConnection m_stranger;
};

// Needed for the enum to travel through a QTest data column.
Q_DECLARE_METATYPE(ScriptedPortal::Answer)

class PortalRequestTest : public QObject {
    Q_OBJECT

private:
    PrivateDBusDaemon m_daemon;
    std::unique_ptr<ScriptedPortal> m_portal;
    std::optional<QDBusConnection> m_client;

    // The single option given here lets the tests see that the caller's options reach the portal
    // next to the handle_token added on the way. The default token leaves the deadline as the
    // test's only means of ending the wait early.
    QCoro::Task<PortalRequest::Response> ask(QDeadlineTimer deadline, Cancellation::Token token = {})
    {
        return PortalRequest::call(*m_client, QStringLiteral("org.freedesktop.portal.Screenshot"),
                                   QStringLiteral("Screenshot"), {QString()},
                                   {{QStringLiteral("interactive"), false}}, deadline, token);
    }

private Q_SLOTS:
    void init()
    {
        if (!PrivateDBusDaemon::installed())
            QSKIP("dbus-daemon is not installed: the portal is faked on a private bus only");
        const QString address = m_daemon.start();
        QVERIFY(!address.isEmpty());
        // The names given to the connections matter: cleanup() and noPortalIsSaid() find them
        // again by name.
        QDBusConnection server = QDBusConnection::connectToBus(address, QStringLiteral("portal"));
        QDBusConnection stranger = QDBusConnection::connectToBus(address, QStringLiteral("stranger"));
        m_portal = std::make_unique<ScriptedPortal>(server, stranger);
        // SubPath hands the object every path below the portal's as well, without which Close,
        // sent to a request's path, would not reach it. The object is registered before the
        // service name, so that no call can find the name without it.
        QVERIFY(server.registerVirtualObject(PortalRequest::path, m_portal.get(), QDBusConnection::SubPath));
        QVERIFY(server.registerService(PortalRequest::service));
        m_client = QDBusConnection::connectToBus(address, QStringLiteral("client"));
        QVERIFY(m_client->isConnected());
    }

    void cleanup()
    {
        // The client's handle goes first, as a connection closes only once its last copy is gone.
        // The portal still holds copies of the other two, which are released with it, before the
        // daemon stops. Removing the names lets the next init() open fresh connections under them.
        m_client.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("stranger"));
        QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
        m_portal.reset();
        m_daemon.stop();
    }

    void theResponseIsTheAnswer_data()
    {
        QTest::addColumn<ScriptedPortal::Answer>("answer");
        QTest::addColumn<uint>("code");
        QTest::newRow("after the reply") << ScriptedPortal::Answer::afterReply << 0u;
        QTest::newRow("before the reply") << ScriptedPortal::Answer::beforeReply << 0u;
        QTest::newRow("after another client's forgery") << ScriptedPortal::Answer::strangerFirst << 0u;
        QTest::newRow("dismissed by the user") << ScriptedPortal::Answer::userCancels << 1u;
    }

    void theResponseIsTheAnswer()
    {
        QFETCH(ScriptedPortal::Answer, answer);
        QFETCH(uint, code);
        m_portal->answer = answer;
        // The minute is only an upper bound for a failing run; each of these answers comes without
        // waiting for it.
        const PortalRequest::Response response = Async::waitFor(ask(QDeadlineTimer(60000)));
        QCOMPARE(response.code, code);
        // A dismissal comes back as a response with code 1 and not as an exception: succeeded() is
        // true for code 0 alone.
        QCOMPARE(response.succeeded(), code == 0);
        // Had the stranger's signal been accepted, the uri here would be the one of forged.png.
        QCOMPARE(response.results.value(QStringLiteral("uri")).toString(), QStringLiteral("file:///shot.png"));
        QVERIFY(m_portal->lastOptions.value(QStringLiteral("handle_token")).toString().startsWith(u"tavrel_"));
        QCOMPARE(m_portal->lastOptions.value(QStringLiteral("interactive")), QVariant(false));
        // A request that has had its Response is over, so no Close may follow it.
        QVERIFY(m_portal->closed.isEmpty());
    }

    void aRefusedCallSaysWhy()
    {
        m_portal->answer = ScriptedPortal::Answer::refuses;
        try {
            Async::waitFor(ask(QDeadlineTimer(60000)));
            QFAIL("the refusal was not raised");
        } catch (const PortalRequest::Error &error) {
            QCOMPARE(error.kind(), PortalRequest::Error::Kind::refused);
            QCOMPARE(error.dbusError(), QStringLiteral("org.freedesktop.portal.Error.NotAllowed"));
            // The message joins a French introduction to the text of the D-Bus error, while
            // dbusError() keeps the bare error name.
            QCOMPARE(error.message(),
                     QStringLiteral("Le portail du bureau a refusé la demande : Screenshots are not allowed"));
        }
    }

    void noPortalIsSaid()
    {
        // The portal object stays registered, but nobody owns the service name any more, so a call
        // addressed to that name has no recipient.
        QVERIFY(QDBusConnection(QStringLiteral("portal")).unregisterService(PortalRequest::service));
        try {
            Async::waitFor(ask(QDeadlineTimer(60000)));
            QFAIL("a missing portal was not reported");
        } catch (const PortalRequest::Error &error) {
            QCOMPARE(error.kind(), PortalRequest::Error::Kind::noPortal);
        }
    }

    // The request is closed, so that the desktop's dialog goes away.
    void theDeadlineClosesTheRequest()
    {
        m_portal->answer = ScriptedPortal::Answer::never;
        try {
            // The portal replies with a request and then stays silent, so the 300 ms run out while
            // the client waits for the Response.
            Async::waitFor(ask(QDeadlineTimer(300)));
            QFAIL("the deadline passed unseen");
        } catch (const PortalRequest::Error &error) {
            QCOMPARE(error.kind(), PortalRequest::Error::Kind::timedOut);
            QCOMPARE(error.message(), QStringLiteral("Le portail du bureau n’a pas répondu à temps."));
        }
        // The exception can reach the test before the portal has handled Close; the retries run
        // the event loop that delivers it.
        QTRY_COMPARE(m_portal->closed.size(), 1);
        // The path ends with the token of the last call, which shows that the right request was
        // closed.
        QVERIFY(m_portal->closed.constFirst().endsWith(
            m_portal->lastOptions.value(QStringLiteral("handle_token")).toString()));
    }

    void cancellingClosesTheRequest()
    {
        m_portal->answer = ScriptedPortal::Answer::never;
        Cancellation cancellation;
        // Cancelled from another thread, as a run's stop may be.
        std::thread canceller;
        // The cancelling thread starts while the call is being handled, so the cancellation may
        // arrive on either side of the reply. The outcome must be the same, with one Close.
        m_portal->onCall = [&] { canceller = std::thread([&] { cancellation.cancel(); }); };
        bool cancelled = false;
        try {
            // With an endless deadline, only the cancellation can end this wait.
            Async::waitFor(ask(QDeadlineTimer(QDeadlineTimer::Forever), cancellation.token()));
        } catch (const CancellationError &) {
            cancelled = true;
        }
        // Destroying a thread that is still joinable would end the program, and the thread uses
        // `cancellation`, so it is joined before any check can return.
        canceller.join();
        QVERIFY(cancelled);
        QTRY_COMPARE(m_portal->closed.size(), 1);
    }

    void aPlainCallHasItsAnswer()
    {
        // callDirect returns the arguments of the method's reply and does not wait for the
        // Response. The token is given by hand here, and the path in the reply ends with it
        // unchanged.
        const QList<QVariant> answer = Async::waitFor(PortalRequest::callDirect(
            *m_client, QStringLiteral("org.freedesktop.portal.Screenshot"), QStringLiteral("Screenshot"),
            {QString(), QVariantMap{{QStringLiteral("handle_token"), QStringLiteral("direct")}}},
            QDeadlineTimer(60000)));
        QCOMPARE(answer.size(), 1);
        QVERIFY(answer.constFirst().value<QDBusObjectPath>().path().endsWith(u"/direct"));
    }
};

QTEST_GUILESS_MAIN(PortalRequestTest)
#include "PortalRequestTest.moc"
