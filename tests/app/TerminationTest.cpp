/*
 * Runs the lifecycle's wiring and termination against recorded services and a store on a temporary
 * library, then reads the service log, the library file and the process list. A test wires a
 * ZefraLifecycle, waits until the scheduler is refreshed, and then calls
 * applicationWillTerminate() itself or reaches it through aboutToQuit. The wiring has to be over
 * before the log is cleared, or its last entry would land among the stop entries. What a quit must
 * leave behind is read straight after it returns, since the quit itself has to wait for writes and
 * processes.
 */
#include "RecordingServices.h"
#include "Tavrel/app/TerminationSignals.h"
#include "Tavrel/app/ZefraLifecycle.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/ProcessTree.h"
#include "Tavrel/platform/UserPrograms.h"
#include "tests/codex/CodexTestSupport.h"
#include "tests/store/StoreFixture.h"
#include "tests/support/LoopbackHttpServer.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <sys/wait.h>

namespace {

// The wiring's last step runs off the interface thread: waited for, so that
// the services' log is read after it.
void wireAndWait(ZefraLifecycle &lifecycle, AssistantStore *store)
{
    // QSignalSpy::wait() counts signals that arrive while it runs, so this relies on
    // schedulerRefreshed coming through the event loop after wire() has returned. A QVERIFY in a
    // helper returns from the helper alone: a timeout marks the test as failed, but the caller
    // goes on.
    QSignalSpy refreshed(&lifecycle, &ZefraLifecycle::schedulerRefreshed);
    lifecycle.wire(store);
    QVERIFY(refreshed.wait(30000));
}

} // namespace

// The application's termination: the wiring and stop orders, and a quit by
// SIGTERM while an answer waits on a server that never replies.
class TerminationTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void wiringOrderAndLaunchAgentError();
    void terminationWithoutStoreStopsServices();
    void sigtermDuringStalledAnswerSaves();
    void quitDuringACodexAnswerLeavesNoProcess();
    void quitDuringASaveLeavesTheWholeLibrary();
};

void TerminationTest::wiringOrderAndLaunchAgentError()
{
    StoreFixture fixture;
    RecordingServices services;
    auto store = fixture.makeStore();
    // The scheduler's failure has to come out as the store's error message, which is compared once
    // the refresh is over.
    services.scheduler->failure = QStringLiteral("Le service de tâches n’a pas pu être réinstallé.");
    ZefraLifecycle lifecycle;
    wireAndWait(lifecycle, store.get());
    QCOMPARE(services.log.entries(), (QStringList{"quickAccess.attach", "companion.attach", "onboarding", "updates.start",
                                                "scheduler.refresh"}));
    QCOMPARE(store->errorMessage(), std::optional<QString>(*services.scheduler->failure));
    QCOMPARE(lifecycle.store(), store.get());

    // Shown again: every step again, each tolerating the repetition.
    services.log.clear();
    services.scheduler->failure.reset();
    wireAndWait(lifecycle, store.get());
    // Five again, as many as the first time. The order is not compared a second time.
    QCOMPARE(services.log.entries().size(), 5);
}

void TerminationTest::terminationWithoutStoreStopsServices()
{
    StoreFixture fixture;
    RecordingServices services;
    // Declared outside the block, so the lifecycle outlives the store it was wired to and has to
    // terminate without one.
    ZefraLifecycle lifecycle;
    {
        auto store = fixture.makeStore();
        wireAndWait(lifecycle, store.get());
    }
    services.log.clear();
    lifecycle.applicationWillTerminate();
    QCOMPARE(services.log.entries(),
             (QStringList{"companion.stop", "quickAccess.stop", "updates.stop", "wakeLocks.stop"}));
    // The log is not cleared between the two calls, so a count still at four shows that the second
    // termination stopped nothing again.
    lifecycle.applicationWillTerminate();
    QCOMPARE(services.log.entries().size(), 4);
}

void TerminationTest::sigtermDuringStalledAnswerSaves()
{
    StoreFixture fixture;
    fixture.markMigrated();
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Question en cours"));
    conversation.messages.append(ChatMessage(QStringLiteral("user"), QStringLiteral("Bonjour ?")));
    const QUuid id = conversation.id;
    fixture.writeLibrary({conversation});

    RecordingServices services;
    auto store = fixture.makeStore();
    // The store is no recorded service, so its stop is made visible here: the first time the
    // conversation carries a failure, an entry goes into the same log and takes its place among
    // the services' own. The contains() test keeps it to one entry when the signal fires again.
    QObject::connect(store.get(), &AssistantStore::conversationsChanged, store.get(), [&] {
        for (const Conversation &c : store->conversations()) {
            if (c.id == id && c.failure && !services.log.entries().contains(QStringLiteral("store.stopAll")))
                services.log.append(QStringLiteral("store.stopAll"));
        }
    });

    // An answer under way, as the pipeline leaves it: the empty answer
    // message, the running state and the task awaiting a stalled reply.
    LoopbackHttpServer server;
    server.respond("POST", "/v1/chat/completions", LoopbackHttpServer::Reply::stalled());
    // The conversation now has two messages, the question and an empty answer. The quit has to
    // bring it back to one.
    store->updateConversation(
        id, [](Conversation &c) { c.messages.append(ChatMessage(QStringLiteral("assistant"), QString())); });
    store->beginAnswer(id, false);
    QNetworkAccessManager network;
    bool replyAborted = false;
    std::shared_ptr<StoreTask> task = StoreTask::start([&](Cancellation::Token token) -> QCoro::Task<void> {
        QNetworkRequest request(server.url(QStringLiteral("/v1/chat/completions")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        QNetworkReply *reply = network.post(request, QByteArrayLiteral("{\"stream\":true}"));
        // abort() finishes the reply, and that resumes the co_await below. Without it a cancelled
        // task would go on waiting for a server that never answers. After the resumption,
        // throwIfCancelled() ends the task as cancelled.
        const Cancellation::Registration stop = token.onCancel([reply] { reply->abort(); });
        co_await reply;
        replyAborted = reply->error() == QNetworkReply::OperationCanceledError;
        reply->deleteLater();
        token.throwIfCancelled();
    });
    store->attachGeneration(id, task);
    // The quit may start only once the request has reached the server, otherwise no answer would
    // really be under way.
    QVERIFY(server.waitForRequests(1));
    QVERIFY(!task->isFinished());

    ZefraLifecycle lifecycle;
    wireAndWait(lifecycle, store.get());
    services.log.clear();
    TerminationSignals::install();
    // The path under test is signal, quit, aboutToQuit, then applicationWillTerminate(), so the
    // slot must be connected before the signal is raised.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &lifecycle,
                     [&lifecycle] { lifecycle.applicationWillTerminate(); });
    ::raise(SIGTERM);
    // The signal was raised before this loop started. It must be remembered until the loop runs,
    // or exec() would not return.
    QCoreApplication::exec();

    QCOMPARE(TerminationSignals::lastSignal(), SIGTERM);
    // The answer is stopped after the three services and before the wake locks are given up.
    QCOMPARE(services.log.entries(),
             (QStringList{"companion.stop", "quickAccess.stop", "updates.stop", "store.stopAll", "wakeLocks.stop"}));
    QVERIFY(task->isCancelled());

    // What a next start reads: the failure text and no empty answer.
    const Library saved = Library::decode(fixture.readFile(fixture.libraryPath()));
    QCOMPARE(saved.conversations.size(), 1);
    const Conversation &after = saved.conversations.first();
    QCOMPARE(after.failure, std::optional<QString>(L("Réponse interrompue à la fermeture de l’app.")));
    QCOMPARE(after.messages.size(), 1);
    QCOMPARE(after.messages.first().text, QStringLiteral("Bonjour ?"));
    // Polled, because the coroutine may not see the aborted reply until events are processed
    // again.
    QTRY_VERIFY(replyAborted);
}

// Codex ignoring SIGTERM with a helper that left its group: the quit waits
// through the grace and ends the helper handed back to us.
void TerminationTest::quitDuringACodexAnswerLeavesNoProcess()
{
    // The later checks on ProcessTree::children() count on orphans being handed to this process.
    QVERIFY(ProcessTree::adoptOrphans());
    StoreFixture fixture;
    fixture.markMigrated();
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Codex"));
    conversation.messages = {ChatMessage(QStringLiteral("user"), QStringLiteral("Bonjour ?")),
                             ChatMessage(QStringLiteral("assistant"), QString())};
    fixture.writeLibrary({conversation});
    RecordingServices services;
    auto store = fixture.makeStore();

    FakeCodex fake;
    fake.play(QJsonObject{{QStringLiteral("exec"), QJsonObject{{QStringLiteral("hang"), true},
                                                               {QStringLiteral("spawnChild"), true},
                                                               {QStringLiteral("childSession"), true},
                                                               {QStringLiteral("ignoreTerm"), true}}}});
    BridgeOptions options;
    // The fake ignores SIGTERM, so the quit has to sit through this whole delay. It is short to
    // keep the test quick.
    options.grace = std::chrono::milliseconds(500);
    auto job = std::make_shared<BridgeJob>(options);
    const QMap<QString, QString> request{{QStringLiteral("op"), QStringLiteral("ask")},
                                         {QStringLiteral("prompt"), QStringLiteral("Bonjour ?")}};
    JobRun run(job->run(request));
    store->beginAnswer(conversation.id, false);
    store->attachBridge(conversation.id, job);
    // Both process ids are read from the log just below, and first() must not be called on an
    // empty list.
    QTRY_VERIFY_WITH_TIMEOUT(!fake.log(QStringLiteral("session")).isEmpty(), 15000);
    const qint64 codex = fake.log(QStringLiteral("start")).first().value(QStringLiteral("pid")).toInteger();
    const qint64 helper = fake.log(QStringLiteral("session")).first().value(QStringLiteral("pid")).toInteger();

    // An application opened for the user, handed back to us once its
    // launcher ended: no run's, so the quit leaves it.
    const std::optional<qint64> opened =
        UserPrograms::start({QStringLiteral("/bin/sleep"), {QStringLiteral("311")}, {}, {}});
    QVERIFY(opened && *opened > 0);
    // The program has to be among our children before the quit, or the quit would have nothing to
    // spare.
    QTRY_VERIFY_WITH_TIMEOUT(ProcessTree::children().contains(pid_t(*opened)), 30000);

    ZefraLifecycle lifecycle;
    wireAndWait(lifecycle, store.get());
    lifecycle.applicationWillTerminate();

    // Our child, not yet reaped: its id cannot be another's.
    const HeldProcess program(*opened);
    QVERIFY(!program.ended());
    // The quit left it running, so the test ends it and reaps it with waitpid().
    QVERIFY(program.signal(SIGKILL));
    ::waitpid(pid_t(*opened), nullptr, 0);
    // Nothing is waited for here: the quit itself did.
    QVERIFY(processGone(codex));
    QVERIFY(processGone(helper));
    QVERIFY(!ProcessTree::children().contains(pid_t(codex)));
    QVERIFY(!ProcessTree::children().contains(pid_t(helper)));
    // Lets the job's own task come to its end, which must be a cancellation and not an error.
    run.wait();
    QVERIFY(run.cancelled());
}

// The library is written on a worker: the quit waits for the write under
// way and for the newer state waiting behind it.
void TerminationTest::quitDuringASaveLeavesTheWholeLibrary()
{
    StoreFixture fixture;
    fixture.markMigrated();
    // A library this large gives the first write time to be still under way when the second save()
    // comes.
    fixture.writeLibrary(StoreFixture::manyConversations(1500, QStringLiteral("avant ")));
    RecordingServices services;
    auto store = fixture.makeStore();
    ZefraLifecycle lifecycle;
    wireAndWait(lifecycle, store.get());
    // Each round puts its prefix before the current title: "avant …" becomes "tour 1 avant …",
    // then "tour 2 tour 1 avant …". A file whose titles begin with "tour 1" would mean that the
    // second state was lost.
    for (int round = 1; round <= 2; ++round) {
        QList<Conversation> changed = store->conversations();
        for (Conversation &conversation : changed)
            conversation.title = QStringLiteral("tour %1 ").arg(round) + conversation.title;
        store->setConversations(changed);
        store->save();
    }

    // No events are processed between the last save() and this call, so the pending writes must be
    // finished inside it.
    lifecycle.applicationWillTerminate();

    const Library saved = Library::decode(fixture.readFile(fixture.libraryPath()));
    QCOMPARE(saved.conversations.size(), 1500);
    QCOMPARE(saved.conversations, store->conversations());
    QVERIFY(saved.conversations.first().title.startsWith(QStringLiteral("tour 2 tour 1 avant")));
}

// A guiless main creates a QCoreApplication, which the signals, timers and network here need,
// without asking for a display.
QTEST_GUILESS_MAIN(TerminationTest)
#include "TerminationTest.moc"
