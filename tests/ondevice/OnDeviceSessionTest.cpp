/*
 * Drives an on-device session and the scripted model behind it, checking the transcript, the
 * schema check, token counts, cancellation and error sentences. A test queues turns on its own
 * model, runs a request through outcomeOf, which blocks until the task ends and turns a throw into
 * data, then reads back what the model recorded. Queued turns are used up in order, so they must
 * be enqueued in the order the requests will come. Some tests go through the session, others call
 * the model directly.
 */
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/ScriptedOnDeviceModel.h"
#include "tests/ondevice/OnDeviceOutcome.h"
#include "tests/support/TempXdg.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QTimer>

using Kind = OnDeviceModelError::Kind;
using EntryKind = OnDeviceTranscriptEntry::Kind;


namespace {

// Text that is not a JSON object, including text that fails to parse, comes back as an empty
// object, so a typo in a schema literal raises no error here.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Reduces a transcript to the order of its entry kinds, so that it can be compared without the
// ids, which differ for each entry.
QList<EntryKind> kinds(const OnDeviceTranscript &transcript)
{
    QList<EntryKind> result;
    for (const OnDeviceTranscriptEntry &entry : transcript.entries)
        result << entry.kind;
    return result;
}

} // namespace

class OnDeviceSessionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before the first test. The error sentences expected further down are
    // French, so the language must be set by then.
    void initTestCase() { AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")}); }
    void transcriptFollowsEachSuccessfulAnswer();
    void entriesGetTheirOwnIdentifiers();
    void conformance_data();
    void conformance();
    void structuredPromptCanLeaveTheSchemaOut();
    void scriptedModelReplaysItsScript_data();
    void scriptedModelReplaysItsScript();
    void scriptedModelHoldsUntilCancelled();
    void scriptedCountsAreRecordedInOrder();
    void errorsCarryTheirSentence_data();
    void errorsCarryTheirSentence();

private:
    TempXdg m_xdg;
};

void OnDeviceSessionTest::transcriptFollowsEachSuccessfulAnswer()
{
    auto model = std::make_shared<ScriptedOnDeviceModel>();
    // A turn lists its snapshots, usage, optional failure and hold flag. Each snapshot carries the
    // whole text so far, so "Bonjour" replaces "Bon" and the last one is the answer.
    model->enqueue({{QStringLiteral("Bon"), QStringLiteral("Bonjour")}, {5, 0, 2}, std::nullopt, false});
    // This turn emits text before failing, so the test also shows that partial output stays out of
    // the transcript.
    model->enqueue({{QStringLiteral("Par")}, {}, Kind::guardrailViolation, false});
    model->enqueue({{QStringLiteral("Au revoir")}, {}, std::nullopt, false});
    OnDeviceSession session(model,
                            OnDeviceTranscript{{OnDeviceTranscript::instructions(QStringLiteral("Sois bref."))}});
    QStringList seen;

    // The lambda can capture the local list by reference because outcomeOf returns only once the
    // task has ended.
    const auto first = outcomeOf(session.streamResponse(
        QStringLiteral("Salut"), {}, [&](const OnDeviceSnapshot &snapshot) { seen << snapshot.content; }));
    QCOMPARE(first.value->content, QStringLiteral("Bonjour"));
    QCOMPARE(first.value->usage, (OnDeviceUsage{5, 0, 2}));
    QCOMPARE(seen, (QStringList{QStringLiteral("Bon"), QStringLiteral("Bonjour")}));

    QCOMPARE(outcomeOf(session.respond(QStringLiteral("Insulte-moi"), {})).kind,
             std::optional<Kind>(Kind::guardrailViolation));
    QCOMPARE(outcomeOf(session.respond(QStringLiteral("Merci"), {})).value->content, QStringLiteral("Au revoir"));

    // The failed turn left nothing behind; each request saw the turns before it.
    QCOMPARE(kinds(session.transcript()),
             (QList<EntryKind>{EntryKind::instructions, EntryKind::prompt, EntryKind::response, EntryKind::prompt,
                               EntryKind::response}));
    // Index 3 follows the instructions, "Salut" and "Bonjour". Finding "Merci" there shows that
    // the refused prompt was dropped along with its answer.
    QCOMPARE(session.transcript().entries.at(3).text, QStringLiteral("Merci"));
    const QList<OnDeviceRequest> requests = model->requests();
    // The refused request is recorded by the model too, hence three requests for two completed
    // exchanges.
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests.at(0).transcript.entries.size(), 1);
    // Instructions, "Salut" and "Bonjour" make three. The new prompt travels in the request's own
    // field and is not yet part of the transcript it carries.
    QCOMPARE(requests.at(2).transcript.entries.size(), 3);
    QCOMPARE(requests.at(2).transcript.entries.at(2).text, QStringLiteral("Bonjour"));
    QCOMPARE(requests.at(2).prompt, QStringLiteral("Merci"));
}

void OnDeviceSessionTest::entriesGetTheirOwnIdentifiers()
{
    const OnDeviceTranscriptEntry a = OnDeviceTranscript::prompt(QStringLiteral("x"));
    const OnDeviceTranscriptEntry b = OnDeviceTranscript::prompt(QStringLiteral("x"));
    // QUuid::fromString gives a null id for text it cannot parse, so this checks the format as
    // well as the presence.
    QVERIFY(!QUuid::fromString(a.id).isNull());
    QVERIFY(a.id != b.id);
}

void OnDeviceSessionTest::conformance_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("conforms");
    // An empty string and a zero count as present values.
    QTest::newRow("all fields") << QByteArray(R"({"action":"readFile","reply":"","offset":0,"path":"a"})") << true;
    // Null passes for an optional member, while the "required null" row shows it failing for a
    // required one.
    QTest::newRow("optional null") << QByteArray(R"({"action":"reply","reply":"ok","offset":null})") << true;
    QTest::newRow("unknown member") << QByteArray(R"({"action":"reply","reply":"ok","extra":1})") << true;
    QTest::newRow("integer written with a fraction")
        << QByteArray(R"({"action":"reply","reply":"ok","offset":1.5})") << false;
    QTest::newRow("required null") << QByteArray(R"({"action":"reply","reply":null})") << false;
    // Enum values are matched with case: "Reply" is not "reply".
    QTest::newRow("enum outside") << QByteArray(R"({"action":"Reply","reply":"ok"})") << false;
    QTest::newRow("array items") << QByteArray(R"({"action":"reply","reply":"ok","tags":["a",1]})") << false;
    // The element inside would conform by itself; the array around it is what fails against an
    // object schema.
    QTest::newRow("array") << QByteArray(R"([{"action":"reply","reply":"ok"}])") << false;
}

void OnDeviceSessionTest::conformance()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, conforms);
    const QJsonObject schema = json(R"({"type":"object",
        "properties":{"action":{"type":"string","enum":["reply","readFile"]},"reply":{"type":"string"},
                      "path":{"type":"string"},"offset":{"type":"integer"},
                      "tags":{"type":"array","items":{"type":"string"}}},
        "required":["action","reply"]})");
    // Wrapping the text in brackets lets one parse handle both object and array rows: the "array"
    // row becomes a nested array, and first() takes the inner one back out as a value.
    const QJsonValue parsed = QJsonDocument::fromJson("[" + value + "]").array().first();
    QCOMPARE(OnDeviceSession::conforms(parsed, schema), conforms);
}

void OnDeviceSessionTest::structuredPromptCanLeaveTheSchemaOut()
{
    auto model = std::make_shared<ScriptedOnDeviceModel>();
    // The first snapshot is incomplete JSON, so the value 3 can only come from the final one.
    model->enqueue({{QStringLiteral(R"({"n":)"), QStringLiteral(R"({"n":3})")}, {}, std::nullopt, false});
    OnDeviceSession session(model);
    const QJsonObject schema = json(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");

    // The closing false keeps the schema out of the prompt text. The checks below show the prompt
    // unchanged while the schema still reaches the model in its own field.
    const auto outcome = outcomeOf(session.respond(QStringLiteral("Combien ?"), schema, {}, {}, false));

    QCOMPARE(outcome.value->value.toObject().value(QStringLiteral("n")).toInt(), 3);
    QCOMPARE(model->requests().first().prompt, QStringLiteral("Combien ?"));
    QCOMPARE(model->requests().first().schema, std::optional<QJsonObject>(schema));
}

void OnDeviceSessionTest::scriptedModelReplaysItsScript_data()
{
    QTest::addColumn<QStringList>("snapshots");
    QTest::addColumn<std::optional<Kind>>("failure");
    QTest::newRow("answer") << QStringList{QStringLiteral("a"), QStringLiteral("ab")} << std::optional<Kind>();
    QTest::newRow("refusal after text") << QStringList{QStringLiteral("a")} << std::optional<Kind>(Kind::refusal);
    QTest::newRow("context exceeded at once") << QStringList() << std::optional<Kind>(Kind::contextSizeExceeded);
    // A turn with neither snapshot nor failure succeeds with empty text.
    QTest::newRow("no snapshot") << QStringList() << std::optional<Kind>();
}

void OnDeviceSessionTest::scriptedModelReplaysItsScript()
{
    QFETCH(QStringList, snapshots);
    QFETCH(std::optional<Kind>, failure);
    ScriptedOnDeviceModel model;
    model.enqueue({snapshots, {7, 1, 2}, failure, false});
    QStringList seen;

    const auto outcome = outcomeOf(
        model.generate(OnDeviceRequest{}, [&](const OnDeviceSnapshot &snapshot) { seen << snapshot.content; }));

    QCOMPARE(seen, snapshots);
    QCOMPARE(outcome.kind, failure);
    // A failed outcome holds no value, so content and usage are read only on success.
    if (!failure) {
        // QList::last() must not be called on an empty list, hence the separate case.
        QCOMPARE(outcome.value->content, snapshots.isEmpty() ? QString() : snapshots.last());
        QCOMPARE(outcome.value->usage, (OnDeviceUsage{7, 1, 2}));
    }
}

void OnDeviceSessionTest::scriptedModelHoldsUntilCancelled()
{
    ScriptedOnDeviceModel model;
    // The final true holds the turn open after its last snapshot, so it ends by cancellation and
    // not by answering.
    model.enqueue({{QStringLiteral("Un"), QStringLiteral("Un deux")}, {}, std::nullopt, true});
    Cancellation cancellation;
    QStringList seen;

    const auto outcome = outcomeOf(model.generate(
        OnDeviceRequest{},
        [&](const OnDeviceSnapshot &snapshot) {
            seen << snapshot.content;
            // The zero timer defers the cancel until this callback has returned and the event loop
            // run by waitFor picks it up. Waiting for the second snapshot makes sure both were
            // delivered first.
            if (seen.size() == 2)
                QTimer::singleShot(0, [&] { cancellation.cancel(); });
        },
        cancellation.token()));

    QVERIFY(outcome.cancelled);
    QCOMPARE(seen, (QStringList{QStringLiteral("Un"), QStringLiteral("Un deux")}));
}

void OnDeviceSessionTest::scriptedCountsAreRecordedInOrder()
{
    ScriptedOnDeviceModel model(2048);
    // Fixes the count for this exact text at 40. Text without a fixed count, such as "trois mots
    // ici" below, gives 3, its number of words.
    model.setTokenCount(QStringLiteral("Sois bref."), 40);
    QCOMPARE(*outcomeOf(model.contextSize()).value, qint64(2048));
    QCOMPARE(*outcomeOf(model.tokenCount(QStringLiteral("trois mots ici"))).value, qint64(3));
    QCOMPARE(*outcomeOf(model.tokenCount(OnDeviceInstructions{QStringLiteral("Sois bref.")})).value, qint64(40));
    model.setCountFailure(Kind::failed);
    QCOMPARE(outcomeOf(model.tokenCount(QStringLiteral("x"))).kind, std::optional<Kind>(Kind::failed));

    const QList<ScriptedOnDeviceModel::Count> counts = model.counts();
    // The failing count is recorded as well, while the contextSize call is not: three tokenCount
    // calls, three records.
    QCOMPARE(counts.size(), 3);
    QCOMPARE(counts.at(0).text, QStringLiteral("trois mots ici"));
    QVERIFY(!counts.at(0).instructions);
    QVERIFY(counts.at(1).instructions);
}

void OnDeviceSessionTest::errorsCarryTheirSentence_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("context") << Kind::contextSizeExceeded
                             << QStringLiteral("Le texte dépasse la mémoire du modèle local.");
    QTest::newRow("guardrail") << Kind::guardrailViolation << QStringLiteral("Le modèle local a refusé cette demande.");
    // A refusal and a guardrail violation differ in kind but show the same sentence.
    QTest::newRow("refusal") << Kind::refusal << QStringLiteral("Le modèle local a refusé cette demande.");
    QTest::newRow("unavailable") << Kind::unavailable << QStringLiteral("Le modèle local n’est pas disponible.");
}

void OnDeviceSessionTest::errorsCarryTheirSentence()
{
    QFETCH(Kind, kind);
    QFETCH(QString, message);
    const OnDeviceModelError error(kind);
    // Callers that only know BridgeError still show the sentence.
    const BridgeError &general = error;
    QCOMPARE(general.message(), message);
    // The French sentence is itself the text looked up, so getting it back unchanged means that
    // language has no translation for it. French is therefore not in the list.
    for (const QString &language :
         {QStringLiteral("en"), QStringLiteral("es"), QStringLiteral("de"), QStringLiteral("it")})
        QVERIFY2(Localization::translate(message, {}, language) != message, qPrintable(language));
}

// Runs with a QCoreApplication, which provides the event loop the tasks and timer need without
// requiring a display.
QTEST_GUILESS_MAIN(OnDeviceSessionTest)
#include "OnDeviceSessionTest.moc"
