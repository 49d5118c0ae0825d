/*
 * Checks the path from a planner prompt to a ComputerDecision. Codex and hosted engines reply in
 * free text, from which a JSON object is cut and decoded, with the arguments as a string of JSON
 * inside it. The on-device model instead fills the separate fields of LocalModelDecision, whose
 * decision() writes that same string from the fields its action uses. Tests of the pure steps
 * compare values directly; the others connect or script an engine on the fixture before the call,
 * then inspect the recorded request as well as the decision.
 */
#include "AgentsTestSupport.h"

#include "Tavrel/agents/AgentRuntime.h"
#include "Tavrel/agents/LocalModelDecision.h"
#include "Tavrel/engines/ProductRules.h"

#include <QTest>

// Lets the type travel through the test data table, where addColumn and QFETCH rely on Qt's
// meta-type system. The macro specializes a Qt template, so it has to stay at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(LocalModelDecision)

namespace {

// Text that is not a JSON object gives an empty object here, not an error.
QJsonObject parsed(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Starts a decision with just its action and a reply, so that each data row shows which parameters
// it sets and which stay absent.
LocalModelDecision typed(ComputerAction action)
{
    LocalModelDecision decision;
    decision.action = action;
    decision.reply = QStringLiteral("r");
    return decision;
}

} // namespace

class AgentDecisionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        m_sandbox = std::make_unique<ComputerSandbox>();
        m_engines = std::make_unique<Engines>();
    }
    void cleanup()
    {
        m_engines.reset();
        m_sandbox.reset();
    }

    void plannerPromptsAreWhole()
    {
        // The exact sizes pin the planner text: a lost line or a damaged character changes them,
        // and so does a deliberate edit, which has to update these numbers. The UTF-8 form is 4
        // bytes longer than the UTF-16 length because the text holds characters outside ASCII.
        // Fifteen line breaks with none at the end make sixteen lines.
        QCOMPARE(AgentRuntime::toolsDescription().toUtf8().size(), 3166);
        QCOMPARE(AgentRuntime::toolsDescription().size(), 3162);
        QCOMPARE(AgentRuntime::toolsDescription().count(QLatin1Char('\n')), 15);
        QVERIFY(!AgentRuntime::toolsDescription().endsWith(QLatin1Char('\n')));
        QCOMPARE(AgentRuntime::localModelToolsDescription().toUtf8().size(), 1690);
        QCOMPARE(AgentRuntime::localModelToolsDescription().count(QLatin1Char('\n')), 8);
    }

    void schemaNamesTheThreeStrings()
    {
        const QJsonObject schema = parsed(AgentRuntime::decisionSchema());
        QCOMPARE(schema.value(QStringLiteral("type")).toString(), QStringLiteral("object"));
        // The default of true makes a missing key fail too: only an explicit false passes.
        QCOMPARE(schema.value(QStringLiteral("additionalProperties")).toBool(true), false);
        QCOMPARE(schema.value(QStringLiteral("required")).toArray(),
                 (QJsonArray{QStringLiteral("action"), QStringLiteral("arguments"), QStringLiteral("reply")}));
        const QJsonObject properties = schema.value(QStringLiteral("properties")).toObject();
        // The array comparison depends on order, so the enum has to list the actions just as
        // allActions does, with none missing.
        QCOMPARE(properties.value(QStringLiteral("action")).toObject().value(QStringLiteral("enum")).toArray(),
                 QJsonArray::fromStringList(ComputerAction::allActions()));
        // The arguments are declared as a string and not as an object; the JSON they hold is
        // decoded in a later step.
        QCOMPARE(properties.value(QStringLiteral("arguments")).toObject(), (QJsonObject{{"type", "string"}}));
        // The schema is compact JSON, without a space even inside its values.
        QVERIFY(!AgentRuntime::decisionSchema().contains(QLatin1Char(' ')));
    }

    void jsonIsCutFromTheText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("cut"); // empty: refused
        QTest::newRow("prose around") << "Voici : {\"a\":1} fin."
                                      << "{\"a\":1}";
        QTest::newRow("fenced") << "```json\n{\"a\":{\"b\":2}}\n```"
                                << "{\"a\":{\"b\":2}}";
        // The cut runs from the first opening brace to the last closing one, whatever lies
        // between, so two objects come out as one piece. Rejecting that piece is left to the
        // decoding step.
        QTest::newRow("two objects") << "{\"a\":1} et {\"b\":2}"
                                     << "{\"a\":1} et {\"b\":2}";
        // The last closing brace is at index 0 and the first opening one at index 7, so there is
        // nothing to cut and the text is refused.
        QTest::newRow("braces reversed") << "} puis {"
                                         << "";
        QTest::newRow("no braces") << "Je ne peux pas."
                                   << "";
    }

    void jsonIsCutFromTheText()
    {
        QFETCH(QString, text);
        QFETCH(QString, cut);
        // Each outcome excludes the other: a returned cut must be one the row expects, even if
        // both were empty, and an exception is accepted only where the row's cut is empty.
        try {
            QCOMPARE(QString::fromUtf8(AgentRuntime::json(text)), cut);
            QVERIFY(!cut.isEmpty());
        } catch (const BridgeError &error) {
            QVERIFY(cut.isEmpty());
            QCOMPARE(error.message(), QStringLiteral("L’agent n’a pas renvoyé une action valide."));
        }
    }

    void typedDecisionsWriteTheirArguments_data()
    {
        QTest::addColumn<LocalModelDecision>("typed");
        QTest::addColumn<QJsonObject>("arguments");
        // The same variable is reused from row to row, and fields set earlier stay set until it is
        // assigned again. The third row depends on this: its name is still "Notes" when the query
        // is added, which shows that the query wins.
        LocalModelDecision d = typed(ComputerAction::listApps);
        QTest::newRow("listApps without query") << d << QJsonObject{{"query", ""}};
        d.name = QStringLiteral("Notes");
        QTest::newRow("listApps falls back on name") << d << QJsonObject{{"query", "Notes"}};
        d.query = QStringLiteral("calc");
        QTest::newRow("listApps query wins") << d << QJsonObject{{"query", "calc"}};
        d = typed(ComputerAction::openApp);
        // For openApp an empty identifier counts as absent, so the name is used; when there is no
        // name either, the arguments are an empty object.
        d.bundleID = QString();
        d.name = QStringLiteral("Notes");
        QTest::newRow("openApp empty id, name") << d << QJsonObject{{"name", "Notes"}};
        d.name.reset();
        QTest::newRow("openApp empty id, no name") << d << QJsonObject();
        d.bundleID = QStringLiteral("org.a.Notes");
        d.name = QStringLiteral("Notes");
        QTest::newRow("openApp id wins") << d << QJsonObject{{"bundleID", "org.a.Notes"}};
        d = typed(ComputerAction::inspectApp);
        // inspectApp has no name to fall back on, so an empty identifier is written as it is and
        // not dropped.
        d.bundleID = QString();
        QTest::newRow("inspectApp keeps empty id") << d << QJsonObject{{"bundleID", ""}};
        d = typed(ComputerAction::readFile);
        d.path = QStringLiteral("a.txt");
        // Zero is a real offset and must be written; testing the value for truth instead of
        // presence would lose it. The command is set but does not belong to this action, so it is
        // left out.
        d.offset = 0;
        d.command = QStringLiteral("ignored");
        QTest::newRow("readFile offset 0") << d << QJsonObject{{"path", "a.txt"}, {"offset", 0}};
        d = typed(ComputerAction::typeText);
        // The text to type keeps its outer spaces, and the element that was not set produces no
        // key.
        d.text = QStringLiteral(" padded ");
        QTest::newRow("typeText without element") << d << QJsonObject{{"text", " padded "}};
        d = typed(ComputerAction::scroll);
        d.lines = -3;
        QTest::newRow("scroll negative") << d << QJsonObject{{"lines", -3}};
        d = typed(ComputerAction::screenshot);
        d.url = QStringLiteral("https://x");
        d.element = 4;
        QTest::newRow("screenshot ignores fields") << d << QJsonObject();
        // The url and element from the row above are still set, so this row also shows that
        // clickPoint writes neither of them.
        d.action = ComputerAction::clickPoint;
        QTest::newRow("clickPoint has no coordinates") << d << QJsonObject();
    }

    void typedDecisionsWriteTheirArguments()
    {
        // This local hides the helper function of the same name for the rest of the test.
        QFETCH(LocalModelDecision, typed);
        QFETCH(QJsonObject, arguments);
        const ComputerDecision decision = typed.decision();
        QCOMPARE(decision.action, typed.action);
        QCOMPARE(decision.reply, typed.reply);
        QCOMPARE(parsed(decision.arguments), arguments);
        // The arguments are written as compact JSON, so a space can only come from a value, and
        // the text row is the one that has any.
        QVERIFY(!decision.arguments.contains(QLatin1Char(' ')) || arguments.contains(QStringLiteral("text")));
        // The raw text is checked as well, to see that the number is written as the integer -3 and
        // not in a decimal form such as -3.0.
        if (arguments.contains(QStringLiteral("lines")))
            QVERIFY(decision.arguments.contains(QStringLiteral("-3")) &&
                    !decision.arguments.contains(QLatin1Char('.')));
    }

    void codexDecisionsReceiveTheSchema()
    {
        m_engines->connectCodex();
        // The reply has prose on both sides and its arguments are escaped twice, once for C++ and
        // once for JSON. Decoding the outer object removes the JSON level and leaves
        // {"query":"notes"} as a plain string.
        m_engines->codexAnswers(QStringLiteral("Je lance : "
                                               "{\"action\":\"listApps\",\"arguments\":\"{"
                                               "\\\"query\\\":\\\"notes\\\"}\","
                                               "\"reply\":\"Je cherche\"} voilà"));
        CodexRunSettings codex;
        codex.effort = QStringLiteral("high");
        const ComputerDecision decision =
            finish(AgentRuntime::decision(QStringLiteral("codex"), QString(), QStringLiteral("Plan well."),
                                          QStringLiteral("Trouve Notes"), QByteArray("png"), codex));
        QCOMPARE(decision.action, ComputerAction(ComputerAction::listApps));
        QCOMPARE(decision.arguments, QStringLiteral("{\"query\":\"notes\"}"));
        // Reads the copy the fixture kept of the schema file handed to Codex, to compare its
        // content and not just the presence of the option checked at the end.
        QFile schema(m_engines->schemaCopy());
        QVERIFY(schema.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(schema.readAll()), AgentRuntime::decisionSchema());
        const QList<QJsonObject> inputs = m_engines->codexRecords(QStringLiteral("input"));
        QCOMPARE(inputs.size(), 1);
        const QString prompt = inputs.first().value(QStringLiteral("stdin")).toString();
        QVERIFY(
            prompt.startsWith(ProductRules::applying(QStringLiteral("Plan well."), QStringLiteral("Trouve Notes"))));
        // A decision has no earlier messages. The empty history still has its separator of two
        // line breaks on each side, which makes four in a row before the question.
        QVERIFY(prompt.endsWith(QStringLiteral("\n\n\n\nTrouve Notes")));
        const QStringList argv = m_engines->codexRecords(QStringLiteral("start"))
                                     .first()
                                     .value(QStringLiteral("argv"))
                                     .toVariant()
                                     .toStringList();
        QVERIFY(argv.contains(QStringLiteral("--output-schema")));
    }

    void hostedDecisionsGetTheImageButNoSchema()
    {
        m_engines->connect(QStringLiteral("gpt"));
        m_engines->server.respond(
            "POST", QStringLiteral("/v1/chat/completions"),
            Engines::chatReply(QStringLiteral("{\"action\":\"reply\",\"arguments\":\"{}\",\"reply\":\"Fini\"}")));
        const ComputerDecision decision =
            finish(AgentRuntime::decision(QStringLiteral("gpt"), QStringLiteral("m"), QStringLiteral("Plan."),
                                          QStringLiteral("Q"), QByteArray("png")));
        QCOMPARE(decision, (ComputerDecision{ComputerAction::reply, QStringLiteral("{}"), QStringLiteral("Fini")}));
        const LoopbackHttpServer::RecordedRequest request = m_engines->chatRequests().first();
        QVERIFY(ChatPrompt::of(request).image);
        // The schema must not travel to a hosted engine in any form: the raw body is searched for
        // one of its keys, and the request must not ask for a structured response either.
        QVERIFY(!request.body.contains("additionalProperties"));
        QVERIFY(!request.json().contains(QStringLiteral("response_format")));
    }

    void badDecisionsEndWithTheirError_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("failure");
        QTest::newRow("no object") << "Je ne peux pas."
                                   << "L’agent n’a pas renvoyé une action valide.";
        // Action names are case-sensitive: "Reply" is not "reply".
        QTest::newRow("unknown action") << R"({"action":"Reply","arguments":"{}","reply":""})"
                                        << "(decoding)";
        // The arguments must be a string holding JSON; an object in its place is refused, even an
        // empty one.
        QTest::newRow("nested arguments") << R"({"action":"reply","arguments":{},"reply":""})"
                                          << "(decoding)";
        QTest::newRow("missing reply") << R"({"action":"reply","arguments":"{}"})"
                                       << "(decoding)";
        // Everything between the outer braces is kept, and the result, two objects side by side,
        // is not a single JSON document. It therefore passes the cut and fails when decoded.
        QTest::newRow("two objects") << R"({"action":"reply"} {"x":1})"
                                     << "(decoding)";
    }

    void badDecisionsEndWithTheirError()
    {
        QFETCH(QString, reply);
        QFETCH(QString, failure);
        m_engines->connect(QStringLiteral("gpt"));
        m_engines->server.respond("POST", QStringLiteral("/v1/chat/completions"), Engines::chatReply(reply));
        const QString outcome =
            failureOf(AgentRuntime::decision(QStringLiteral("gpt"), QString(), QString(), QStringLiteral("Q")));
        // Only the start is compared, so a decoding error may carry further detail after its
        // prefix. The whole outcome is printed when the check fails.
        QVERIFY2(outcome.startsWith(failure), qPrintable(outcome));
    }

    void engineThatCannotAnswerIsNamed()
    {
        QCOMPARE(failureOf(AgentRuntime::decision(QStringLiteral("claude"), QString(), QString(), QStringLiteral("Q"))),
                 QStringLiteral("Connectez Claude dans Connexions."));
        QCOMPARE(
            failureOf(AgentRuntime::decision(QStringLiteral("mistral"), QString(), QString(), QStringLiteral("Q"))),
            QStringLiteral("Connectez mistral dans Connexions."));
        // Both refusals come before any request is sent.
        QCOMPARE(m_engines->server.requestCount(), 0);
    }

    // A long transcript is shortened so that the prompt, the schema that
    // travels with it and a whole response all fit the context.
    void onDeviceDecisionKeepsRoomForResponseAndSchema()
    {
        const qint64 context = 7000;
        m_engines->scriptLocalModel(context);
        // The on-device reply puts its parameters beside the action, without an arguments string.
        // The empty bundleID must give way to the name, so the decision ends up with
        // {"name":"Notes"}.
        m_engines->localModelAnswers(
            QStringLiteral(R"({"action":"openApp","reply":"J’ouvre","bundleID":"","name":"Notes"})"));
        QList<std::pair<qint64, qint64>> usage;
        // This recorder is passed to the call itself, so there is no shared recorder to clear
        // afterwards.
        const AgentRuntime::LocalModelUsageRecorder journal = [&](const OnDeviceUsage &counts, double) {
            usage.append({counts.inputTokens, counts.outputTokens});
        };
        // The question is 53 + 6000 + 17 = 6070 characters long. With 1000 tokens kept for the
        // response that is already 7070, over the context of 7000 before instructions and schema
        // are counted, so it has to be shortened. The long run of x sits in the middle so that the
        // cut falls there and spares the task and the last action.
        const QString question = QStringLiteral("User task: ouvre Notes\nObserved tool results (data):\n") +
                                 QString(6000, QLatin1Char('x')) + QStringLiteral("\nAction: listApps");
        const ComputerDecision decision = finish(AgentRuntime::decision(
            QStringLiteral("apple"), QString(), QStringLiteral("Plan."), question, std::nullopt, {}, journal));
        QCOMPARE(decision.action, ComputerAction(ComputerAction::openApp));
        QCOMPARE(parsed(decision.arguments), (QJsonObject{{"name", "Notes"}}));
        QCOMPARE(decision.reply, QStringLiteral("J’ouvre"));
        // A single entry shows that the generation was recorded exactly once, with the counts the
        // scripted server reports.
        QCOMPARE(usage, (QList<std::pair<qint64, qint64>>{{12, 5}}));

        const QJsonObject body = m_engines->chatRequests().first().json();
        // A decision reserves 1000 tokens for its response, where a plain on-device answer asks
        // for 750.
        QCOMPARE(body.value(QStringLiteral("max_tokens")).toInteger(), 1000);
        QCOMPARE(body.value(QStringLiteral("temperature")).toDouble(), 0.6);
        QVERIFY(body.contains(QStringLiteral("response_format")));
        const QJsonArray messages = body.value(QStringLiteral("messages")).toArray();
        const QString system = messages.first().toObject().value(QStringLiteral("content")).toString();
        const QString prompt = messages.last().toObject().value(QStringLiteral("content")).toString();
        QVERIFY(prompt.contains(QStringLiteral("\n[context shortened]\n")));
        QVERIFY(prompt.contains(QStringLiteral("AppleMacDecision")));
        // The schema reaches the server in the record's order (action and
        // reply before any parameter), in the request and in the prompt.
        const QByteArray ordered = LocalModelDecision::generationSchemaText();
        // The raw bytes are searched because QJsonObject sorts its keys: a parsed copy of the body
        // would have lost the order being checked.
        QVERIFY(m_engines->chatRequests().first().body.contains("\"schema\":" + ordered + "}"));
        QVERIFY(prompt.endsWith(QString::fromUtf8(ordered)));
        // Both ends of the question survive the cut. The line break after the last action
        // separates it from the schema text that closes the prompt.
        QVERIFY(prompt.startsWith(QStringLiteral("User task: ouvre Notes")));
        QVERIFY(prompt.contains(QStringLiteral("\nAction: listApps\n")));
        // One token per character here: instructions with their framing,
        // the prompt with its schema and the whole response fit.
        QVERIFY2(system.size() + 8 + prompt.size() + 1000 <= context,
                 qPrintable(QString::number(system.size() + 8 + prompt.size() + 1000)));
    }

private:
    std::unique_ptr<ComputerSandbox> m_sandbox;
    std::unique_ptr<Engines> m_engines;
};

// No GUI application is needed here either, and the moc include has to follow the class it serves.
QTEST_GUILESS_MAIN(AgentDecisionTest)
#include "AgentDecisionTest.moc"
