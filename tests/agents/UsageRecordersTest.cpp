/*
 * Sends one question each through the on-device model, Codex and a hosted provider, and checks
 * that every answer leaves exactly one event in the shared usage journal. init() builds a new
 * sandbox and engines before each test and installs the recorders; cleanup() undoes this, because
 * the hooks, the journal and the metrics outlive a single test. Each test scripts the reply first,
 * runs the answer to its end, then reads the journal.
 */
#include "AgentsTestSupport.h"

#include "Tavrel/agents/AgentRuntime.h"
#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/platform/WidgetTimelines.h"
#include "Tavrel/providers/ProviderMetrics.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/UsageRecorders.h"
#include "Tavrel/usage/ZefraWidgets.h"

#include <QTest>

// Every engine path ends in one event of the shared journal once the usage
// recorders are installed, as both run modes do at start.
class UsageRecordersTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        // The sandbox comes first and the recorders last, so the engines and the widget timelines
        // are already the test ones when an event can first be recorded.
        m_sandbox = std::make_unique<ComputerSandbox>();
        m_engines = std::make_unique<Engines>();
        WidgetTimelines::setCurrent(std::make_shared<RecordingWidgetTimelines>());
        ZefraWidgets::resetForTesting();
        UsageRecorders::install();
    }
    void cleanup()
    {
        // Both hooks are cleared before the journal is reset, so no recorder installed here stays
        // behind for the next test.
        AgentRuntime::setLocalModelUsageRecorder({});
        BridgeJob::setUsageRecorder({});
        ProviderEvents::setCurrent(nullptr);
        // The hosted test leaves a rate limit under this engine, which would otherwise carry over.
        ProviderMetrics::shared().forget(AIEngine::deepseek);
        UsageJournal::resetSharedForTesting();
        ZefraWidgets::resetForTesting();
        WidgetTimelines::setCurrent(nullptr);
        m_engines.reset();
        m_sandbox.reset();
    }

    void onDeviceAnswerLeavesOneEvent()
    {
        m_engines->scriptLocalModel(8192);
        m_engines->localModelAnswers(QStringLiteral("Bonjour !"));
        QCOMPARE(finish(AgentRuntime::answer(QStringLiteral("apple"), QString(), QStringLiteral("Sois bref."), {},
                                             QStringLiteral("Salut ?"))),
                 QStringLiteral("Bonjour !"));
        const UsageEventList &events = UsageJournal::shared().events();
        // A mismatch returns from the test here, so first() is not reached on an empty list. There
        // is no wait: the event must already be there when finish() returns.
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().engine, QStringLiteral("apple"));
        QCOMPARE(events.first().model, QStringLiteral("Apple"));
        QCOMPARE(events.first().input, std::optional<qint64>(12));
        QCOMPARE(events.first().output, std::optional<qint64>(5));
        QVERIFY(events.first().seconds);
        QVERIFY(!UsageJournal::shared().error());
    }

    void codexAnswerLeavesOneEvent()
    {
        m_engines->connectCodex();
        m_engines->codexAnswers(QStringLiteral("Réponse Codex"));
        QCOMPARE(finish(AgentRuntime::answer(QStringLiteral("codex"), QStringLiteral("gpt-5"),
                                             QStringLiteral("Sois bref."), {}, QStringLiteral("Q ?"))),
                 QStringLiteral("Réponse Codex"));
        // Here the event may come after the text of the answer, so the count is polled for up to
        // 20 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(UsageJournal::shared().events().size(), 1, 20000);
        QCOMPARE(UsageJournal::shared().events().first().engine, QStringLiteral("codex"));
        QVERIFY(UsageJournal::shared().events().first().successful);
    }

    void hostedAnswerLeavesOneEvent()
    {
        m_engines->connect(QStringLiteral("deepseek"));
        LoopbackHttpServer::Reply reply = Engines::chatReply(QStringLiteral("Oui"));
        // The header must be added before the reply is registered. Its 41 comes back below as the
        // remaining count of the only rate.
        reply.headers.append(LoopbackHttpServer::Header("X-RateLimit-Remaining-Requests", "41"));
        m_engines->server.respond("POST", QStringLiteral("/chat/completions"), reply);
        QCOMPARE(finish(AgentRuntime::answer(QStringLiteral("deepseek"), QStringLiteral("deepseek-chat"),
                                             QStringLiteral("Sois bref."), {}, QStringLiteral("Q ?"))),
                 QStringLiteral("Oui"));
        QTRY_COMPARE_WITH_TIMEOUT(UsageJournal::shared().events().size(), 1, 20000);
        const UsageEvent event = UsageJournal::shared().events().first();
        QCOMPARE(event.engine, QStringLiteral("deepseek"));
        QCOMPARE(event.model, QStringLiteral("deepseek-chat"));
        QVERIFY(event.successful);
        const ProviderUsage usage = ProviderMetrics::shared().usage().value(QStringLiteral("deepseek"));
        QCOMPARE(usage.rates.size(), 1);
        QCOMPARE(usage.rates.first().remaining, 41);
    }

private:
    std::unique_ptr<ComputerSandbox> m_sandbox;
    std::unique_ptr<Engines> m_engines;
};

QTEST_GUILESS_MAIN(UsageRecordersTest)
#include "UsageRecordersTest.moc"
