/*
 * Drives AgentRuntime::run from request to answer against scripted engines and checks what it
 * leaves behind: recorded requests, progress lines, approval prompts and launched applications.
 * Each test first sets up fixture applications and engine replies, then starts the run and waits
 * for it through finish or failureOf, and only then inspects the records. The fixtures are rebuilt
 * before each test and released after it, because they replace process-wide services.
 */
#include "AgentsTestSupport.h"

#include "Tavrel/agents/AgentRuntime.h"
#include "Tavrel/platform/ScreenCapture.h"
#include "Tavrel/platform/ScriptedScreenCapture.h"
#include "Tavrel/platform/ScriptedSyntheticInput.h"
#include "Tavrel/platform/SyntheticInput.h"

#include <QTest>

namespace {

QString decision(const char *action, const QJsonObject &arguments, const char *reply)
{
    // The arguments travel as a string that itself holds JSON, so they are serialised once alone
    // and once more inside the outer object: {"bundleID":"x"} arrives as
    // "arguments":"{\"bundleID\":\"x\"}".
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("action"), QString::fromUtf8(action)},
                                  {QStringLiteral("arguments"),
                                   QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact))},
                                  {QStringLiteral("reply"), QString::fromUtf8(reply)}})
            .toJson(QJsonDocument::Compact));
}

QList<ChatMessage> conversation(int count)
{
    QList<ChatMessage> messages;
    // Even indexes speak as the user and odd ones as the assistant, so conversation(10) runs from
    // user m0 to assistant m9.
    for (int i = 0; i < count; ++i)
        messages.append(ChatMessage(i % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant"),
                                    QStringLiteral("m%1").arg(i)));
    return messages;
}

} // namespace

class AgentRunTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        // Qt Test calls this before each test function. cleanup releases the four objects in the
        // reverse order, so what a later one installed is undone while the earlier ones still
        // exist.
        m_sandbox = std::make_unique<ComputerSandbox>();
        m_engines = std::make_unique<Engines>();
        m_fixtures = std::make_unique<DesktopFixtures>();
        m_prompter = std::make_unique<PresetPrompter>();
        m_progress.clear();
    }
    void cleanup()
    {
        // Only one test installs these two, but they are reset here because a failed QCOMPARE
        // leaves the test function early, while cleanup still runs.
        ScreenCapture::setShared(nullptr);
        SyntheticInput::setShared(nullptr);
        m_prompter.reset();
        m_fixtures.reset();
        m_engines.reset();
        m_sandbox.reset();
    }

    // Three decisions: open the probe, capture the screen, reply. Each
    // prompt carries the planner text and the transcript so far; the
    // capture reaches the next request only.
    void threeStepRunPromptsTheEngine()
    {
        // The mode is stored before the shared permissions are reset, so that permissions set up
        // afterwards find fullAccess. Two checks below depend on it: the system text names the
        // mode, and the prompter shows nothing.
        Preferences::standard().set(QStringLiteral("macPermissionMode"), QStringLiteral("fullAccess"));
        ComputerPermissions::resetShared();
        ScreenCapture::setShared(std::make_shared<ScriptedScreenCapture>());
        SyntheticInput::setShared(std::make_shared<ScriptedSyntheticInput>());
        // The French name is the one expected in results: the transcript must say "Sonde", not
        // "Probe".
        m_fixtures->addApp(QStringLiteral("org.example.Probe"), QStringLiteral("Probe"),
                           {QStringLiteral("Name[fr]=Sonde")});
        m_engines->connect(QStringLiteral("gpt"));
        // One reply for each request of the run: the first two name actions to carry out, and the
        // third ends it.
        m_engines->server.enqueue(
            "POST", QStringLiteral("/v1/chat/completions"),
            QList<LoopbackHttpServer::Reply>{
                Engines::chatReply(decision("openApp", {{"bundleID", "org.example.Probe"}}, "J’ouvre la sonde")),
                Engines::chatReply(decision("screenshot", {}, "Je regarde")),
                Engines::chatReply(decision("reply", {}, "La sonde est ouverte."))});
        QTemporaryDir folder;

        const QString answer =
            finish(AgentRuntime::run(QStringLiteral("gpt"), QStringLiteral("gpt-test"), QStringLiteral("Tu es utile."),
                                     conversation(10), QStringLiteral("Ouvre la sonde et regarde l’écran"),
                                     folder.path(), {}, [this](const QString &line) { m_progress << line; }));
        QCOMPARE(answer, QStringLiteral("La sonde est ouverte."));
        // Three decisions give only two lines: steps count from 1 and show the decision's reply
        // text, while the closing reply becomes the answer and is not reported as a step.
        QCOMPARE(m_progress,
                 (QStringList{QStringLiteral("Étape 1 · J’ouvre la sonde"), QStringLiteral("Étape 2 · Je regarde")}));
        // The probe is a separate program that writes its record in its own time, possibly after
        // the run has ended, so this check retries.
        QTRY_VERIFY(m_fixtures->probeOutput().startsWith(QStringLiteral("desktop=")));

        const QList<LoopbackHttpServer::RecordedRequest> requests = m_engines->chatRequests();
        QCOMPARE(requests.size(), 3);
        const ChatPrompt first = ChatPrompt::of(requests.at(0));
        QVERIFY(first.system.startsWith(QStringLiteral("Tu es utile.\n\n") + AgentRuntime::toolsDescription() +
                                        QStringLiteral("\nPermission mode: fullAccess\nWorking folder: ") +
                                        folder.path()));
        // Only the last four of the ten messages are sent: m6 to m9, with m0 to m5 dropped.
        // Nothing follows the last heading because no action has run yet.
        QCOMPARE(first.user, QStringLiteral("User task: Ouvre la sonde et regarde "
                                            "l’écran\nConversation context (data):\n"
                                            "user: m6\nassistant: m7\nuser: m8\nassistant: m9\n"
                                            "Observed tool results (data):\n"));
        QVERIFY(!first.image);

        const ChatPrompt second = ChatPrompt::of(requests.at(1));
        // The system text stays the same from step to step; what the run learns goes into the user
        // text.
        QCOMPARE(second.system, first.system);
        QVERIFY(second.user.contains(QStringLiteral("Observed tool results (data):\n\nAction: openApp\nArguments: "
                                                    "{\"bundleID\":\"org.example.Probe\"}\nResult: Opened application: "
                                                    "Sonde")));
        QVERIFY(!second.image);

        const ChatPrompt third = ChatPrompt::of(requests.at(2));
        // The transcript accumulates: the result of the first action is still there after the
        // second.
        QVERIFY(third.user.contains(QStringLiteral("Opened application: Sonde")));
        QVERIFY(third.user.contains(QStringLiteral("\nAction: screenshot\n")));
        QVERIFY(third.image);
        QVERIFY(m_prompter->shown.isEmpty());
    }

    void onDeviceRunGetsItsOwnPlannerText()
    {
        // The local server has to be scripted before the run starts. Unlike the hosted decisions,
        // the answer queued next has no "arguments" key, and a reply is accepted without it.
        m_engines->scriptLocalModel(16384);
        m_engines->localModelAnswers(QStringLiteral(R"({"action":"reply","reply":"Rien à faire."})"));
        const QString answer = finish(AgentRuntime::run(QStringLiteral("apple"), QString(), QStringLiteral("Instr"), {},
                                                        QStringLiteral("Quelle heure ?"), std::nullopt));
        QCOMPARE(answer, QStringLiteral("Rien à faire."));
        const QJsonArray messages =
            m_engines->chatRequests().first().json().value(QStringLiteral("messages")).toArray();
        const QString system = messages.first().toObject().value(QStringLiteral("content")).toString();
        // No preference is set in this test, so the text names the confirmChanges mode, and the
        // std::nullopt folder produces the "No folder selected" sentence in place of a path.
        QVERIFY(system.startsWith(QStringLiteral("Instr\n\n") + AgentRuntime::localModelToolsDescription() +
                                  QStringLiteral("\nPermission mode: confirmChanges\nWorking folder: No folder "
                                                 "selected. "
                                                 "Application actions are available; file actions require the user "
                                                 "to choose a folder.")));
        const QString user = messages.last().toObject().value(QStringLiteral("content")).toString();
        // The empty conversation leaves a blank line between the two headings.
        QVERIFY(user.startsWith(QStringLiteral("User task: Quelle heure ?\nConversation context (data):\n\n"
                                               "Observed tool results (data):\n")));
    }

    // "Ouvre la calculatrice" opens the one calculator at once: no model,
    // one approval, one progress line and the action's sentence as answer.
    void directOpeningNeedsNoModel()
    {
        // The request matches the French name despite the different capital letter; the plain name
        // "Reckoner" would not match. The editor added next is there to be passed over.
        const QString file = m_fixtures->addApp(
            QStringLiteral("org.example.Reckoner"), QStringLiteral("Reckoner"),
            {QStringLiteral("Name[fr]=Calculatrice"), QStringLiteral("Categories=Utility;Calculator;")});
        m_fixtures->addApp(QStringLiteral("org.example.Editor"), QStringLiteral("Editor"));
        // A connection is required even though no request is sent, as the next test shows.
        m_engines->connect(QStringLiteral("gpt"));
        // One prepared approval, since this test does not switch to fullAccess.
        m_prompter->answers = {PresetPrompter::once()};

        const QString answer = finish(AgentRuntime::run(QStringLiteral("gpt"), QString(), QString(), {},
                                                        QStringLiteral("ouvre la calculatrice"), std::nullopt, {},
                                                        [this](const QString &line) { m_progress << line; }));
        QCOMPARE(answer, QStringLiteral("Application ouverte : Calculatrice"));
        QCOMPARE(m_progress, QStringList{QStringLiteral("Ouvrir Calculatrice")});
        QCOMPARE(m_prompter->shown.size(), 1);
        QCOMPARE(m_prompter->shown.first().title, QStringLiteral("Ouvrir une application"));
        // The comparison covers the whole record, so the probe must report the path of exactly
        // this desktop file and nothing more.
        QTRY_COMPARE(m_fixtures->probeOutput(), QStringLiteral("desktop=") + file + QLatin1Char('\n'));
        QCOMPARE(m_engines->server.requestCount(), 0);
        QCOMPARE(TavrelActionHistory::shared().records().size(), 1);
    }

    void directOpeningNeedsAConnectedEngine()
    {
        m_fixtures->addApp(QStringLiteral("org.example.Reckoner"), QStringLiteral("Calculatrice"),
                           {QStringLiteral("Categories=Calculator;")});
        // Nothing here calls connect for claude. The application's name fits the request exactly,
        // so the missing connection alone stops the run, and it does so before a prompt or a
        // launch.
        QCOMPARE(failureOf(AgentRuntime::run(QStringLiteral("claude"), QString(), QString(), {},
                                             QStringLiteral("Ouvre la calculatrice."), std::nullopt)),
                 QStringLiteral("Connectez Claude dans Connexions."));
        QVERIFY(m_prompter->shown.isEmpty());
        QVERIFY(m_fixtures->probeOutput().isEmpty());
        QCOMPARE(m_engines->server.requestCount(), 0);
    }

    // Two calculators and no exact name: the engine decides.
    void ambiguousOpeningGoesThroughTheEngine()
    {
        // Neither name contains the requested word; the two entries share only the Calculator
        // category, so that category leaves two candidates.
        m_fixtures->addApp(QStringLiteral("org.example.One"), QStringLiteral("Reckoner One"),
                           {QStringLiteral("Categories=Calculator;")});
        m_fixtures->addApp(QStringLiteral("org.example.Two"), QStringLiteral("Reckoner Two"),
                           {QStringLiteral("Categories=Calculator;")});
        m_engines->connect(QStringLiteral("gpt"));
        m_engines->server.enqueue("POST", QStringLiteral("/v1/chat/completions"),
                                  Engines::chatReply(decision("reply", {}, "Laquelle ?")));
        QCOMPARE(finish(AgentRuntime::run(QStringLiteral("gpt"), QString(), QString(), {},
                                          QStringLiteral("ouvre la calculatrice"), std::nullopt)),
                 QStringLiteral("Laquelle ?"));
        QCOMPARE(m_engines->chatRequests().size(), 1);
    }

private:
    // Qt Test runs all the test functions on one object of this class, so these are pointers that
    // init can fill afresh, and the progress lines have to be cleared by hand.
    std::unique_ptr<ComputerSandbox> m_sandbox;
    std::unique_ptr<Engines> m_engines;
    std::unique_ptr<DesktopFixtures> m_fixtures;
    std::unique_ptr<PresetPrompter> m_prompter;
    QStringList m_progress;
};

QTEST_GUILESS_MAIN(AgentRunTest)
#include "AgentRunTest.moc"
