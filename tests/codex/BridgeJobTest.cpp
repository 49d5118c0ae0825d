/*
 * Runs whole bridge jobs against a scripted fake Codex and checks what the program was given, what
 * the job made of its output, and what is left once it ends. Most tests script the fake, run one
 * request to its end with runJob(), then compare the reply or error with the fake's log. Tests
 * that step in while the child is alive hold the job in a shared pointer, start it through a
 * JobRun and wait for a log record before they cancel. The search for a sign-in address is also
 * tested directly on bytes, without a process.
 */
#include "CodexTestSupport.h"
#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/codex/BridgeJobs.h"

#include "Tavrel/codex/BridgeAnswer.h"
#include "Tavrel/codex/BridgeOperations.h"
#include "Tavrel/codex/ZefraCodexSession.h"
#include "tests/support/TempXdg.h"

#include <QDir>
#include <QFileInfo>
#include "Tavrel/platform/AppLanguage.h"

#include <QTest>

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// One line of output as Codex writes it: a completed item of the agent_message type, in compact
// JSON so that the event stays on a single line.
QString agentMessage(const QString &text)
{
    return compact(line(QStringLiteral("item.completed"),
                        {{QStringLiteral("item"), QJsonObject{{QStringLiteral("type"), QStringLiteral("agent_message")},
                                                              {QStringLiteral("text"), text}}}}));
}

// Script for the "exec" command: the fake prints these lines and ends with the given status. The
// status defaults to 0 because most callers test the text.
QJsonObject exec(const QStringList &stdoutLines, int exitCode = 0)
{
    return QJsonObject{
        {QStringLiteral("exec"), QJsonObject{{QStringLiteral("stdout"), QJsonArray::fromStringList(stdoutLines)},
                                             {QStringLiteral("exit"), exitCode}}}};
}

// Deadlines long enough for a sanitizer-built child on a loaded machine; the
// tests about deadlines set their own short ones.
BridgeOptions shortOptions()
{
    BridgeOptions options;
    options.commandTimeout = 60s;
    options.requestTimeout = 60s;
    options.grace = 200ms;
    return options;
}

QMap<QString, QString> ask(const QString &prompt)
{
    return {{QStringLiteral("op"), QStringLiteral("ask")}, {QStringLiteral("prompt"), prompt}};
}

// Lists the jobs' working folders in the temporary directory. The entries come sorted by name, so
// a listing from before a run can be compared directly with one from after it.
QStringList runFolders()
{
    return QDir(QDir::tempPath()).entryList({QStringLiteral("Holvaner-*")}, QDir::Dirs);
}

} // namespace

class BridgeJobTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The messages compared are the French keys.
    void initTestCase() { AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")}); }

    // Follows one request with every setting through to the child: its arguments, environment,
    // input and working folder.
    void askSendsExactCommandEnvironmentAndInput()
    {
        TempXdg xdg;
        FakeCodex fake;
        fake.play(exec({agentMessage(QStringLiteral("Bonjour"))}));
        // Three variables with three fates: the key must be dropped, CODEX_HOME must be replaced,
        // and the last must pass through.
        qputenv("OPENAI_API_KEY", "secret");
        qputenv("CODEX_HOME", "/elsewhere");
        qputenv("KEEP_ME", "yes");
        // Taken before the job exists, so that its folder would show up as a difference if it
        // stayed behind.
        const QStringList before = runFolders();
        BridgeJob job(shortOptions());
        QMap<QString, QString> request = ask(QStringLiteral("Quelle heure ? é"));
        request.insert(QStringLiteral("model"), QStringLiteral("gpt-5"));
        request.insert(QStringLiteral("effort"), QStringLiteral("high"));
        // The request says "priority", but the command line must say service_tier="fast" and
        // enable fast_mode.
        request.insert(QStringLiteral("serviceTier"), QStringLiteral("priority"));
        // The schema is handed over as a file in the working folder. The arguments hold its path
        // and not its text.
        request.insert(QStringLiteral("schema"), QStringLiteral("{\"type\":\"object\"}"));
        const JobRun run = runJob(job, request);
        // Unset before the first check: a failing check returns from the test, and later tests
        // would inherit the variables.
        qunsetenv("OPENAI_API_KEY");
        qunsetenv("CODEX_HOME");
        qunsetenv("KEEP_ME");
        QVERIFY2(!run.failed(), qPrintable(run.error()));
        QCOMPARE(run.object().value(QStringLiteral("text")).toString(), QStringLiteral("Bonjour"));
        QCOMPARE(run.object().value(QStringLiteral("model")).toString(), QStringLiteral("gpt-5"));

        const QList<QJsonObject> starts = fake.log(QStringLiteral("start"));
        QCOMPARE(starts.size(), 1);
        QStringList argv;
        for (const QJsonValue &value : starts.first().value(QStringLiteral("argv")).toArray())
            argv << value.toString();
        // The folder's name changes from run to run, so it is taken from the argument after -C.
        // Were -C missing, indexOf() would give -1 and this would read argument 0, which the next
        // check refuses for its name.
        const QString folder = argv.at(argv.indexOf(QStringLiteral("-C")) + 1);
        QVERIFY(QFileInfo(folder).fileName().startsWith(QStringLiteral("Holvaner-")));
        // Compared in full, so order and repetition count: the credential store setting stands
        // once before the subcommand and once after it. The final "-" stands where a prompt could
        // be, as the prompt goes through standard input.
        const QStringList expected{QStringLiteral("-c"),
                                   QStringLiteral("cli_auth_credentials_store=\"file\""),
                                   QStringLiteral("exec"),
                                   QStringLiteral("--ignore-user-config"),
                                   QStringLiteral("--json"),
                                   QStringLiteral("--ephemeral"),
                                   QStringLiteral("--sandbox"),
                                   QStringLiteral("read-only"),
                                   QStringLiteral("--skip-git-repo-check"),
                                   QStringLiteral("--disable"),
                                   QStringLiteral("shell_tool"),
                                   QStringLiteral("--disable"),
                                   QStringLiteral("code_mode"),
                                   QStringLiteral("--disable"),
                                   QStringLiteral("apps"),
                                   QStringLiteral("-c"),
                                   QStringLiteral("cli_auth_credentials_store=\"file\""),
                                   QStringLiteral("--model"),
                                   QStringLiteral("gpt-5"),
                                   QStringLiteral("-c"),
                                   QStringLiteral("model_reasoning_effort=\"high\""),
                                   QStringLiteral("-c"),
                                   QStringLiteral("service_tier=\"fast\""),
                                   QStringLiteral("--enable"),
                                   QStringLiteral("fast_mode"),
                                   QStringLiteral("--output-schema"),
                                   folder + QStringLiteral("/response-schema.json"),
                                   QStringLiteral("-C"),
                                   folder,
                                   QStringLiteral("-")};
        QCOMPARE(argv, expected);

        // The child works with the session's own directory, whatever the caller's CODEX_HOME says,
        // and never sees the caller's key.
        const QJsonObject env = starts.first().value(QStringLiteral("env")).toObject();
        QVERIFY(!env.contains(QStringLiteral("OPENAI_API_KEY")));
        QCOMPARE(env.value(QStringLiteral("CODEX_HOME")).toString(), ZefraCodexSession::directory());
        QCOMPARE(env.value(QStringLiteral("KEEP_ME")).toString(), QStringLiteral("yes"));
        // The accented letter shows that the prompt travels as UTF-8.
        QCOMPARE(fake.log(QStringLiteral("input")).first().value(QStringLiteral("stdin")).toString(),
                 QStringLiteral("Quelle heure ? é"));
        // Qt writes permissions as one hexadecimal digit per class of user. The two lowest digits
        // belong to the group and to others, and both must be empty.
        QCOMPARE(QFileInfo(ZefraCodexSession::directory()).permissions() & 0x0077, 0);
        QCOMPARE(runFolders(), before); // removed after the run
    }

    // A row gives the printed lines and the exit status, then either the text or the error
    // expected. An empty error column stands for success.
    void answersAreReadFromEvents_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        const QString turnFailedY =
            compact(line(QStringLiteral("turn.failed"),
                         {{QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), QStringLiteral("y")}}}}));
        const QString errorX =
            compact(line(QStringLiteral("error"), {{QStringLiteral("message"), QStringLiteral("x")}}));
        // A line that is not JSON is skipped, and the messages around it are joined with a blank
        // line between them.
        QTest::newRow("joined") << QStringList{agentMessage(QStringLiteral("A")), QStringLiteral("not json"),
                                               agentMessage(QStringLiteral("B"))}
                                << 0 << QStringLiteral("A\n\nB") << QString();
        // A status of 0 is not enough: without any message there is no answer, and the job fails.
        QTest::newRow("exit 0 without messages")
            << QStringList{} << 0 << QString() << QStringLiteral("Codex n’a pas pu répondre.");
        // An error event is not final. When a message follows and the program ends with 0, the
        // answer stands.
        QTest::newRow("error then success")
            << QStringList{errorX, agentMessage(QStringLiteral("ok"))} << 0 << QStringLiteral("ok") << QString();
        // Two failures are reported, x and then y. The later one is shown.
        QTest::newRow("last failure text") << QStringList{errorX, turnFailedY} << 1 << QString() << QStringLiteral("y");
        // A message was printed, but the status is not 0, so the text is dropped. No event told
        // the reason, which leaves the general error.
        QTest::newRow("failing status with a message") << QStringList{agentMessage(QStringLiteral("A"))} << 2
                                                       << QString() << QStringLiteral("Codex n’a pas pu répondre.");
    }

    void answersAreReadFromEvents()
    {
        QFETCH(QStringList, lines);
        QFETCH(int, exitCode);
        QFETCH(QString, text);
        QFETCH(QString, error);
        TempXdg xdg;
        FakeCodex fake;
        fake.play(exec(lines, exitCode));
        BridgeJob job(shortOptions());
        const JobRun run = runJob(job, ask(QStringLiteral("q")));
        if (error.isEmpty()) {
            QVERIFY2(!run.failed(), qPrintable(run.error()));
            QCOMPARE(BridgeAnswer::fromReply(run.reply()).text, text);
            // The request names no model, and the reply then says "Codex".
            QCOMPARE(run.object().value(QStringLiteral("model")).toString(), QStringLiteral("Codex"));
        } else {
            QCOMPARE(run.error(), error);
        }
    }

    void usageComesFromTheLastTurnAndIsRecorded()
    {
        TempXdg xdg;
        FakeCodex fake;
        const QJsonObject usage{{QStringLiteral("input_tokens"), 12}, {QStringLiteral("output_tokens"), 5}};
        fake.play(exec({agentMessage(QStringLiteral("A")),
                        compact(line(QStringLiteral("turn.completed"), {{QStringLiteral("usage"), usage}}))}));
        QList<CodexUsageEvent> events;
        BridgeJob::setUsageRecorder([&](const CodexUsageEvent &event) { events.append(event); });
        BridgeJob job(shortOptions());
        QMap<QString, QString> request = ask(QStringLiteral("q"));
        // The model is present but empty, unlike a request without one. The reply below keeps it
        // empty instead of saying "Codex".
        request.insert(QStringLiteral("model"), QString());
        const JobRun run = runJob(job, request);
        // The recorder is static and its lambda refers to the local list. It is taken away before
        // the first check, since a failing check would return and leave it pointing at a list that
        // is gone.
        BridgeJob::setUsageRecorder({});
        QVERIFY2(!run.failed(), qPrintable(run.error()));
        // The reply carries the usage object as the program printed it, while the recorder
        // receives the numbers read from it.
        QCOMPARE(run.object().value(QStringLiteral("usage")).toObject(), usage);
        QCOMPARE(run.object().value(QStringLiteral("model")).toString(), QString());
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().inputTokens, std::optional<qint64>(12));
        QCOMPARE(events.first().outputTokens, std::optional<qint64>(5));
        // A count the program did not give stays absent and is not turned into 0.
        QCOMPARE(events.first().cachedTokens, std::nullopt);
    }

    // The settings are checked before anything is launched, so the fake's log stays completely
    // empty. The message speaks of the model even though the effort is what is wrong here.
    void invalidSettingsStartNothing()
    {
        TempXdg xdg;
        FakeCodex fake;
        fake.play(exec({agentMessage(QStringLiteral("A"))}));
        BridgeJob job(shortOptions());
        QMap<QString, QString> request = ask(QStringLiteral("q"));
        request.insert(QStringLiteral("effort"), QString(100, QLatin1Char('a')));
        QCOMPARE(runJob(job, request).error(), QStringLiteral("Modèle invalide."));
        QVERIFY(fake.log().isEmpty());
    }

    // The cap is the first size refused: with a cap of 100,000 bytes, 99,999 pass and 100,000 do
    // not.
    void outputCapIsExact_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("one byte under") << 99'999 << true;
        QTest::newRow("at the cap") << 100'000 << false;
    }

    void outputCapIsExact()
    {
        QFETCH(int, bytes);
        QFETCH(bool, accepted);
        TempXdg xdg;
        FakeCodex fake;
        // "bytes" is written without a line feed: the last event line's
        // length decides nothing, only the total does.
        fake.play(QJsonObject{{QStringLiteral("logout"), QJsonObject{{QStringLiteral("bytes"), bytes}}}});
        BridgeOptions options = shortOptions();
        options.outputCap = 100'000;
        BridgeJob job(options);
        const JobRun run = runJob(job, {{QStringLiteral("op"), QStringLiteral("disconnect")}});
        if (accepted) {
            QVERIFY2(!run.failed(), qPrintable(run.error()));
            QVERIFY(!job.isCancelled());
        } else {
            // Too much output cancels the job from within, yet the run still reports the size as
            // its error and not a plain cancellation.
            QCOMPARE(run.error(), QStringLiteral("Le fichier est trop volumineux."));
            QVERIFY(job.isCancelled());
        }
    }

    // The second row makes the child outlast the first signal, so the job has to wait out its 200
    // ms of grace and then end it by force.
    void cancelStopsTheChildAndItsGroup_data()
    {
        QTest::addColumn<bool>("ignoreTerm");
        QTest::newRow("honours SIGTERM") << false;
        QTest::newRow("ignores SIGTERM") << true;
    }

    // The fake hangs after starting a child of its own. Cancelling must end both, not just the
    // process the job launched.
    void cancelStopsTheChildAndItsGroup()
    {
        QFETCH(bool, ignoreTerm);
        TempXdg xdg;
        FakeCodex fake;
        fake.play(QJsonObject{{QStringLiteral("exec"), QJsonObject{{QStringLiteral("hang"), true},
                                                                   {QStringLiteral("spawnChild"), true},
                                                                   {QStringLiteral("ignoreTerm"), ignoreTerm}}}});
        auto job = std::make_shared<BridgeJob>(shortOptions());
        JobRun run(job->run(ask(QStringLiteral("q"))));
        // Once the input is logged the program is well under way, and the records of its start and
        // its child can be read below.
        QTRY_VERIFY_WITH_TIMEOUT(!fake.log(QStringLiteral("input")).isEmpty(), 60'000);
        QVERIFY(!run.finished());
        const qint64 pid = fake.log(QStringLiteral("start")).first().value(QStringLiteral("pid")).toInteger();
        const qint64 child = fake.log(QStringLiteral("child")).first().value(QStringLiteral("child")).toInteger();
        // Both are seen alive first; otherwise finding them gone later would prove nothing.
        QVERIFY(!processGone(pid));
        QVERIFY(!processGone(child));
        job->cancel();
        run.wait();
        QVERIFY(run.cancelled());
        // No polling here: the job must not finish before its direct child has ended.
        QVERIFY(processGone(pid));
        QTRY_VERIFY(processGone(child)); // SIGKILL is delivered asynchronously
        job->cancel();                   // harmless after the end
    }

    // Cancelling twice is the same as cancelling once, and the job stays cancelled for whatever it
    // is asked next.
    void cancelledJobStartsNoChild()
    {
        TempXdg xdg;
        FakeCodex fake;
        fake.play(exec({agentMessage(QStringLiteral("A"))}));
        BridgeJob job(shortOptions());
        job.cancel();
        job.cancel();
        QVERIFY(runJob(job, ask(QStringLiteral("q"))).cancelled());
        // "connect" begins with a different command than "ask", so it is checked that this way
        // launches nothing either.
        QVERIFY(runJob(job, {{QStringLiteral("op"), QStringLiteral("connect")}}).cancelled());
        QVERIFY(fake.log().isEmpty());
    }

    // The child says nothing and never ends, so the command's own deadline has to stop it.
    void silentChildTimesOut()
    {
        TempXdg xdg;
        FakeCodex fake;
        fake.play(QJsonObject{{QStringLiteral("exec"), QJsonObject{{QStringLiteral("hang"), true}}}});
        BridgeOptions options = shortOptions();
        options.commandTimeout = 300ms;
        BridgeJob job(options);
        const JobRun run = runJob(job, ask(QStringLiteral("q")));
        QCOMPARE(run.error(), QStringLiteral("Le délai de réponse est dépassé."));
        // A timeout leaves the job cancelled, although the run's error names the delay.
        QVERIFY(job.isCancelled());
        // A child slowed down enough may be stopped before it logs its start.
        for (const QJsonObject &start : fake.log(QStringLiteral("start")))
            QVERIFY(processGone(start.value(QStringLiteral("pid")).toInteger()));
    }

    void childThatExitsBeforeReadingFailsTheJob()
    {
        TempXdg xdg;
        FakeCodex fake;
        fake.play(QJsonObject{{QStringLiteral("exec"), QJsonObject{{QStringLiteral("readStdin"), false},
                                                                   {QStringLiteral("stdout"),
                                                                    QJsonArray{agentMessage(QStringLiteral("A"))}}}}});
        BridgeJob job(shortOptions());
        // Larger than a pipe's buffer, so the write meets the closed pipe.
        const JobRun run = runJob(job, ask(QString(4 * 1024 * 1024, QLatin1Char('p'))));
        // The program did print an answer, but it never read the question, so the answer must not
        // count.
        QCOMPARE(run.error(), QStringLiteral("Codex s’est arrêté avant de lire la demande."));
    }

    void missingCodexIsReported()
    {
        TempXdg xdg;
        // A path inside the test's own folder where no program exists, so the result does not
        // depend on whether Codex is installed.
        BridgeJobs::setExecutableForTesting(xdg.root() + QStringLiteral("/no-codex"));
        const QString expected = QStringLiteral("Installez Codex sur cet ordinateur, puis réessayez.");
        // Even an operation nobody knows gives the message about the missing program: the program
        // is looked for before the operation is judged.
        for (const QString &op :
             {QStringLiteral("connect"), QStringLiteral("ask"), QStringLiteral("models"), QStringLiteral("whatever")}) {
            BridgeJob job(shortOptions());
            QMap<QString, QString> request{{QStringLiteral("op"), op}, {QStringLiteral("prompt"), QStringLiteral("q")}};
            QCOMPARE(runJob(job, request).error(), expected);
        }
        // The override is static and would outlive this test, so it is cleared for those that
        // follow.
        BridgeJobs::setExecutableForTesting(std::nullopt);
    }

    void failedSignInSaysWhy_data()
    {
        QTest::addColumn<QJsonArray>("output");
        QTest::addColumn<QString>("error");
        // The reason is the line that speaks of an error, neither the first line nor the last, and
        // the colour codes around it are removed.
        QTest::newRow("exchange refused")
            << QJsonArray{"Starting local login server on http://localhost:1455.",
                          "\u001b[31mError logging in: token exchange failed: 403 Forbidden\u001b[0m", "Bye"}
            << QStringLiteral("La connexion à Codex a échoué : Error logging in: token exchange failed: 403 Forbidden");
        // The reason is cut to 300 characters: "error " makes 6, then 293 of the 400 letters, then
        // the ellipsis.
        QTest::newRow("long reason") << QJsonArray{QStringLiteral("error ") + QString(400, QLatin1Char('x'))}
                                     << QStringLiteral("La connexion à Codex a échoué : error ") +
                                            QString(293, QLatin1Char('x')) + QChar(0x2026);
    }

    void failedSignInSaysWhy()
    {
        QFETCH(QJsonArray, output);
        QFETCH(QString, error);
        TempXdg xdg;
        FakeCodex fake;
        // A status of 1 from "login status" means not signed in, so "connect" goes on to "login",
        // whose failure is the one reported.
        fake.play(QJsonObject{
            {QStringLiteral("login status"), QJsonObject{{QStringLiteral("exit"), 1}}},
            {QStringLiteral("login"), QJsonObject{{QStringLiteral("exit"), 1}, {QStringLiteral("stdout"), output}}},
        });
        BridgeJob job(shortOptions());
        QCOMPARE(runJob(job, {{QStringLiteral("op"), QStringLiteral("connect")}}).error(), error);
    }

    // The address the program prints reaches the caller while the sign-in
    // still waits; only an https address counts.
    void signInAddressWhileWaiting_data()
    {
        QTest::addColumn<QJsonArray>("output");
        QTest::addColumn<QString>("address");
        // The local http address comes first and is passed over. The colour codes are left out of
        // the result, while the escaped %20 stays as printed.
        QTest::newRow("Codex's own words")
            << QJsonArray{"Starting local login server on http://localhost:1455.",
                          "If your browser did not open, navigate to this URL to authenticate:",
                          "\u001b[94mhttps://auth.openai.com/oauth/authorize?client_id=app&state=x%20y\u001b[0m"}
            << QStringLiteral("https://auth.openai.com/oauth/authorize?client_id=app&state=x%20y");
        // The full stop ends the sentence and is no part of the address.
        QTest::newRow("end of a sentence")
            << QJsonArray{"Open https://auth.example.test/login."} << QStringLiteral("https://auth.example.test/login");
        // Neither a plain http address nor another scheme counts, so the caller must be told
        // nothing.
        QTest::newRow("no https address")
            << QJsonArray{"Open http://localhost:1455 or javascript:alert(1)"} << QString();
    }

    void signInAddressWhileWaiting()
    {
        QFETCH(QJsonArray, output);
        QFETCH(QString, address);
        TempXdg xdg;
        FakeCodex fake;
        fake.play(QJsonObject{
            {QStringLiteral("login status"), QJsonObject{{QStringLiteral("exit"), 1}}},
            {QStringLiteral("login"), QJsonObject{{QStringLiteral("stdout"), output}, {QStringLiteral("hang"), true}}},
        });
        // The job is shared because it is cancelled below while its run is still under way.
        auto job = std::make_shared<BridgeJob>(shortOptions());
        QStringList told;
        job->onSignInAddress([&told](const QString &shown) { told.append(shown); });
        JobRun run(job->run({{QStringLiteral("op"), QStringLiteral("connect")}}));
        // Two starts are "login status" and then "login", the command that prints the address and
        // hangs.
        QTRY_VERIFY_WITH_TIMEOUT(fake.log(QStringLiteral("start")).size() == 2, 60'000);
        if (!address.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(told, QStringList{address}, 60'000);
        // The address was told and the sign-in is still waiting, which is what makes it useful to
        // the caller.
        QVERIFY(!run.finished());
        job->cancel();
        run.wait();
        QVERIFY(run.cancelled());
        // Gives a late or repeated notice the chance to arrive, so the comparison below shows that
        // the address was told once, or not at all where there is none.
        QCoreApplication::processEvents();
        QCOMPARE(told, address.isEmpty() ? QStringList() : QStringList{address});
    }

    // The output read a piece at a time, the search going on from where the
    // previous piece ended: after each piece, what the whole output so far
    // gives, for pieces of every size.
    void signInAddressAsTheOutputGrows_data()
    {
        // The rows give no expected address. The search over the whole output serves as the
        // measure, and the step-by-step search has to agree with it.
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("Codex's own words")
            << QByteArray("Starting local login server on http://localhost:1455.\nIf your browser did not open, "
                          "navigate to this URL:\n\x1b[94mhttps://auth.openai.com/oauth/authorize?client_id=app&"
                          "state=x%20y\x1b[0m\n");
        QTest::newRow("end of a sentence") << QByteArray("Open https://auth.example.test/login. Then wait.");
        QTest::newRow("no https address") << QByteArray("Open http://localhost:1455 or javascript:alert(1)\n");
        // A scheme with nothing behind it is no address. The search must go on past it.
        QTest::newRow("a scheme alone, then an address")
            << QByteArray("see https:// and https://auth.example.test/x\n");
        // The first candidate has a broken percent escape, so a search that gave up there would
        // miss the second.
        QTest::newRow("the first address not one, then one")
            << QByteArray("https://%zz\thttps://auth.example.test/x\n");
        // Nothing follows the address, so its end is the end of the output.
        QTest::newRow("an address at the very end") << QByteArray("go to https://auth.example.test/a/b");
        // False starts that run into each other: a search resuming too far along could skip the
        // place where the real scheme begins.
        QTest::newRow("schemes overlapping") << QByteArray("httpshttps://https://auth.example.test\n");
        // Some bytes form no valid UTF-8, so positions in the bytes and in the decoded text may
        // differ.
        QTest::newRow("text that is not UTF-8")
            << QByteArray("\xff\xfe https://auth.example.test/\xc3\xa9t\xc3 https://b.test\n");
        // Holds a no-break space, an em space and a vertical tab, so both ways of searching must
        // agree on what ends an address.
        QTest::newRow("spaces beyond ASCII") << QByteArray("https://a.test/\xc2\xa0x\xe2\x80\x83y\x0bz\n");
    }

    void signInAddressAsTheOutputGrows()
    {
        QFETCH(QByteArray, output);
        // Every piece size is tried, from one byte to the whole output, so a cut falls at each
        // possible place in the text.
        for (qsizetype piece = 1; piece <= output.size(); ++piece) {
            // The search remembers where it stopped, so each piece size needs a fresh one.
            BridgeOperations::SignInSearch search;
            // The size grows by one piece and is held to the output's length: for 10 bytes in
            // pieces of 4 it is 4, 8, then 10. The loop has no condition of its own and ends
            // through the break below.
            for (qsizetype size = piece;; size = std::min(size + piece, output.size())) {
                const QByteArray read = output.left(size);
                // The whole output so far is passed each time and not just the new piece. The
                // search object alone knows how much was already looked at.
                const QString found = BridgeOperations::signInAddressIn(read, search);
                QCOMPARE(found, BridgeOperations::signInAddressIn(read));
                // Found: the sign-in stops looking.
                if (!found.isEmpty() || size == output.size())
                    break;
            }
        }
    }

    // An address longer than any sign-in's is not looked at again and again
    // as the output grows: it is none.
    void signInAddressTooLongIsNone()
    {
        // The part before the letters is 26 characters long, and 20 KiB of letters follow, so the
        // address ends up well beyond the 16 KiB checked below.
        const QByteArray output = "https://auth.example.test/" + QByteArray(20 * 1024, 'a') + "\n";
        BridgeOperations::SignInSearch search;
        // The sizes run from 1,024 to 20,480. At 1,024 the address is 26 characters and 998
        // letters, at 16,384 it is still given whole, and from 17,408 on there is none. An address
        // that reaches the end of the output counts although nothing closes it yet.
        for (qsizetype size = 1024; size < output.size(); size += 1024)
            QCOMPARE(BridgeOperations::signInAddressIn(output.left(size), search),
                     size <= 16 * 1024
                         ? QStringLiteral("https://auth.example.test/") + QString(size - 26, QLatin1Char('a'))
                         : QString());
        // The line feed now closes the address, but it stays too long, and the search must not
        // bring it back.
        QCOMPARE(BridgeOperations::signInAddressIn(output, search), QString());
    }

    // An environment variable never chooses the program that receives the
    // user's prompts.
    void environmentChoosesNoProgram()
    {
        TempXdg xdg;
        qputenv("TAVREL_CODEX_PATH", FAKE_CODEX_PATH);
        // Stays empty when executable() throws because no Codex is found. An empty text differs
        // from the fake's path, so the test holds with or without Codex installed.
        QString chosen;
        try {
            chosen = BridgeJob::executable();
        } catch (const BridgeError &) {
        }
        // Removed before the check, so that a failure does not leave the variable set for later
        // tests.
        qunsetenv("TAVREL_CODEX_PATH");
        QVERIFY(chosen != QFileInfo(QStringLiteral(FAKE_CODEX_PATH)).absoluteFilePath());
    }

    // A row gives the operation, the exit statuses of "login status" and "login", the commands
    // expected in order, and the reply. An empty reply stands for a failed sign-in.
    void accountCommands_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<int>("statusExit");
        QTest::addColumn<int>("loginExit");
        QTest::addColumn<QStringList>("modes");
        QTest::addColumn<QString>("reply");
        // Already signed in, so no "login" may be started.
        QTest::newRow("connect, signed in")
            << "connect" << 0 << 0 << QStringList{"login status"} << R"({"connected":true})";
        QTest::newRow("connect, signs in")
            << "connect" << 1 << 0 << QStringList{"login status", "login"} << R"({"connected":true})";
        QTest::newRow("connect, browser not finished")
            << "connect" << 1 << 1 << QStringList{"login status", "login"} << QString();
        // For "status" an exit of 1 is an answer and not a failure: the reply says not connected.
        QTest::newRow("status") << "status" << 1 << 0 << QStringList{"login status"} << R"({"connected":false})";
        // The script below lets "logout" end with 1, and the reply still says disconnected.
        QTest::newRow("disconnect") << "disconnect" << 0 << 0 << QStringList{"logout"} << R"({"connected":false})";
    }

    void accountCommands()
    {
        QFETCH(QString, op);
        QFETCH(int, statusExit);
        QFETCH(int, loginExit);
        QFETCH(QStringList, modes);
        QFETCH(QString, reply);
        TempXdg xdg;
        FakeCodex fake;
        fake.play(QJsonObject{
            {QStringLiteral("login status"), QJsonObject{{QStringLiteral("exit"), statusExit}}},
            {QStringLiteral("login"), QJsonObject{{QStringLiteral("exit"), loginExit}}},
            {QStringLiteral("logout"), QJsonObject{{QStringLiteral("exit"), 1}}},
        });
        // Comes first so that the directory is there when the credential file is created in it.
        ZefraCodexSession::prepare();
        QFile auth(ZefraCodexSession::credentialFile());
        QVERIFY(auth.open(QIODevice::WriteOnly));
        // Closed, then made readable for everyone, so that finding 0600 at the end proves the job
        // narrowed the rights itself.
        auth.close();
        ::chmod(QFile::encodeName(auth.fileName()).constData(), 0644);
        BridgeJob job(shortOptions());
        const JobRun run = runJob(job, {{QStringLiteral("op"), op}});
        QStringList seen;
        for (const QJsonObject &start : fake.log(QStringLiteral("start"))) {
            QStringList argv;
            for (const QJsonValue &value : start.value(QStringLiteral("argv")).toArray())
                argv << value.toString();
            // Drops the leading -c and its credential store setting, which leaves the command's
            // own words, such as "login status".
            argv = argv.mid(2);
            seen << argv.join(QLatin1Char(' '));
        }
        // Which commands ran, and how the job ended, say where a run that
        // differs went another way.
        QVERIFY2(seen == modes, qPrintable(QStringLiteral("ran [%1], expected [%2]; job: %3")
                                               .arg(seen.join(QStringLiteral(", ")), modes.join(QStringLiteral(", ")),
                                                    run.failed() ? run.error() : QString::fromUtf8(run.reply()))));
        // Nobody is signed in on this row, so the test stops before the checks on the reply and
        // the file's rights.
        if (reply.isEmpty()) {
            // The program's error output says why.
            QCOMPARE(run.error(),
                     QStringLiteral("La connexion à Codex a échoué : diagnostics that must not reach the output"));
            return;
        }
        QVERIFY2(!run.failed(), qPrintable(run.error()));
        QCOMPARE(QString::fromUtf8(run.reply()), reply);
        // Applies to both rows that connect, so the rights are narrowed even when the user was
        // signed in already and no "login" ran.
        if (op == QStringLiteral("connect")) {
            struct stat info {};
            QCOMPARE(::stat(QFile::encodeName(auth.fileName()).constData(), &info), 0);
            // The mask keeps the permission bits and drops the file type that st_mode also holds.
            QCOMPARE(int(info.st_mode & 0777), 0600);
        }
    }
};

// Creates the QCoreApplication whose event loop the jobs, their deadlines and the polling checks
// run on, without a display.
QTEST_GUILESS_MAIN(BridgeJobTest)
#include "BridgeJobTest.moc"
