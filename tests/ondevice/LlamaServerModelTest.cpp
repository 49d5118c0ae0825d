#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/LlamaServerModel.h"
#include "Tavrel/platform/LlamaServerState.h"
#include "tests/ondevice/OnDeviceOutcome.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempXdg.h"

#include <QTcpServer>
#include <QTest>

using Reply = LoopbackHttpServer::Reply;
using Kind = OnDeviceModelError::Kind;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(OnDeviceUsage)
Q_DECLARE_METATYPE(std::optional<QUrl>)

namespace {

const QString chatPath = QStringLiteral("/v1/chat/completions");

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// One streamed piece of answer text, as llama.cpp sends it.
QByteArray piece(const QString &text)
{
    return compact(QJsonObject{
        {QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                {QStringLiteral("delta"), QJsonObject{{QStringLiteral("content"), text}}},
                                {QStringLiteral("finish_reason"), QJsonValue::Null}}}},
    });
}

QByteArray finish(const QString &reason, const QJsonObject &extra = {})
{
    QJsonObject chunk{{QStringLiteral("choices"), QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                                                         {QStringLiteral("delta"), QJsonObject{}},
                                                                         {QStringLiteral("finish_reason"), reason}}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        chunk.insert(it.key(), it.value());
    return compact(chunk);
}

QJsonObject usage(int prompt, int completion)
{
    return QJsonObject{{QStringLiteral("usage"), QJsonObject{{QStringLiteral("prompt_tokens"), prompt},
                                                             {QStringLiteral("completion_tokens"), completion}}}};
}

Reply stream(const QList<QByteArray> &payloads)
{
    return Reply::serverSentEvents(payloads, 2);
}

// The server's /tokenize as a stand-in: one token per word.
void answerTokenizeByWords(LoopbackHttpServer &server)
{
    server.on("POST", QStringLiteral("/tokenize"), [](const LoopbackHttpServer::RecordedRequest &request) {
        QJsonArray tokens;
        const QStringList words =
            request.json().value(QStringLiteral("content")).toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (qsizetype i = 0; i < words.size(); ++i)
            tokens.append(int(100 + i));
        return Reply::json(200, QJsonObject{{QStringLiteral("tokens"), tokens}});
    });
}

QJsonObject llamaError(int code, const QString &message, const QString &type)
{
    return QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code},
                                                             {QStringLiteral("message"), message},
                                                             {QStringLiteral("type"), type}}}};
}

LlamaServerLimits limits(std::chrono::milliseconds request = 5000ms, std::chrono::milliseconds generation = 5000ms)
{
    LlamaServerLimits result;
    result.requestTimeout = request;
    result.generationTimeout = generation;
    return result;
}

OnDeviceRequest ask(const QString &prompt)
{
    OnDeviceRequest request;
    request.prompt = prompt;
    return request;
}

// Runs one generation, keeping every snapshot it delivered.
OnDeviceOutcome<OnDeviceResponse> generate(OnDeviceModel &model, OnDeviceRequest request,
                                           QList<OnDeviceSnapshot> *snapshots = nullptr, Cancellation::Token token = {})
{
    return outcomeOf(model.generate(
        std::move(request),
        [snapshots](const OnDeviceSnapshot &snapshot) {
            if (snapshots)
                snapshots->append(snapshot);
        },
        token));
}

QJsonObject decisionSchema()
{
    return QJsonObject{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"),
         QJsonObject{
             {QStringLiteral("action"),
              QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                          {QStringLiteral("enum"), QJsonArray{QStringLiteral("reply"), QStringLiteral("openApp")}}}},
             {QStringLiteral("reply"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}},
             {QStringLiteral("element"), QJsonObject{{QStringLiteral("type"), QStringLiteral("integer")}}},
         }},
        {QStringLiteral("required"), QJsonArray{QStringLiteral("action"), QStringLiteral("reply")}},
    };
}

} // namespace

class LlamaServerModelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")}); }
    void contextSizeIsReadOnce_data();
    void contextSizeIsReadOnce();
    void contextSizeFailures_data();
    void contextSizeFailures();
    void unreachableServerIsUnavailable();
    void tokenCounts();
    void aTextIsCountedOncePerServer();
    void snapshotsArriveInOrderAndAccumulate();
    void usageIsReported_data();
    void usageIsReported();
    void cancelMidStreamEndsAtOnce();
    void stallPastTheTimeOutFails_data();
    void stallPastTheTimeOutFails();
    void streamCompleteness_data();
    void streamCompleteness();
    void errorKinds_data();
    void errorKinds();
    void structuredGeneration();
    void malformedStructuredValueFails_data();
    void malformedStructuredValueFails();
    void baseAddressRules_data();
    void baseAddressRules();
    void systemModelUsesTheConfiguredAddress();
    void repliesAreCappedWhileRead_data();
    void repliesAreCappedWhileRead();

private:
    TempXdg m_xdg;
};

void LlamaServerModelTest::contextSizeIsReadOnce_data()
{
    QTest::addColumn<QJsonObject>("props");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("per-slot settings") << QJsonObject{{QStringLiteral("default_generation_settings"),
                                                       QJsonObject{{QStringLiteral("n_ctx"), 4096}}},
                                                      {QStringLiteral("total_slots"), 1}}
                                       << qint64(4096);
    QTest::newRow("top level") << QJsonObject{{QStringLiteral("n_ctx"), 2048}} << qint64(2048);
}

void LlamaServerModelTest::contextSizeIsReadOnce()
{
    QFETCH(QJsonObject, props);
    QFETCH(qint64, expected);
    LoopbackHttpServer server;
    server.respond("GET", QStringLiteral("/llama/props"), Reply::json(200, props));
    QUrl base = server.baseUrl();
    base.setPath(QStringLiteral("/llama/"));
    LlamaServerModel model(base, OnDeviceModel::Guardrails::standard, limits());

    QCOMPARE(*outcomeOf(model.contextSize()).value, expected);
    QCOMPARE(*outcomeOf(model.contextSize()).value, expected);
    QCOMPARE(server.requestCount(), 1);
    QCOMPARE(server.lastRequest().method, QByteArray("GET"));
}

void LlamaServerModelTest::contextSizeFailures_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("still loading") << Reply::json(503, llamaError(503, QStringLiteral("Loading model"),
                                                                  QStringLiteral("unavailable_error")))
                                   << Kind::unavailable
                                   << QStringLiteral("Le modèle local n’est pas encore prêt. Laissez le serveur de "
                                                     "modèle local terminer son chargement, puis actualisez.");
    QTest::newRow("server error") << Reply::json(
                                         500, llamaError(500, QStringLiteral("boom"), QStringLiteral("server_error")))
                                  << Kind::failed << QStringLiteral("Le modèle local a renvoyé une erreur (500) : boom");
    QTest::newRow("no context size") << Reply::json(200, QJsonObject{}) << Kind::failed
                                     << QStringLiteral("Le modèle local a renvoyé une réponse invalide.");
    QTest::newRow("zero context") << Reply::json(200, QJsonObject{{QStringLiteral("n_ctx"), 0}}) << Kind::failed
                                  << QStringLiteral("Le modèle local a renvoyé une réponse invalide.");
    QTest::newRow("not JSON") << Reply::text(200, "<html>hello</html>") << Kind::failed
                              << QStringLiteral("Le modèle local a renvoyé une réponse invalide.");
    QTest::newRow("redirect not followed") << Reply::redirect(302, QByteArray("/elsewhere/props")) << Kind::failed
                                           << QStringLiteral("Le modèle local a renvoyé une erreur (302).");
    QTest::newRow("stalled") << Reply::stalled() << Kind::failed
                             << QStringLiteral("Le modèle local n’a pas répondu à temps.");
}

void LlamaServerModelTest::contextSizeFailures()
{
    QFETCH(Reply, reply);
    QFETCH(Kind, kind);
    QFETCH(QString, message);
    LoopbackHttpServer server;
    server.respond("GET", QStringLiteral("/props"), reply);
    server.respond("GET", QStringLiteral("/elsewhere/props"),
                   Reply::json(200, QJsonObject{{QStringLiteral("n_ctx"), 4096}}));
    LlamaServerModel model(server.baseUrl(), OnDeviceModel::Guardrails::standard, limits(400ms));

    const auto outcome = outcomeOf(model.contextSize());

    QCOMPARE(outcome.kind, std::optional<Kind>(kind));
    QCOMPARE(outcome.message, message);
    QVERIFY(server.requestsTo(QStringLiteral("/elsewhere/props")).isEmpty());
}

void LlamaServerModelTest::unreachableServerIsUnavailable()
{
    // A port that was just free: nothing listens there any more.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    LlamaServerModel model(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));

    QCOMPARE(outcomeOf(model.contextSize()).kind, std::optional<Kind>(Kind::unavailable));
    QCOMPARE(generate(model, ask(QStringLiteral("Bonjour"))).kind, std::optional<Kind>(Kind::unavailable));
}

void LlamaServerModelTest::tokenCounts()
{
    LoopbackHttpServer server;
    answerTokenizeByWords(server);
    LlamaServerModel model(server.baseUrl(), OnDeviceModel::Guardrails::standard, limits());

    QCOMPARE(*outcomeOf(model.tokenCount(QStringLiteral("un deux trois"))).value, qint64(3));
    const auto sent = server.lastRequest().json();
    QCOMPARE(sent.value(QStringLiteral("content")).toString(), QStringLiteral("un deux trois"));
    QCOMPARE(sent.value(QStringLiteral("add_special")), QJsonValue(false));
    QCOMPARE(*outcomeOf(model.tokenCount(OnDeviceInstructions{QStringLiteral("sois bref")})).value,
             2 + LlamaServerModel::instructionFramingTokens);

    // Nothing to count needs no request.
    const int before = server.requestCount();
    QCOMPARE(*outcomeOf(model.tokenCount(QString())).value, qint64(0));
    QCOMPARE(server.requestCount(), before);

    // A long earlier answer is written and read elsewhere, counted the same.
    const QString longText = QStringLiteral("mot ").repeated(20'000);
    QCOMPARE(*outcomeOf(model.tokenCount(longText)).value, qint64(20'000));
    QCOMPARE(server.lastRequest().json().value(QStringLiteral("content")).toString(), longText);

    server.respond("POST", QStringLiteral("/tokenize"), Reply::json(200, QJsonObject{{QStringLiteral("n"), 3}}));
    QCOMPARE(outcomeOf(model.tokenCount(QStringLiteral("un"))).kind, std::optional<Kind>(Kind::failed));
    QCOMPARE(outcomeOf(model.tokenCount(longText + QStringLiteral("fin"))).kind, std::optional<Kind>(Kind::failed));
}

// Each answer counts every earlier exchange of its conversation again, on
// a new handle: a text the server counted is not sent again, until the
// server may have changed.
void LlamaServerModelTest::aTextIsCountedOncePerServer()
{
    LoopbackHttpServer server;
    answerTokenizeByWords(server);
    const auto count = [&server](const QString &text) {
        LlamaServerModel model(server.baseUrl(), OnDeviceModel::Guardrails::standard, limits());
        return outcomeOf(model.tokenCount(text)).value;
    };
    const QString exchange = QStringLiteral("question et réponse");

    QCOMPARE(count(exchange), std::optional<qint64>(3));
    QCOMPARE(count(exchange), std::optional<qint64>(3));
    QCOMPARE(server.requestsTo(QStringLiteral("/tokenize")).size(), 1);
    // Another text is asked for; equal texts are the same text however made.
    QCOMPARE(count(QStringLiteral("une autre")), std::optional<qint64>(2));
    QCOMPARE(count(QStringLiteral("question ") + QStringLiteral("et réponse")), std::optional<qint64>(3));
    QCOMPARE(server.requestsTo(QStringLiteral("/tokenize")).size(), 2);

    LlamaServerState::of(server.baseUrl())->forget();
    QCOMPARE(count(exchange), std::optional<qint64>(3));
    QCOMPARE(server.requestsTo(QStringLiteral("/tokenize")).size(), 3);
}

void LlamaServerModelTest::snapshotsArriveInOrderAndAccumulate()
{
    LoopbackHttpServer server;
    server.respond("POST", chatPath,
                   stream({piece(QStringLiteral("Bon")), piece(QStringLiteral("jour")), piece(QStringLiteral(" à")),
                           piece(QStringLiteral(" vous")), finish(QStringLiteral("stop"), usage(20, 4)), "[DONE]"}));
    LlamaServerModel model(server.baseUrl(), OnDeviceModel::Guardrails::standard, limits());
    OnDeviceRequest request = ask(QStringLiteral("Dis bonjour"));
    request.transcript.entries = {OnDeviceTranscript::instructions(QStringLiteral("Sois poli.")),
                                  OnDeviceTranscript::prompt(QStringLiteral("Salut")),
                                  OnDeviceTranscript::response(QStringLiteral("Salut !"))};
    request.options.temperature = 0.3;
    request.options.maximumResponseTokens = 900;
    QList<OnDeviceSnapshot> snapshots;

    const auto outcome = generate(model, request, &snapshots);

    QVERIFY(outcome.value);
    QCOMPARE(outcome.value->content, QStringLiteral("Bonjour à vous"));
    QStringList contents;
    QList<qint64> outputs;
    for (const OnDeviceSnapshot &snapshot : snapshots) {
        contents << snapshot.content;
        outputs << snapshot.usage.outputTokens;
    }
    QCOMPARE(contents, (QStringList{QStringLiteral("Bon"), QStringLiteral("Bonjour"), QStringLiteral("Bonjour à"),
                                    QStringLiteral("Bonjour à vous"), QStringLiteral("Bonjour à vous")}));
    QCOMPARE(outputs, (QList<qint64>{1, 2, 3, 4, 4}));
    QCOMPARE(snapshots.last().usage.inputTokens, qint64(20));

    const auto sent = server.lastRequest();
    QCOMPARE(sent.method, QByteArray("POST"));
    QCOMPARE(sent.path, chatPath);
    QCOMPARE(sent.header("Accept"), QByteArray("text/event-stream"));
    const QJsonObject body = sent.json();
    QCOMPARE(body.value(QStringLiteral("stream")), QJsonValue(true));
    QCOMPARE(body.value(QStringLiteral("stream_options")).toObject().value(QStringLiteral("include_usage")),
             QJsonValue(true));
    QCOMPARE(body.value(QStringLiteral("temperature")).toDouble(), 0.3);
    QCOMPARE(body.value(QStringLiteral("max_tokens")).toInt(), 900);
    QVERIFY(!body.contains(QStringLiteral("response_format")));
    QStringList turns;
    for (const QJsonValue &message : body.value(QStringLiteral("messages")).toArray())
        turns << message[QStringLiteral("role")].toString() + QLatin1Char(':') +
                     message[QStringLiteral("content")].toString();
    QCOMPARE(turns, (QStringList{QStringLiteral("system:Sois poli."), QStringLiteral("user:Salut"),
                                 QStringLiteral("assistant:Salut !"), QStringLiteral("user:Dis bonjour")}));
}

void LlamaServerModelTest::usageIsReported_data()
{
    QTest::addColumn<QList<QByteArray>>("tail");
    QTest::addColumn<OnDeviceUsage>("expected");
    const QJsonObject cachedUsage{
        {QStringLiteral("usage"),
         QJsonObject{{QStringLiteral("prompt_tokens"), 12},
                     {QStringLiteral("completion_tokens"), 2},
                     {QStringLiteral("prompt_tokens_details"), QJsonObject{{QStringLiteral("cached_tokens"), 4}}}}}};
    QTest::newRow("usage with the finish")
        << QList<QByteArray>{finish(QStringLiteral("stop"), cachedUsage), "[DONE]"} << OnDeviceUsage{12, 4, 2};
    const QJsonObject timings{{QStringLiteral("timings"), QJsonObject{{QStringLiteral("prompt_n"), 8},
                                                                      {QStringLiteral("cache_n"), 4},
                                                                      {QStringLiteral("predicted_n"), 2}}}};
    QTest::newRow("llama.cpp timings only")
        << QList<QByteArray>{finish(QStringLiteral("stop"), timings), "[DONE]"} << OnDeviceUsage{12, 4, 2};
    QJsonObject late = usage(12, 2);
    late.insert(QStringLiteral("choices"), QJsonArray{});
    late.insert(QStringLiteral("timings"), QJsonObject{{QStringLiteral("cache_n"), 4}});
    QTest::newRow("usage after the finish")
        << QList<QByteArray>{finish(QStringLiteral("stop")), compact(late), "[DONE]"} << OnDeviceUsage{12, 4, 2};
}

void LlamaServerModelTest::usageIsReported()
{
    QFETCH(QList<QByteArray>, tail);
    QFETCH(OnDeviceUsage, expected);
    LoopbackHttpServer server;
    server.respond("POST", chatPath,
                   stream(QList<QByteArray>{piece(QStringLiteral("O")), piece(QStringLiteral("ui"))} + tail));
    LlamaServerModel model(server.baseUrl(), OnDeviceModel::Guardrails::standard, limits());
    QList<OnDeviceSnapshot> snapshots;

    const auto outcome = generate(model, ask(QStringLiteral("Oui ?")), &snapshots);

    QVERIFY(outcome.value);
    QCOMPARE(outcome.value->usage, expected);
    QCOMPARE(snapshots.last().usage, expected);
    QCOMPARE(snapshots.last().content, QStringLiteral("Oui"));
}

void LlamaServerModelTest::cancelMidStreamEndsAtOnce()
{
    LoopbackHttpServer server;
    Reply reply = stream({piece(QStringLiteral("Un")), piece(QStringLiteral(" deux"))});
    reply.stallAfterChunks = true;
    server.respond("POST", chatPath, reply);
    // A time-out far past the test's own: only the cancel can end this.
    LlamaServerModel model(server.baseUrl(), OnDeviceModel::Guardrails::standard, limits(5000ms, 600'000ms));
    Cancellation cancellation;
    QStringList seen;

    const auto outcome = outcomeOf(model.generate(
        ask(QStringLiteral("Compte")),
        [&](const OnDeviceSnapshot &snapshot) {
            seen << snapshot.content;
            if (seen.size() == 2)
                cancellation.cancel();
        },
        cancellation.token()));

    QVERIFY(outcome.cancelled);
    QCOMPARE(seen, (QStringList{QStringLiteral("Un"), QStringLiteral("Un deux")}));
    QTRY_COMPARE(server.openConnectionCount(), 0);
}

void LlamaServerModelTest::stallPastTheTimeOutFails_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QStringList>("seen");
    QTest::newRow("before the first byte") << Reply::stalled() << QStringList();
    Reply midway = stream({piece(QStringLiteral("Un"))});
    midway.stallAfterChunks = true;
    QTest::newRow("mid-stream") << midway << QStringList{QStringLiteral("Un")};
}

void LlamaServerModelTest::stallPastTheTimeOutFails()
{
    QFETCH(Reply, reply);
    QFETCH(QStringList, seen);
    LoopbackHttpServer server;
    server.respond("POST", chatPath, reply);
    // Long enough for the first piece to arrive on a loaded machine: the server
    // stalls for good after it.
    LlamaServerModel model(server.baseUrl(), OnDeviceModel::Guardrails::standard, limits(5000ms, 3000ms));
    QList<OnDeviceSnapshot> snapshots;

    const auto outcome = generate(model, ask(QStringLiteral("Compte")), &snapshots);

    QCOMPARE(outcome.kind, std::optional<Kind>(Kind::failed));
    QCOMPARE(outcome.message, QStringLiteral("Le modèle local n’a pas répondu à temps."));
    QStringList contents;
    for (const OnDeviceSnapshot &snapshot : snapshots)
        contents << snapshot.content;
    QCOMPARE(contents, seen);
}

void LlamaServerModelTest::streamCompleteness_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<bool>("complete");
    const QByteArray bon = piece(QStringLiteral("Bon"));
    QTest::newRow("ends without [DONE] or a finish reason") << stream({bon}) << false;
    Reply cut = stream({bon, piece(QStringLiteral("jour"))});
    cut.cutAfterChunks = true;
    QTest::newRow("connection cut mid-stream") << cut << false;
    QTest::newRow("cut inside the marker")
        << Reply::dripped({Reply::sseEvent(bon), "data: [DO"}, 2, "text/event-stream") << false;
    QTest::newRow("[DONE] without a finish reason") << stream({bon, "[DONE]"}) << true;
    Reply finishedThenCut = stream({bon, finish(QStringLiteral("stop"), usage(3, 1))});
    finishedThenCut.cutAfterChunks = true;
    QTest::newRow("finish reason, then closed") << finishedThenCut << true;
    QTest::newRow("stopped by the token limit") << stream({bon, finish(QStringLiteral("length")), "[DONE]"}) << true;
}

void LlamaServerModelTest::streamCompleteness()
{
    QFETCH(Reply, reply);
    QFETCH(bool, complete);
    LoopbackHttpServer server;
    server.respond("POST", chatPath, reply);
    LlamaServerModel model(server.baseUrl(), OnDeviceModel::Guardrails::standard, limits());

    const auto outcome = generate(model, ask(QStringLiteral("Bonjour")));

    if (complete) {
        QVERIFY2(outcome.value, qPrintable(outcome.message));
        QCOMPARE(outcome.value->content, QStringLiteral("Bon"));
    } else {
        QCOMPARE(outcome.kind, std::optional<Kind>(Kind::failed));
        QCOMPARE(outcome.message, QStringLiteral("La réponse du modèle local a été interrompue."));
    }
}

void LlamaServerModelTest::errorKinds_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("message");
    const QString tooLong = QStringLiteral("Le texte dépasse la mémoire du modèle local.");
    const QString refused = QStringLiteral("Le modèle local a refusé cette demande.");
    const QString invalid = QStringLiteral("Le modèle local a renvoyé une réponse invalide.");
    QTest::newRow("context size error type")
        << Reply::json(400, llamaError(400,
                                       QStringLiteral("the request exceeds the available context size, try "
                                                      "increasing the context size or enable context shift"),
                                       QStringLiteral("exceed_context_size_error")))
        << Kind::contextSizeExceeded << tooLong;
    QTest::newRow("context size in the message only")
        << Reply::json(400, llamaError(400,
                                       QStringLiteral("the request exceeds the available context size, try "
                                                      "increasing it"),
                                       QStringLiteral("invalid_request_error")))
        << Kind::contextSizeExceeded << tooLong;
    QTest::newRow("n_ctx in the message")
        << Reply::json(500, llamaError(500, QStringLiteral("input is larger than the max context (n_ctx = 2048)"),
                                       QStringLiteral("server_error")))
        << Kind::contextSizeExceeded << tooLong;
    QTest::newRow("context error event in the stream")
        << Reply::dripped({Reply::sseEvent(piece(QStringLiteral("a"))),
                           "error: " +
                               compact(llamaError(400, QStringLiteral("context size exceeded"),
                                                  QStringLiteral("exceed_context_size_error"))) +
                               "\n\n"},
                          2, "text/event-stream")
        << Kind::contextSizeExceeded << tooLong;
    QTest::newRow("error object as stream data")
        << stream({compact(llamaError(500, QStringLiteral("boom"), QStringLiteral("server_error")))}) << Kind::failed
        << QStringLiteral("Le modèle local a renvoyé une erreur (500) : boom");
    QTest::newRow("content filter") << stream({piece(QStringLiteral("Je")), finish(QStringLiteral("content_filter")),
                                               "[DONE]"})
                                    << Kind::guardrailViolation << refused;
    const QByteArray refusal = compact(
        QJsonObject{{QStringLiteral("choices"),
                     QJsonArray{QJsonObject{
                         {QStringLiteral("delta"),
                          QJsonObject{{QStringLiteral("refusal"), QStringLiteral("I can't help with that.")}}}}}}});
    QTest::newRow("refusal") << stream({refusal, finish(QStringLiteral("stop")), "[DONE]"}) << Kind::refusal << refused;
    QTest::newRow("still loading") << Reply::json(503, llamaError(503, QStringLiteral("Loading model"),
                                                                  QStringLiteral("unavailable_error")))
                                   << Kind::unavailable
                                   << QStringLiteral("Le modèle local n’est pas encore prêt. Laissez le serveur de "
                                                     "modèle local terminer son chargement, puis actualisez.");
    QTest::newRow("malformed chunk") << stream({piece(QStringLiteral("a")), "{not json"}) << Kind::failed << invalid;
}

void LlamaServerModelTest::errorKinds()
{
    QFETCH(Reply, reply);
    QFETCH(Kind, kind);
    QFETCH(QString, message);
    LoopbackHttpServer server;
    server.respond("POST", chatPath, reply);
    LlamaServerModel model(server.baseUrl(), OnDeviceModel::Guardrails::standard, limits());

    const auto outcome = generate(model, ask(QStringLiteral("Bonjour")));

    QCOMPARE(outcome.kind, std::optional<Kind>(kind));
    QCOMPARE(outcome.message, message);
}

void LlamaServerModelTest::structuredGeneration()
{
    LoopbackHttpServer server;
    server.respond("POST", chatPath,
                   stream({piece(QStringLiteral("{\"action\":\"open")),
                           piece(QStringLiteral("App\",\"reply\":\"J’ouvre.\",\"element\":null}")),
                           finish(QStringLiteral("stop"), usage(40, 12)), "[DONE]"}));
    auto model = std::make_shared<LlamaServerModel>(server.baseUrl(), OnDeviceModel::Guardrails::standard, limits());
    OnDeviceSession session(model, OnDeviceTranscript{{OnDeviceTranscript::instructions(QStringLiteral("Planifie."))}});
    OnDeviceGenerationOptions options;
    options.maximumResponseTokens = 1000;

    const auto outcome = outcomeOf(session.respond(QStringLiteral("Ouvre la calculatrice"), decisionSchema(), options));

    QVERIFY2(outcome.value, qPrintable(outcome.message));
    QCOMPARE(outcome.value->value.toObject().value(QStringLiteral("action")).toString(), QStringLiteral("openApp"));
    QCOMPARE(outcome.value->value.toObject().value(QStringLiteral("reply")).toString(), QStringLiteral("J’ouvre."));
    QCOMPARE(outcome.value->usage, (OnDeviceUsage{40, 0, 12}));

    const QJsonObject body = server.lastRequest().json();
    const QJsonObject format = body.value(QStringLiteral("response_format")).toObject();
    QCOMPARE(format.value(QStringLiteral("type")).toString(), QStringLiteral("json_schema"));
    QCOMPARE(format.value(QStringLiteral("json_schema")).toObject().value(QStringLiteral("schema")).toObject(),
             decisionSchema());
    const QString sentPrompt =
        body.value(QStringLiteral("messages")).toArray().last()[QStringLiteral("content")].toString();
    QCOMPARE(sentPrompt, OnDeviceSession::structuredPrompt(QStringLiteral("Ouvre la calculatrice"), decisionSchema()));
    QVERIFY(sentPrompt.contains(QString::fromUtf8(QJsonDocument(decisionSchema()).toJson(QJsonDocument::Compact))));
    QCOMPARE(body.value(QStringLiteral("max_tokens")).toInt(), 1000);

    // The exchange joins the transcript for the next turn.
    QCOMPARE(session.transcript().entries.size(), 3);
    QCOMPARE(session.transcript().entries.at(1).text, sentPrompt);
}

void LlamaServerModelTest::malformedStructuredValueFails_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("reason");
    QTest::newRow("cut by the token limit") << QStringLiteral("{\"action\":\"reply\",\"re") << QStringLiteral("length");
    QTest::newRow("text after the value")
        << QStringLiteral("{\"action\":\"reply\",\"reply\":\"ok\"} voilà") << QStringLiteral("stop");
    QTest::newRow("two values") << QStringLiteral(
                                       "{\"action\":\"reply\",\"reply\":\"a\"} {\"action\":\"reply\",\"reply\":\"b\"}")
                                << QStringLiteral("stop");
    QTest::newRow("required property missing") << QStringLiteral("{\"action\":\"reply\"}") << QStringLiteral("stop");
    QTest::newRow("action outside the list")
        << QStringLiteral("{\"action\":\"fly\",\"reply\":\"ok\"}") << QStringLiteral("stop");
    QTest::newRow("integer given as text")
        << QStringLiteral("{\"action\":\"reply\",\"reply\":\"ok\",\"element\":\"3\"}") << QStringLiteral("stop");
    QTest::newRow("not an object") << QStringLiteral("\"reply\"") << QStringLiteral("stop");
    QTest::newRow("nothing") << QString() << QStringLiteral("stop");
}

void LlamaServerModelTest::malformedStructuredValueFails()
{
    QFETCH(QString, content);
    QFETCH(QString, reason);
    LoopbackHttpServer server;
    QList<QByteArray> events;
    if (!content.isEmpty())
        events << piece(content);
    events << finish(reason) << "[DONE]";
    server.respond("POST", chatPath, stream(events));
    auto model = std::make_shared<LlamaServerModel>(server.baseUrl(), OnDeviceModel::Guardrails::standard, limits());
    OnDeviceSession session(model);

    const auto outcome = outcomeOf(session.respond(QStringLiteral("Décide"), decisionSchema(), {}));

    QCOMPARE(outcome.kind, std::optional<Kind>(Kind::failed));
    QCOMPARE(outcome.message, QStringLiteral("Le modèle local a renvoyé une réponse invalide."));
    QVERIFY(session.transcript().entries.isEmpty());
}

void LlamaServerModelTest::baseAddressRules_data()
{
    QTest::addColumn<std::optional<QUrl>>("base");
    QTest::newRow("nothing configured") << std::optional<QUrl>();
    QTest::newRow("plain http to another host") << std::optional<QUrl>(QUrl(QStringLiteral("http://192.0.2.1:8080")));
    QTest::newRow("credentials in the address")
        << std::optional<QUrl>(QUrl(QStringLiteral("http://user:secret@127.0.0.1:8080")));
    QTest::newRow("another scheme") << std::optional<QUrl>(QUrl(QStringLiteral("ftp://127.0.0.1:8080")));
}

void LlamaServerModelTest::baseAddressRules()
{
    QFETCH(std::optional<QUrl>, base);
    LlamaServerModel model(base);

    QCOMPARE(outcomeOf(model.contextSize()).kind, std::optional<Kind>(Kind::unavailable));
    QCOMPARE(outcomeOf(model.tokenCount(QStringLiteral("un"))).kind, std::optional<Kind>(Kind::unavailable));
    const auto outcome = generate(model, ask(QStringLiteral("Bonjour")));
    QCOMPARE(outcome.kind, std::optional<Kind>(Kind::unavailable));
    QCOMPARE(outcome.message, QStringLiteral("Le modèle local n’est pas disponible."));
}

void LlamaServerModelTest::systemModelUsesTheConfiguredAddress()
{
    LoopbackHttpServer server;
    server.respond("GET", QStringLiteral("/props"), Reply::json(200, QJsonObject{{QStringLiteral("n_ctx"), 8192}}));
    qputenv("TAVREL_LOCAL_MODEL_BASE_URL", server.baseUrl().toString().toUtf8());
    auto model = OnDeviceModel::system(OnDeviceModel::Guardrails::permissiveContentTransformations);
    QCOMPARE(model->guardrails(), OnDeviceModel::Guardrails::permissiveContentTransformations);
    QCOMPARE(*outcomeOf(model->contextSize()).value, qint64(8192));

    qputenv("TAVREL_LOCAL_MODEL_BASE_URL", "http://192.0.2.1:8080");
    QCOMPARE(outcomeOf(OnDeviceModel::system(OnDeviceModel::Guardrails::standard)->contextSize()).kind,
             std::optional<Kind>(Kind::unavailable));
    qunsetenv("TAVREL_LOCAL_MODEL_BASE_URL");
}

void LlamaServerModelTest::repliesAreCappedWhileRead_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<Reply>("reply");
    QTest::newRow("announced length") << false << Reply::bodyOfSize(50'000, ' ', 200, "application/json");
    QTest::newRow("chunked body") << false
                                  << Reply::dripped({QByteArray(20'000, ' '), QByteArray(20'000, ' ')}, 2,
                                                    "application/json");
    QList<QByteArray> pieces;
    for (int i = 0; i < 100; ++i)
        pieces << piece(QString(400, QLatin1Char('a')));
    QTest::newRow("stream") << true << stream(pieces);
}

void LlamaServerModelTest::repliesAreCappedWhileRead()
{
    QFETCH(bool, streamed);
    QFETCH(Reply, reply);
    LoopbackHttpServer server;
    server.respond("GET", QStringLiteral("/props"), reply);
    server.respond("POST", chatPath, reply);
    LlamaServerLimits small = limits();
    small.maximumReplyBytes = 10'000;
    small.maximumStreamBytes = 10'000;
    LlamaServerModel model(server.baseUrl(), OnDeviceModel::Guardrails::standard, small);

    if (streamed) {
        // An answer past the cap is said to be too long, not invalid.
        const auto outcome = generate(model, ask(QStringLiteral("Long")));
        QCOMPARE(outcome.kind, std::optional<Kind>(Kind::failed));
        QCOMPARE(outcome.message, QStringLiteral("La réponse du modèle local est trop longue."));
        return;
    }
    QCOMPARE(outcomeOf(model.contextSize()).kind, std::optional<Kind>(Kind::failed));
}

QTEST_GUILESS_MAIN(LlamaServerModelTest)
#include "LlamaServerModelTest.moc"
