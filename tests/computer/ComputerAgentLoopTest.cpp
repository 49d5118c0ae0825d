/*
 * Runs ComputerAgentLoop::run with a scripted planner on one side and a lambda that performs the
 * actions on the other. In each round the loop gives the planner the transcript so far and perhaps
 * an image, checks the arguments of the decision, performs the action and adds the outcome to the
 * transcript; a reply ends the run and becomes its answer. The tests read the order of events from
 * what the planner was shown and what the Recorder noted. They cover the step limit, bad
 * arguments, failures, cancellation and the cut of a long transcript, and last the JSON form of a
 * decision.
 */
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/computer/ComputerAgentLoop.h"
#include "Tavrel/platform/TextUnits.h"
#include "tests/computer/ComputerTestSupport.h"

#include <QJsonDocument>
#include <QTest>

// A planner that plays a fixed list of decisions and records what it saw.
class ScriptedPlanner : public ComputerPlanner {
public:
    // Decisions are taken from the front, so what is left after a run was not asked for.
    QList<ComputerDecision> script;
    QStringList transcripts;
    QList<std::optional<QByteArray>> images;

    // The input is recorded before the script is checked, so the size of `transcripts` counts
    // every call, including one that ends in the error.
    QCoro::Task<ComputerDecision> decide(QString transcript, std::optional<QByteArray> image) override
    {
        transcripts.append(transcript);
        images.append(image);
        if (script.isEmpty())
            throw BridgeError(QStringLiteral("script ended"));
        co_return script.takeFirst();
    }
};

namespace {

// `arguments` is JSON text, not an object: the loop has to parse it, which lets a test pass
// malformed text as well.
ComputerDecision step(ComputerAction action, const QString &arguments = QStringLiteral("{}"),
                 const QString &reply = QStringLiteral("working"))
{
    return ComputerDecision{action, arguments, reply};
}

ComputerDecision replyWith(const QString &text)
{
    return ComputerDecision{ComputerAction::reply, QStringLiteral("{}"), text};
}

} // namespace

class ComputerAgentLoopTest : public QObject {
    Q_OBJECT

    struct Recorder {
        // Filled by the perform lambdas, so it holds just the actions that got past the check of
        // their arguments.
        QList<std::pair<ComputerAction, QJsonObject>> performed;
        QStringList progress;
    };

    // The returned function keeps a reference, so the recorder has to outlive the run.
    static ComputerAgentLoop::Progress progressInto(Recorder &recorder)
    {
        return [&recorder](const QString &line) { recorder.progress.append(line); };
    }

private Q_SLOTS:
    // An empty reply is a valid answer and ends the run like any other. The first decision sees an
    // empty transcript.
    void firstReplyEndsAtOnce()
    {
        ScriptedPlanner planner;
        planner.script = {replyWith(QString())};
        Recorder recorder;
        const QString answer = finish(ComputerAgentLoop::run(
            planner,
            [&](ComputerAction action, QJsonObject args) -> QCoro::Task<ComputerToolResult> {
                recorder.performed.append({action, args});
                co_return ComputerToolResult{};
            },
            progressInto(recorder)));
        QCOMPARE(answer, QString());
        QCOMPARE(planner.transcripts, QStringList{QString()});
        QVERIFY(recorder.performed.isEmpty());
        QVERIFY(recorder.progress.isEmpty());
    }

    // A screenshot at step 3 reaches the decision of step 4 only, even when
    // step 4 is refused for bad arguments.
    void imageGoesToTheNextDecisionOnly()
    {
        ScriptedPlanner planner;
        // Decisions count from 0 here: the screenshot is decision 2, so its image belongs to call
        // 3. That call returns the array "[1]", which is refused, and call 4 must not get the
        // image again.
        planner.script = {step(ComputerAction::listFiles),  step(ComputerAction::readFile, QStringLiteral("{\"path\":\"a\"}")),
                          step(ComputerAction::screenshot), step(ComputerAction::listFiles, QStringLiteral("[1]")),
                          step(ComputerAction::listFiles),  replyWith(QStringLiteral("fini"))};
        const QByteArray png("\x89PNG fake", 9);
        Recorder recorder;
        const QString answer = finish(ComputerAgentLoop::run(
            planner,
            [&](ComputerAction action, QJsonObject args) -> QCoro::Task<ComputerToolResult> {
                recorder.performed.append({action, args});
                if (action == ComputerAction::screenshot)
                    co_return ComputerToolResult{QStringLiteral("captured"), png, std::nullopt};
                co_return ComputerToolResult{QStringLiteral("ok"), std::nullopt, std::nullopt};
            },
            progressInto(recorder)));
        QCOMPARE(answer, QStringLiteral("fini"));
        QCOMPARE(planner.images.size(), 6);
        for (int index = 0; index < 6; ++index)
            QCOMPARE(planner.images[index].has_value(), index == 3);
        QCOMPARE(*planner.images[3], png);
        QCOMPARE(recorder.performed.size(), 4); // the "[1]" step did not run
        // Call 4 sees the refusal of decision 3 as the end of its transcript, which is how the
        // planner learns that nothing ran and what to correct.
        QVERIFY(
            planner.transcripts[4].endsWith(QStringLiteral("\nAction was NOT executed: arguments must be a valid JSON "
                                                           "object encoded as a string. Correct the parameters.")));
        QVERIFY(planner.transcripts[1].contains(QStringLiteral("\nAction: listFiles\nArguments: {}\nResult: ok")));
    }

    // None of these texts gives a JSON object: some are no complete JSON, others hold a value of
    // another kind. An object without members, "{}", is accepted elsewhere in these tests.
    void badArguments_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::newRow("empty") << "";
        QTest::newRow("null") << "null";
        QTest::newRow("array") << "[]";
        QTest::newRow("broken") << "{\"path\":";
        QTest::newRow("number") << "12";
    }

    // Bad arguments are not executed, get no progress line, but still count
    // against the step limit.
    void badArguments()
    {
        QFETCH(QString, arguments);
        ScriptedPlanner planner;
        // Uses up the limit with refused steps and puts a reply one place beyond it. If refusals
        // were free, that reply would be reached and the run would end without the error.
        for (int index = 0; index < ComputerAgentLoop::maxSteps; ++index)
            planner.script.append(step(ComputerAction::writeFile, arguments));
        planner.script.append(replyWith(QStringLiteral("too late")));
        Recorder recorder;
        try {
            finish(ComputerAgentLoop::run(
                planner,
                [&](ComputerAction action, QJsonObject args) -> QCoro::Task<ComputerToolResult> {
                    recorder.performed.append({action, args});
                    co_return ComputerToolResult{};
                },
                progressInto(recorder)));
            QFAIL("no step limit");
        } catch (const BridgeError &error) {
            QCOMPARE(
                error.message(),
                QStringLiteral("La limite d’étapes est atteinte. Veuillez vérifier le résultat avant de continuer."));
        }
        QVERIFY(recorder.performed.isEmpty());
        QVERIFY(recorder.progress.isEmpty());
        // One call per step and none after the limit, so the reply stays in the script.
        QCOMPARE(planner.transcripts.size(), ComputerAgentLoop::maxSteps);
    }

    // Sixteen actions, whatever their outcome, end with the limit; the 16th
    // ran before it. Failures become observations.
    void sixteenthActionRunsBeforeTheLimit()
    {
        ScriptedPlanner planner;
        // The steps are numbered from 1 to 16 through "n". The empty reply text leaves nothing
        // after the separator in the progress lines compared below.
        for (int index = 0; index < ComputerAgentLoop::maxSteps; ++index)
            planner.script.append(step(ComputerAction::runCommand, QStringLiteral("{\"n\":%1}").arg(index + 1), QString()));
        Recorder recorder;
        try {
            finish(ComputerAgentLoop::run(
                planner,
                [&](ComputerAction action, QJsonObject args) -> QCoro::Task<ComputerToolResult> {
                    // Recorded before the throw, so failed actions count too. Even numbers fail
                    // and odd ones succeed; n = 16 is thus a failure that still shows up in
                    // `performed`.
                    recorder.performed.append({action, args});
                    if (args.value(QStringLiteral("n")).toInt() % 2 == 0)
                        throw BridgeError(QStringLiteral("Argument manquant : command"));
                    co_return ComputerToolResult{QStringLiteral("Exit: 0\n")};
                },
                progressInto(recorder)));
            QFAIL("no step limit");
        } catch (const BridgeError &) {
        }
        // The literal 16 fixes the limit itself; comparing with maxSteps would pass for whatever
        // value it had.
        QCOMPARE(recorder.performed.size(), 16);
        QCOMPARE(recorder.performed.last().second.value(QStringLiteral("n")).toInt(), 16);
        QCOMPARE(recorder.progress.first(), QStringLiteral("Étape 1 · "));
        QCOMPARE(recorder.progress.last(), QStringLiteral("Étape 16 · "));
        // Call 2 comes right after n = 2, the first failing action. A BridgeError from an action
        // is told to the planner and the run goes on.
        QVERIFY(planner.transcripts[2].endsWith(QStringLiteral("\nAction failed: Argument manquant : command")));
    }

    // A refusal inside perform ends the whole run; nothing else is asked.
    void cancelFromPerformEndsTheRun()
    {
        ScriptedPlanner planner;
        planner.script = {step(ComputerAction::writeFile), step(ComputerAction::listFiles), replyWith(QStringLiteral("no"))};
        Recorder recorder;
        // Unlike a BridgeError, a CancellationError is not turned into an observation: it leaves
        // run() after one action and one decision.
        QVERIFY_THROWS_EXCEPTION(CancellationError,
                                 finish(ComputerAgentLoop::run(
                                     planner,
                                     [&](ComputerAction action, QJsonObject args) -> QCoro::Task<ComputerToolResult> {
                                         recorder.performed.append({action, args});
                                         throw CancellationError();
                                         // Not reached, but the lambda is a coroutine only because
                                         // of it. Without a co_ keyword the exception would be
                                         // thrown by the call itself and not come out of the
                                         // awaited task.
                                         co_return ComputerToolResult{};
                                     },
                                     progressInto(recorder))));
        QCOMPARE(recorder.performed.size(), 1);
        QCOMPARE(planner.transcripts.size(), 1);
    }

    void cancellationDuringAnActionDropsItsResult()
    {
        ScriptedPlanner planner;
        planner.script = {step(ComputerAction::listFiles), replyWith(QStringLiteral("no"))};
        Cancellation source;
        QVERIFY_THROWS_EXCEPTION(CancellationError, finish(ComputerAgentLoop::run(
                                                        planner,
                                                        [&](ComputerAction, QJsonObject) -> QCoro::Task<ComputerToolResult> {
                                                            // The action still returns normally after the
                                                            // cancel, so the loop itself has to notice the token
                                                            // before it uses the result. A single planner call
                                                            // proves that "late" was not passed on.
                                                            source.cancel();
                                                            co_return ComputerToolResult{QStringLiteral("late")};
                                                        },
                                                        {}, source.token())));
        QCOMPARE(planner.transcripts.size(), 1);
    }

    void plannerErrorEndsTheRun()
    {
        ScriptedPlanner planner; // an empty script throws at once
        try {
            // Both callbacks may be empty here, because the planner fails before there is an
            // action to perform or progress to report. Its error comes out of run() unchanged.
            finish(ComputerAgentLoop::run(planner, {}, {}));
            QFAIL("no error");
        } catch (const BridgeError &error) {
            QCOMPARE(error.message(), QStringLiteral("script ended"));
        }
    }

    // The transcript keeps its last 11,000 user-perceived characters: a
    // family emoji joined by ZWJ counts as one and is never split.
    void transcriptCutKeepsWholeCharacters()
    {
        // Four emoji of two UTF-16 code units each and three joiners make 4 × 2 + 3 = 11 code
        // units for one visible character.
        const QString family = QStringLiteral("👨‍👩‍👧‍👦");
        QCOMPARE(TextUnits::graphemeCount(family), 1);
        ScriptedPlanner planner;
        planner.script = {step(ComputerAction::readFile), step(ComputerAction::readFile), replyWith(QStringLiteral("done"))};
        const QString longArguments =
            QStringLiteral("{\"path\":\"") + QString(5000, QLatin1Char('p')) + QStringLiteral("\"}");
        // The JSON text is 9 + 5,000 + 2 = 5,011 characters long, well over the 2,000 that the
        // transcript keeps of the arguments.
        planner.script[1].arguments = longArguments;
        int call = 0;
        QJsonObject seen;
        finish(ComputerAgentLoop::run(planner,
                                 [&](ComputerAction, QJsonObject args) -> QCoro::Task<ComputerToolResult> {
                                     seen = args;
                                     // 11,500 emoji: a cut by code units would split one.
                                     if (++call == 1)
                                         co_return ComputerToolResult{family.repeated(11500)};
                                     co_return ComputerToolResult{QStringLiteral("tail")};
                                 },
                                 {}));
        const QString afterFirst = planner.transcripts[1];
        QCOMPARE(TextUnits::graphemeCount(afterFirst), ComputerAgentLoop::transcriptLimit);
        // The result alone is longer than the limit, so the action header before it and 500 of the
        // 11,500 emoji fall away at the front, and only whole emoji remain.
        QCOMPARE(afterFirst, family.repeated(11000));
        const QString afterSecond = planner.transcripts[2];
        QCOMPARE(TextUnits::graphemeCount(afterSecond), ComputerAgentLoop::transcriptLimit);
        // The cut at 2,000 characters affects just the transcript: its opening 9 characters are
        // followed by 1,991 of the letters. The action itself received the full path of 5,000, as
        // the last check shows.
        QVERIFY(afterSecond.contains(QStringLiteral("\nArguments: ") + longArguments.left(2000) +
                                     QStringLiteral("\nResult: tail")));
        QVERIFY(!afterSecond.contains(longArguments.left(2001)));
        QCOMPARE(seen.value(QStringLiteral("path")).toString().size(), 5000);
    }

    void decisionJson()
    {
        // `arguments` is a string that itself contains JSON, hence the double escaping. The
        // unknown key "extra" is ignored.
        const ComputerDecision decision =
            ComputerDecision::fromJson(QJsonDocument::fromJson("{\"action\":\"openApp\",\"arguments\":\"{\\\"name\\\":"
                                                          "\\\"Fichiers\\\"}\",\"reply\":\"J’ouvre\",\"extra\":1}")
                                      .object());
        QCOMPARE(decision.action, ComputerAction(ComputerAction::openApp));
        QCOMPARE(decision.arguments, QStringLiteral("{\"name\":\"Fichiers\"}"));
        QCOMPARE(ComputerDecision::fromJson(decision.toJson()), decision);
        // Refused in turn: an action name in the wrong case, arguments given as an object, a name
        // with a leading space, and missing arguments. Names have to match exactly; nothing is
        // trimmed or converted.
        const char *refused[] = {"{\"action\":\"OpenApp\",\"arguments\":\"{}\",\"reply\":\"\"}",
                                 "{\"action\":\"openApp\",\"arguments\":{},\"reply\":\"\"}",
                                 "{\"action\":\" openApp\",\"arguments\":\"{}\",\"reply\":\"\"}",
                                 "{\"action\":\"openApp\",\"reply\":\"\"}"};
        for (const char *text : refused)
            QVERIFY_THROWS_EXCEPTION(DecodingError, ComputerDecision::fromJson(QJsonDocument::fromJson(text).object()));
        // Fixes the number of actions and samples of their order, so adding, removing or moving an
        // action may require a change here.
        QCOMPARE(ComputerAction::allActions().size(), 17);
        QCOMPARE(ComputerAction::allActions().at(1), QStringLiteral("listApps"));
        QCOMPARE(ComputerAction::allActions().last(), QStringLiteral("homeAction"));
        QCOMPARE(ComputerAction(ComputerAction::clickPoint).historyTitle(), ComputerAction(ComputerAction::click).historyTitle());
    }
};

// No widgets are used, so a QCoreApplication is enough and the test runs without a display.
QTEST_GUILESS_MAIN(ComputerAgentLoopTest)
#include "ComputerAgentLoopTest.moc"
