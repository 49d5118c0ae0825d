/*
 * Checks what is learned from each AI provider reply: rate limits from the headers, token counts
 * and the served model from the body. The table-driven tests call ProviderMetrics::parse()
 * directly with made-up replies. The others follow a reply through CloudClient, or hand it to
 * record(), and look for the result in the latest usage per engine and in the journal of events.
 * The installed MetricsProviderEvents links the client to the metrics, and the singletons are
 * emptied after each test so that event counts start from zero.
 */
#include "Tavrel/engines/CloudClient.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Keychain.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/WidgetTimelines.h"
#include "Tavrel/providers/MetricsProviderEvents.h"
#include "Tavrel/providers/ProviderMetrics.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/ZefraWidgets.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempXdg.h"

#include <QCoroTask>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

namespace {

using Counts = std::optional<qint64>;
using Reply = LoopbackHttpServer::Reply;
using Headers = QList<QPair<QByteArray, QByteArray>>;

// Writes each rate as id=remaining/limit/reset with "-" for a missing part, so a tokens rate of
// 900 out of 1000 resetting in 6m0s reads tokens=900/1000/6m0s. Nothing is sorted here, so the
// comparison also checks the order in which parse() returns the kinds.
QString rateText(const QList<ProviderUsage::Rate> &rates)
{
    QStringList parts;
    for (const ProviderUsage::Rate &rate : rates)
        parts << QStringLiteral("%1=%2/%3/%4")
                     .arg(rate.id)
                     .arg(rate.remaining)
                     .arg(rate.limit ? QString::number(*rate.limit) : QStringLiteral("-"))
                     .arg(rate.reset.value_or(QStringLiteral("-")));
    return parts.join(QLatin1Char(' '));
}

} // namespace

class ProviderMetricsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void readsRateHeaders_data();
    void readsRateHeaders();
    void readsTokenCounts_data();
    void readsTokenCounts();
    void everyReplyLeavesOneEvent_data();
    void everyReplyLeavesOneEvent();
    void noResponseNoEvent();
    void forgetDropsTheEngine();

private:
    std::unique_ptr<TempXdg> m_xdg;
    std::unique_ptr<LoopbackHttpServer> m_server;
    std::shared_ptr<MemoryKeychain> m_keychain;
};

void ProviderMetricsTest::init()
{
    m_xdg = std::make_unique<TempXdg>();
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    m_keychain = std::make_shared<MemoryKeychain>();
    Keychain::setShared(m_keychain);
    WidgetTimelines::setCurrent(std::make_shared<RecordingWidgetTimelines>());
    ZefraWidgets::resetForTesting();
    // Without this listener the replies CloudClient receives would reach neither the metrics nor
    // the journal, and the event tests would find nothing.
    ProviderEvents::setCurrent(std::make_shared<MetricsProviderEvents>());
    m_server = std::make_unique<LoopbackHttpServer>();
    // Only the gpt address is redirected, since gpt is the one engine these tests send requests
    // to.
    qputenv("TAVREL_GPT_BASE_URL", m_server->baseUrl().toString().toUtf8());
    ProviderVault::save(QStringLiteral("key-gpt"), AIEngine::gpt);
    CloudClient::setTimeouts({});
}

void ProviderMetricsTest::cleanup()
{
    qunsetenv("TAVREL_GPT_BASE_URL");
    m_server.reset();
    // Emptying the metrics goes engine by engine, through the same forget() the application has.
    for (AIEngine engine : AIEngine::allCases())
        ProviderMetrics::shared().forget(engine);
    ProviderEvents::setCurrent(nullptr);
    // The journal writes its file from a worker, so it is reset while the temporary directories
    // still exist.
    UsageJournal::resetSharedForTesting();
    ZefraWidgets::resetForTesting();
    WidgetTimelines::setCurrent(nullptr);
    Keychain::setShared(nullptr);
    m_xdg.reset();
}

void ProviderMetricsTest::readsRateHeaders_data()
{
    QTest::addColumn<AIEngine>("engine");
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<QString>("rates");

    // Header names match whatever their case. The result lists requests before tokens although the
    // headers come the other way round, and requests has only a remaining count, so its limit and
    // reset are missing.
    QTest::newRow("openai family, mixed case") << AIEngine(AIEngine::gpt)
                                               << Headers{{"X-RateLimit-Remaining-Tokens", "900"},
                                                          {"x-ratelimit-limit-tokens", "1000"},
                                                          {"X-RATELIMIT-RESET-TOKENS", "6m0s"},
                                                          {"x-ratelimit-remaining-requests", "4"}}
                                               << "requests=4/-/- tokens=900/1000/6m0s";
    // Claude reads only its own header family, so the x-ratelimit value of 9 is ignored. A leading
    // plus is accepted, and a limit of 0 is a real value, kept apart from a missing one.
    QTest::newRow("anthropic family") << AIEngine(AIEngine::claude)
                                      << Headers{{"anthropic-ratelimit-output-tokens-remaining", "+7"},
                                                 {"anthropic-ratelimit-output-tokens-limit", "0"},
                                                 {"anthropic-ratelimit-input-tokens-remaining", "3"},
                                                 {"anthropic-ratelimit-input-tokens-reset", "2026-01-01T00:00:00Z"},
                                                 {"x-ratelimit-remaining-requests", "9"}}
                                      << "input-tokens=3/-/2026-01-01T00:00:00Z output-tokens=7/0/-";
    // The remaining count decides whether a kind exists: negative, followed by a space or
    // fractional, it drops the kind, even with a valid limit of 10 beside it. An unreadable limit
    // only leaves the limit empty.
    QTest::newRow("unusable remaining drops the kind")
        << AIEngine(AIEngine::deepseek)
        << Headers{{"x-ratelimit-remaining-requests", "-1"},     {"x-ratelimit-limit-requests", "10"},
                   {"x-ratelimit-remaining-tokens", "5 "},       {"x-ratelimit-remaining-input-tokens", "1.5"},
                   {"x-ratelimit-remaining-output-tokens", "2"}, {"x-ratelimit-limit-output-tokens", "many"}}
        << "output-tokens=2/-/-";
    // Twenty nines exceed 9223372036854775807, the largest signed 64-bit value. The number is
    // refused, neither clamped nor wrapped: as a remaining count it drops the kind, as a limit it
    // leaves the limit empty.
    QTest::newRow("beyond 64 bits is no number") << AIEngine(AIEngine::gpt)
                                                 << Headers{{"x-ratelimit-remaining-requests", "99999999999999999999"},
                                                            {"x-ratelimit-remaining-tokens", "1"},
                                                            {"x-ratelimit-limit-tokens", "-99999999999999999999"}}
                                                 << "tokens=1/-/-";
    QTest::newRow("no headers") << AIEngine(AIEngine::gemini) << Headers{} << "";
}

void ProviderMetricsTest::readsRateHeaders()
{
    QFETCH(AIEngine, engine);
    QFETCH(Headers, headers);
    QFETCH(QString, rates);
    // The body is deliberately not JSON: the headers must still be read, the model falls back to
    // the asked name and no token count is made up.
    const ProviderUsage usage = ProviderMetrics::parse(engine, QStringLiteral("m"), "<html>", {200, headers});
    QCOMPARE(rateText(usage.rates), rates);
    QCOMPARE(usage.model, QStringLiteral("m"));
    QCOMPARE(usage.input, Counts());
}

void ProviderMetricsTest::readsTokenCounts_data()
{
    QTest::addColumn<AIEngine>("engine");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Counts>("input");
    QTest::addColumn<Counts>("output");
    QTest::addColumn<QString>("model");

    const AIEngine claude(AIEngine::claude), gpt(AIEngine::gpt), gemini(AIEngine::gemini);
    // Claude reports cached input apart from the rest, so the three are added: 10 + 5 + 2 = 17.
    QTest::newRow("anthropic with cache")
        << claude
        << QByteArray(R"({"model":"claude-x","usage":{"input_tokens":10,"cache_read_input_tokens":5,)"
                      R"("cache_creation_input_tokens":2,"output_tokens":7}})")
        << Counts(17) << Counts(7) << "claude-x";
    QTest::newRow("openai names") << gpt << QByteArray(R"({"usage":{"prompt_tokens":12,"completion_tokens":30}})")
                                  << Counts(12) << Counts(30) << "asked";
    // For gpt the cache key is not added, so the input stays at 10 instead of becoming 15.
    QTest::newRow("cache keys only for claude")
        << gpt << QByteArray(R"({"usage":{"input_tokens":10,"cache_read_input_tokens":5}})") << Counts(10) << Counts()
        << "asked";
    // Thinking tokens count as output: 20 + 5 = 25.
    QTest::newRow("gemini metadata")
        << gemini
        << QByteArray(R"({"usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":20,"thoughtsTokenCount":5}})")
        << Counts(8) << Counts(25) << "asked";
    // Once usageMetadata is present, usage is not consulted, so the output stays unknown instead
    // of taking the 3.
    QTest::newRow("gemini without candidates")
        << gemini << QByteArray(R"({"usageMetadata":{"promptTokenCount":8},"usage":{"output_tokens":3}})") << Counts(8)
        << Counts() << "asked";
    QTest::newRow("gemini from usage") << gemini << QByteArray(R"({"usage":{"input_tokens":4,"output_tokens":3}})")
                                       << Counts(4) << Counts(3) << "asked";
    // The presence of input_tokens decides, not its value: even null stops the search for
    // prompt_tokens.
    QTest::newRow("input null hides prompt_tokens")
        << gpt << QByteArray(R"({"usage":{"input_tokens":null,"prompt_tokens":5}})") << Counts() << Counts() << "asked";
    // Only whole JSON numbers count; a number in quotes or with a fraction leaves the count
    // unknown.
    QTest::newRow("counts of the wrong kinds")
        << gpt << QByteArray(R"({"usage":{"input_tokens":"5","output_tokens":1.5}})") << Counts() << Counts()
        << "asked";
    // True must not turn into 1, and 1e300 is whole but far beyond 64 bits.
    QTest::newRow("booleans and 1e300") << gpt << QByteArray(R"({"usage":{"input_tokens":true,"output_tokens":1e300}})")
                                        << Counts() << Counts() << "asked";
    // An empty model name in the reply is still taken as the name; the asked one is used only when
    // the name is missing or too long.
    QTest::newRow("usage not an object") << gpt << QByteArray(R"({"usage":[1],"model":""})") << Counts() << Counts()
                                         << "";
    QTest::newRow("not JSON") << gpt << QByteArray("<html>") << Counts() << Counts() << "asked";
    // The last letter is an e followed by a combining accent: 201 code points but 200 characters
    // as a reader sees them. Keeping this name shows that the limit counts visible characters.
    const QString longest = QString(199, QLatin1Char('m')) + QStringLiteral("e\u0301");
    QTest::newRow("model name of 200 characters kept")
        << gpt << (R"({"model":")" + longest.toUtf8() + R"("})") << Counts() << Counts() << longest;
    QTest::newRow("model name of 201 characters gives the asked one")
        << gpt << (R"({"model":")" + QByteArray(201, 'm') + R"("})") << Counts() << Counts() << "asked";
    // An overlong name costs only the name: the output count in the same body is still read.
    QTest::newRow("model name of a megabyte gives the asked one")
        << claude << (R"({"model":")" + QByteArray(1 << 20, 'm') + R"(","usage":{"output_tokens":2}})") << Counts()
        << Counts(2) << "asked";
    // The first count is already the largest signed 64-bit value, so adding 1 cannot be
    // represented. The sum becomes unknown, while the output, read separately, keeps its 1.
    QTest::newRow("claude addition overflows")
        << claude
        << QByteArray(R"({"usage":{"input_tokens":9223372036854775807,"cache_read_input_tokens":1,"output_tokens":1}})")
        << Counts() << Counts(1) << "asked";
    // The same rule for the output sum; the input is unknown simply because the body gives none.
    QTest::newRow("gemini addition overflows")
        << gemini
        << QByteArray(R"({"usageMetadata":{"candidatesTokenCount":9223372036854775807,"thoughtsTokenCount":1}})")
        << Counts() << Counts() << "asked";
}

void ProviderMetricsTest::readsTokenCounts()
{
    QFETCH(AIEngine, engine);
    QFETCH(QByteArray, body);
    QFETCH(Counts, input);
    QFETCH(Counts, output);
    QFETCH(QString, model);
    // The name "asked" marks the fallback: a row expecting it says that the reply's own model was
    // not used.
    const ProviderUsage usage = ProviderMetrics::parse(engine, QStringLiteral("asked"), body, {200, {}});
    QCOMPARE(usage.input, input);
    QCOMPARE(usage.output, output);
    QCOMPARE(usage.model, model);
}

// The three statuses get the same body and must leave the same event, apart from the success flag.
void ProviderMetricsTest::everyReplyLeavesOneEvent_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("successful");
    QTest::newRow("answered") << 200 << true;
    QTest::newRow("rate limited") << 429 << false;
    QTest::newRow("server error") << 500 << false;
}

void ProviderMetricsTest::everyReplyLeavesOneEvent()
{
    QFETCH(int, status);
    QFETCH(bool, successful);
    const QJsonObject body{
        {QStringLiteral("model"), QStringLiteral("gpt-5-served")},
        {QStringLiteral("usage"),
         QJsonObject{{QStringLiteral("prompt_tokens"), 12}, {QStringLiteral("completion_tokens"), 30}}},
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{
             {QStringLiteral("message"), QJsonObject{{QStringLiteral("content"), QStringLiteral("Oui")}}}}}}};
    m_server->respond("POST", "/v1/chat/completions",
                      Reply::json(status, body).withHeader("x-ratelimit-remaining-requests", "0"));
    try {
        const QString answer = Async::waitFor(CloudClient::answer(
            AIEngine::gpt, QStringLiteral("gpt-5"), QStringLiteral("Sois bref."), {}, QStringLiteral("Q ?")));
        // Reached only when the call returned an answer, so a failing status that did not throw is
        // caught here.
        QVERIFY(successful);
        QCOMPARE(answer, QStringLiteral("Oui"));
    } catch (const BridgeError &) {
        QVERIFY(!successful);
        // The limit was known before the error reached the caller.
        QCOMPARE(ProviderMetrics::shared().usage().value(QStringLiteral("gpt")).rates.size(), 1);
    }
    const UsageEventList &events = UsageJournal::shared().events();
    QCOMPARE(events.size(), 1);
    QCOMPARE(events.first().engine, QStringLiteral("gpt"));
    QCOMPARE(events.first().model, QStringLiteral("gpt-5-served"));
    QCOMPARE(events.first().input, Counts(12));
    QCOMPARE(events.first().output, Counts(30));
    // The body says nothing about cached tokens, and this stays unknown instead of becoming 0.
    QCOMPARE(events.first().cached, Counts());
    QCOMPARE(events.first().successful, successful);
    // The duration is really measured, so only its presence and sign can be checked.
    QVERIFY(events.first().seconds && *events.first().seconds >= 0);
    // The write runs on a worker: wait for it, whatever the build's speed.
    UsageJournal::shared().flush();
    // Checked after the flush, since a failed write could not be known before it.
    QVERIFY(!UsageJournal::shared().error());
    QVERIFY(QFile::exists(UsageJournal::defaultFile()));
}

// An event stands for a reply. When the connection closes without one, the caller gets an error,
// but neither the journal nor the metrics change.
void ProviderMetricsTest::noResponseNoEvent()
{
    Reply closed;
    closed.closeWithoutReply = true;
    m_server->respond("POST", "/v1/chat/completions", closed);
    QVERIFY_THROWS_EXCEPTION(
        BridgeError, Async::waitFor(CloudClient::answer(AIEngine::gpt, QStringLiteral("gpt-5"),
                                                        QStringLiteral("Sois bref."), {}, QStringLiteral("Q ?"))));
    QVERIFY(UsageJournal::shared().events().isEmpty());
    QVERIFY(ProviderMetrics::shared().usage().isEmpty());
}

void ProviderMetricsTest::forgetDropsTheEngine()
{
    // Feeds the metrics directly, without a server, to pass a reply whose duration is unknown.
    ProviderMetrics::shared().record(AIEngine::claude, QStringLiteral("m"), "{}",
                                     ProviderEvents::Response{200, {{"anthropic-ratelimit-requests-remaining", "1"}}},
                                     std::nullopt);
    QVERIFY(ProviderMetrics::shared().usage().contains(QStringLiteral("claude")));
    // The missing duration is stored as missing, not as zero seconds.
    QCOMPARE(UsageJournal::shared().events().first().seconds, std::optional<double>());
    // A reply that was not HTTP changes nothing.
    ProviderMetrics::shared().record(AIEngine::claude, QStringLiteral("other"), "{}", std::nullopt, 0.0);
    // The model is still "m" and not "other", so the call without a response did not touch the
    // existing record.
    QCOMPARE(ProviderMetrics::shared().usage().value(QStringLiteral("claude")).model, QStringLiteral("m"));
    QCOMPARE(UsageJournal::shared().events().size(), 1);
    // Called through the events interface to check that it reaches the shared metrics.
    ProviderEvents::current().forgetMetrics(AIEngine::claude);
    QVERIFY(!ProviderMetrics::shared().usage().contains(QStringLiteral("claude")));
}

QTEST_GUILESS_MAIN(ProviderMetricsTest)
#include "ProviderMetricsTest.moc"
