/*
 * Checks ExternalUsageAPI, from its small helpers up to whole fetches against an HTTP server on
 * the loopback interface. Counts, sums, merging, dates and page parsing are called directly with
 * literal values. For the rest, init points the provider base URLs at m_server; a test then
 * prepares replies, waits for a fetch and compares the rows or the failure text, often with the
 * requests the server recorded. Rows and errors are both reduced to strings, so one expected text
 * can stand for either outcome. The failure texts are French, which depends on the language init
 * sets.
 */
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/providers/ExternalUsageAPI.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempXdg.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

namespace {

using Reply = LoopbackHttpServer::Reply;
using Count = std::optional<qint64>;
using Items = QList<QPair<QString, QString>>;

// Gives the instant as seconds since 1970 in a double, the form the API takes. An offset in the
// text is honoured: "2025-03-10T00:30:00+02:00" becomes 22:30 UTC on March 9. The text must be a
// valid date, because a failed parse is not reported here.
double utc(const char *text)
{
    return RecordDate::fromDateTime(QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs));
}

// A normal return yields "no failure", which equals none of the expected messages, so a call that
// wrongly succeeds shows up in the comparison. Exceptions other than BridgeError pass through,
// which is why the cancellation test has its own catch.
QString failureOf(const std::function<void()> &work)
{
    try {
        work();
    } catch (const BridgeError &error) {
        return error.description();
    }
    return QStringLiteral("no failure");
}

// Writes each row as day, model and input/output/requests, with "-" for an absent count so that it
// stays distinct from a real 0. The order of the list is kept, so comparing the text also checks
// sorting. Example: "2025-03-04T00:00:00Z m 15/3/-".
QString rowsText(const QList<ExternalUsageRow> &rows)
{
    const auto show = [](const Count &value) { return value ? QString::number(*value) : QStringLiteral("-"); };
    QStringList parts;
    for (const ExternalUsageRow &row : rows)
        parts << QStringLiteral("%1 %2 %3/%4/%5")
                     .arg(RecordDate::toDateTime(row.date).toUTC().toString(Qt::ISODate), row.model, show(row.input),
                          show(row.output), show(row.requests));
    return parts.join(QStringLiteral("; "));
}

// Keeps has_more and next_page consistent: both announce a following page when a token is given,
// and without one has_more is false and next_page is left out. The contradictory combinations are
// written as raw JSON in parsesPages_data.
QJsonObject openAIPage(const QJsonArray &buckets, const std::optional<QString> &next = std::nullopt)
{
    QJsonObject page{{"data", buckets}, {"has_more", next.has_value()}};
    if (next)
        page.insert("next_page", *next);
    return page;
}

// The output is fixed at 1 and no request count is given, so rows built from this show "-" for
// requests, and merging two such buckets of one day and model gives an output of 2.
QJsonObject openAIBucket(qint64 startTime, const QString &model, qint64 input)
{
    return {{"start_time", startTime},
            {"results", QJsonArray{QJsonObject{{"model", model}, {"input_tokens", input}, {"output_tokens", 1}}}}};
}

constexpr qint64 march4 = 1741046400; // 2025-03-04T00:00:00Z

} // namespace

// Qt Test runs the private slots as test functions, calling a slot once for each row of its _data
// partner where there is one. init and cleanup surround every such run, so no row sees the server
// or the settings of another.
class ExternalUsageApiTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void counts_data();
    void counts();
    void sums_data();
    void sums();
    void mergesRows();
    void rowIdentity();
    void periodStart_data();
    void periodStart();
    void stampsAndDates_data();
    void stampsAndDates();
    void parsesPages_data();
    void parsesPages();
    void parsesGooglePages_data();
    void parsesGooglePages();

    void requestsOfEachProvider_data();
    void requestsOfEachProvider();
    void enginesWithoutReport_data();
    void enginesWithoutReport();
    void pagesAreMergedAcrossBuckets();
    void pagesAreReadOffTheInterfaceThread();
    void cancelledWhileAPageIsRead_data();
    void cancelledWhileAPageIsRead();
    void thirtyPagesPassThirtyOneFail();
    void sizeCapWhileReading();
    void statusesAndBodies_data();
    void statusesAndBodies();
    void redirectIsNotFollowed();

private:
    ExternalUsageReport fetchGpt(double now = utc("2025-03-10T12:00:00Z"));

    // Declared before the server, so that even plain destruction of the object takes them down in
    // the order cleanup uses: server first, then this.
    std::unique_ptr<TempXdg> m_xdg;
    std::unique_ptr<LoopbackHttpServer> m_server;
};

// TempXdg is created before the preference is written and outlives everything else the test sets
// up. The language has to be fixed because the tests compare complete French messages.
void ExternalUsageApiTest::init()
{
    m_xdg = std::make_unique<TempXdg>();
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    m_server = std::make_unique<LoopbackHttpServer>();
    // The port belongs to this run's server, so the variables are set again each time. All three
    // providers share one server and are told apart by request path alone.
    const QByteArray base = m_server->baseUrl().toString().toUtf8();
    qputenv("TAVREL_GPT_BASE_URL", base);
    qputenv("TAVREL_CLAUDE_BASE_URL", base);
    qputenv("TAVREL_GOOGLE_MONITORING_BASE_URL", base);
}

// Removes the variables before the server goes away, so they never name a server that has stopped,
// then releases the two objects in the reverse order of init.
void ExternalUsageApiTest::cleanup()
{
    qunsetenv("TAVREL_GPT_BASE_URL");
    qunsetenv("TAVREL_CLAUDE_BASE_URL");
    qunsetenv("TAVREL_GOOGLE_MONITORING_BASE_URL");
    m_server.reset();
    m_xdg.reset();
}

// Fetches seven days ending at now and blocks until the result or the exception arrives. With the
// default now the period starts on 2025-03-04T00:00:00Z, the same day as march4, so buckets built
// from that constant fall inside it.
ExternalUsageReport ExternalUsageApiTest::fetchGpt(double now)
{
    const double start = ExternalUsageAPI::start(7, now);
    return Async::waitFor(
        ExternalUsageAPI::fetch(AIEngine::gpt, QStringLiteral("admin-key"), start, now, std::nullopt));
}

// A count is a whole JSON number from zero up to the qint64 range. 3.0 is accepted because its
// value is whole, while 3.5, -1, true and "3" give an absent count rather than 0, so unreadable
// usage cannot pass for no usage.
void ExternalUsageApiTest::counts_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<Count>("expected");
    QTest::newRow("3") << QByteArray(R"({"v":3})") << Count(3);
    QTest::newRow("3.0") << QByteArray(R"({"v":3.0})") << Count(3);
    QTest::newRow("3.5") << QByteArray(R"({"v":3.5})") << Count();
    QTest::newRow("-1") << QByteArray(R"({"v":-1})") << Count();
    QTest::newRow("true") << QByteArray(R"({"v":true})") << Count();
    QTest::newRow("text") << QByteArray(R"({"v":"3"})") << Count();
    QTest::newRow("missing") << QByteArray(R"({})") << Count();
    QTest::newRow("null") << QByteArray(R"({"v":null})") << Count();
    // One more than the largest qint64, 9223372036854775807: it has to come out absent, neither
    // wrapped nor clamped.
    QTest::newRow("2^63") << QByteArray(R"({"v":9223372036854775808})") << Count();
    // 2^53 + 1, the first positive integer a double cannot hold. Reading the value through a
    // double would give 9007199254740992 and fail here.
    QTest::newRow("largest exact") << QByteArray(R"({"v":9007199254740993})") << Count(9007199254740993);
}

void ExternalUsageApiTest::counts()
{
    QFETCH(QByteArray, json);
    QFETCH(Count, expected);
    QCOMPARE(ExternalUsageAPI::count(QJsonDocument::fromJson(json).object().value(QStringLiteral("v"))), expected);
}

// A total is given only if every part is known: 2, absent, 5 yields absent, not 7. An empty list
// still sums to 0, and a sum beyond qint64 is absent instead of wrapping to a negative number.
void ExternalUsageApiTest::sums_data()
{
    QTest::addColumn<QList<Count>>("values");
    QTest::addColumn<Count>("expected");
    QTest::newRow("empty") << QList<Count>{} << Count(0);
    QTest::newRow("two") << QList<Count>{2, 5} << Count(7);
    QTest::newRow("one absent") << QList<Count>{2, std::nullopt, 5} << Count();
    QTest::newRow("overflow") << QList<Count>{std::numeric_limits<qint64>::max(), 1} << Count();
}

void ExternalUsageApiTest::sums()
{
    QFETCH(QList<Count>, values);
    QFETCH(Count, expected);
    QCOMPARE(ExternalUsageAPI::sum(values), expected);
}

// Rows with the same day and model become one, with each count summed on its own: 10 + 5 input and
// 1 + 2 output give 15/3, while requests stay absent. The result is ordered by day, then by model,
// whatever the input order was.
void ExternalUsageApiTest::mergesRows()
{
    const double day4 = utc("2025-03-04T00:00:00Z"), day3 = utc("2025-03-03T00:00:00Z");
    const QList<ExternalUsageRow> rows{
        {day4, "m", 10, 1, std::nullopt}, {day3, "z", 1, 1, 1}, {day4, "m", 5, 2, std::nullopt}, {day4, "a", 1, 1, 1}};
    QCOMPARE(
        rowsText(ExternalUsageAPI::merged(rows)),
        QStringLiteral("2025-03-03T00:00:00Z z 1/1/1; 2025-03-04T00:00:00Z a 1/1/1; 2025-03-04T00:00:00Z m 15/3/-"));
    // One absent input makes the merged input absent, as in sums: the known 10 is not shown as if
    // it were the total.
    const QList<ExternalUsageRow> oneMissing{{day4, "m", 10}, {day4, "m", std::nullopt}};
    QCOMPARE(rowsText(ExternalUsageAPI::merged(oneMissing)), QStringLiteral("2025-03-04T00:00:00Z m -/-/-"));
}

// The id is made of the day's seconds and the model only, so two rows that differ in their counts
// share an id yet are not equal. Code that needs to notice changed counts must compare rows, not
// ids.
void ExternalUsageApiTest::rowIdentity()
{
    const double day = utc("2025-03-04T00:00:00Z");
    const ExternalUsageRow bare{day, "m"};
    QCOMPARE(bare.id(), QStringLiteral("1741046400.0|m"));
    QVERIFY(!bare.input && !bare.output && !bare.requests);
    const ExternalUsageRow other{day, "m", 5};
    QCOMPARE(other.id(), bare.id());
    QVERIFY(!(other == bare));
    // The seconds keep their fraction, and whole seconds still carry ".0" as above, so the text
    // form of the number is part of the id and must stay stable.
    QCOMPARE(ExternalUsageRow({day + 0.25, "m"}).id(), QStringLiteral("1741046400.25|m"));
    // The round trip has to preserve absence as well: an absent count is left out of the JSON, and
    // reading it back gives an absent count again, not 0.
    QCOMPARE(ExternalUsageRow::fromJson(other.toJson()), std::optional<ExternalUsageRow>(other));
    QVERIFY(!other.toJson().contains(QStringLiteral("output")));
}

// The period counts the current UTC day as its first, so it goes back days - 1 midnights: 7 days
// from March 10 start on March 4, 1 day starts the same morning, and 90 days from January 15 go
// back 89 days to October 18.
void ExternalUsageApiTest::periodStart_data()
{
    QTest::addColumn<QString>("now");
    QTest::addColumn<int>("days");
    QTest::addColumn<QString>("start");
    QTest::newRow("7 days late in the day") << "2025-03-10T23:30:00Z" << 7 << "2025-03-04T00:00:00Z";
    // 00:30 at +02:00 is still 22:30 on March 9 in UTC, so the period starts on March 3. Using the
    // local day would give March 4.
    QTest::newRow("7 days, two hours ahead of UTC") << "2025-03-10T00:30:00+02:00" << 7 << "2025-03-03T00:00:00Z";
    QTest::newRow("1 day") << "2025-03-10T08:00:00Z" << 1 << "2025-03-10T00:00:00Z";
    QTest::newRow("90 days over a year") << "2025-01-15T08:00:00Z" << 90 << "2024-10-18T00:00:00Z";
}

void ExternalUsageApiTest::periodStart()
{
    QFETCH(QString, now);
    QFETCH(int, days);
    QFETCH(QString, start);
    QCOMPARE(ExternalUsageAPI::stamp(ExternalUsageAPI::start(days, utc(now.toLatin1().constData()))), start);
}

// An empty expected text means the date is refused. Reading needs day, time with seconds and a
// zone; an offset is converted to UTC. Nothing is guessed for a missing part, and February 30 does
// not roll over into March.
void ExternalUsageApiTest::stampsAndDates_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("read");
    QTest::newRow("whole seconds") << "2025-03-04T00:00:00Z"
                                   << "2025-03-04T00:00:00Z";
    QTest::newRow("fraction") << "2025-03-04T00:00:00.250Z"
                              << "2025-03-04T00:00:00Z";
    QTest::newRow("offset") << "2025-03-04T02:00:00+02:00"
                            << "2025-03-04T00:00:00Z";
    QTest::newRow("date alone") << "2025-03-04"
                                << "";
    QTest::newRow("no zone") << "2025-03-04T00:00:00"
                             << "";
    QTest::newRow("no seconds") << "2025-03-04T00:00Z"
                                << "";
    QTest::newRow("impossible day") << "2025-02-30T00:00:00Z"
                                    << "";
}

void ExternalUsageApiTest::stampsAndDates()
{
    QFETCH(QString, text);
    QFETCH(QString, read);
    const std::optional<double> date = ExternalUsageAPI::date(text);
    // The stamp drops the fraction of a second, so this comparison cannot tell whether it was
    // read. The subtraction below checks that separately; 0.25 is used because a double holds it
    // exactly at this size.
    QCOMPARE(date ? ExternalUsageAPI::stamp(*date) : QString(), read);
    QVERIFY(!ExternalUsageAPI::date(std::nullopt));
    if (text.endsWith(QLatin1String(".250Z")))
        QCOMPARE(*date - utc("2025-03-04T00:00:00Z"), 0.25);
}

// The "rows" column holds either the rows as rowsText writes them or the message of the expected
// failure. An empty text there means a valid page without rows, and an empty "next" means that no
// page follows.
void ExternalUsageApiTest::parsesPages_data()
{
    QTest::addColumn<AIEngine>("engine");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("next");
    const AIEngine gpt(AIEngine::gpt), claude(AIEngine::claude);

    // The input stays 4: the 9 cached tokens are not added to it. The second result has a null
    // model and no counts, so it takes the engine's name, GPT, and shows three absent counts
    // instead of being dropped.
    QTest::newRow("openai day and default model")
        << gpt
        << QByteArray(R"({"data":[{"start_time":1741046400,"results":[{"model":"gpt-x","input_tokens":4,)"
                      R"("input_cached_tokens":9,"output_tokens":2,"num_model_requests":1},{"model":null}]}]})")
        << "2025-03-04T00:00:00Z gpt-x 4/2/1; 2025-03-04T00:00:00Z GPT -/-/-"
        << "";
    // Input on this engine is put together from parts: 100 uncached plus 20 from the cache
    // creation detail gives 120. Parts that are not in the body do not make the sum absent.
    QTest::newRow("anthropic cache creation detail")
        << claude
        << QByteArray(R"({"data":[{"starting_at":"2025-03-04T00:00:00Z","results":[{"model":"c",)"
                      R"("uncached_input_tokens":100,"cache_creation":{"ephemeral_5m_input_tokens":20}}]}]})")
        << "2025-03-04T00:00:00Z c 120/-/-"
        << "";
    // The uncached count is the one part that is required. With only 3 cache reads known the input
    // is absent, not 3.
    QTest::newRow("anthropic without uncached")
        << claude
        << QByteArray(R"({"data":[{"starting_at":"2025-03-04T00:00:00Z","results":[{"cache_read_input_tokens":3}]}]})")
        << "2025-03-04T00:00:00Z Claude -/-/-"
        << "";
    // 1 uncached + 2 read + 7 created = 10. When the creation count is present its detail, here
    // 50, is ignored, as adding both would count the same kind of tokens twice.
    QTest::newRow("anthropic creation count wins")
        << claude
        << QByteArray(R"({"data":[{"starting_at":"2025-03-04T00:00:00Z","results":[{"uncached_input_tokens":1,)"
                      R"("cache_read_input_tokens":2,"cache_creation_input_tokens":7,)"
                      R"("cache_creation":{"ephemeral_1h_input_tokens":50}}]}]})")
        << "2025-03-04T00:00:00Z Claude 10/-/-"
        << "";
    QTest::newRow("next page") << gpt << QByteArray(R"({"data":[],"has_more":true,"next_page":"p2"})") << ""
                               << "p2";
    // has_more decides: a token beside false is not followed, so the report ends here.
    QTest::newRow("next page beside has_more false")
        << gpt << QByteArray(R"({"data":[],"has_more":false,"next_page":"p2"})") << ""
        << "";
    // More data is announced but cannot be asked for, so the page fails as incomplete. Ending
    // quietly would present partial usage as the whole.
    QTest::newRow("has_more without page")
        << gpt << QByteArray(R"({"data":[],"has_more":true,"next_page":""})") << "Rapport d’usage incomplet."
        << "";
    QTest::newRow("not JSON") << gpt << QByteArray("<html>") << "La réponse de GPT est illisible."
                              << "";
    QTest::newRow("top level array") << gpt << QByteArray("[]") << "Rapport d’usage invalide."
                                     << "";
    QTest::newRow("data not an array") << gpt << QByteArray(R"({"data":{}})") << "Rapport d’usage invalide."
                                       << "";
    QTest::newRow("data holds a number") << gpt << QByteArray(R"({"data":[1]})") << "Rapport d’usage invalide."
                                         << "";
    // One bucket with an unreadable day rejects the page, even though its results are empty and
    // would have added no row.
    QTest::newRow("bucket without a readable day")
        << claude << QByteArray(R"({"data":[{"starting_at":"2025-03-04","results":[]}]})")
        << "Rapport d’usage invalide."
        << "";
    QTest::newRow("openai day as text") << gpt << QByteArray(R"({"data":[{"start_time":"1741046400","results":[]}]})")
                                        << "Rapport d’usage invalide."
                                        << "";
    QTest::newRow("results missing") << gpt << QByteArray(R"({"data":[{"start_time":1741046400}]})")
                                     << "Rapport d’usage invalide."
                                     << "";
}

// Success and failure are both compared with the same column. A page that wrongly parses puts its
// rows against a message, and one that wrongly fails puts its message against rows; either way the
// comparison fails.
void ExternalUsageApiTest::parsesPages()
{
    QFETCH(AIEngine, engine);
    QFETCH(QByteArray, body);
    QFETCH(QString, rows);
    QFETCH(QString, next);
    try {
        const ExternalUsageAPI::Page page = ExternalUsageAPI::parse(body, engine);
        QCOMPARE(rowsText(page.rows), rows);
        QCOMPARE(page.next.value_or(QString()), next);
    } catch (const BridgeError &error) {
        QCOMPARE(error.description(), rows);
    }
}

void ExternalUsageApiTest::parsesGooglePages_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("next");
    // Builds a body with one series and one point but leaves the outermost object open, so each
    // row can append a page token or just the closing brace. A non-empty metric must end with a
    // comma, and end and value are inserted as raw JSON, which lets a row pass a null or a bare
    // number.
    const auto series = [](const QByteArray &metric, const QByteArray &end, const QByteArray &value) {
        return QByteArray(R"({"timeSeries":[{)") + metric + R"("points":[{"interval":{"endTime":)" + end +
               R"(},"value":{"int64Value":)" + value + "}}]}]";
    };
    // A point is dated by the end of its interval. An end at midnight on March 5 closes March 4,
    // so the tokens belong to the 4th. Only the output count is filled from these points.
    QTest::newRow("midnight end counts for the day before")
        << series(R"("metric":{"labels":{"model":"gemini-x"}},)", R"("2025-03-05T00:00:00Z")", R"("12")") +
               R"(,"nextPageToken":""})"
        << "2025-03-04T00:00:00Z gemini-x -/12/-"
        << "";
    // An end later in the day belongs to that same day. Without a model label the row is named
    // Gemini, and a count of "0" stays a real 0, not "-".
    QTest::newRow("no label, next page") << series("", R"("2025-03-05T10:00:00Z")", R"("0")") +
                                                R"(,"nextPageToken":"n2"})"
                                         << "2025-03-05T00:00:00Z Gemini -/0/-"
                                         << "n2";
    // One label that is not text makes the whole set unusable, so the model falls back to Gemini
    // although "g" itself is readable.
    QTest::newRow("labels not all texts")
        << series(R"("metric":{"labels":{"model":"g","n":1}},)", R"("2025-03-05T10:00:00Z")", R"("1")") + "}"
        << "2025-03-05T00:00:00Z Gemini -/1/-"
        << "";
    // An empty error list is no error, and a missing timeSeries means no usage rather than an
    // invalid report.
    QTest::newRow("no series") << QByteArray(R"({"executionErrors":[]})") << ""
                               << "";
    QTest::newRow("negative tokens") << series("", R"("2025-03-05T10:00:00Z")", R"("-5")") + "}"
                                     << "Rapport d’usage invalide."
                                     << "";
    // int64Value has to be text, as in the rows above; the bare number 12 is refused.
    QTest::newRow("tokens as a number") << series("", R"("2025-03-05T10:00:00Z")", "12") + "}"
                                        << "Rapport d’usage invalide."
                                        << "";
    QTest::newRow("no end") << series("", "null", R"("1")") + "}"
                            << "Rapport d’usage invalide."
                            << "";
    QTest::newRow("execution errors") << QByteArray(R"({"executionErrors":[{"code":3}]})")
                                      << "Rapport d’usage incomplet."
                                      << "";
    QTest::newRow("series not an array") << QByteArray(R"({"timeSeries":{}})") << "Rapport d’usage invalide."
                                         << "";
    QTest::newRow("series without points") << QByteArray(R"({"timeSeries":[{}]})") << "Rapport d’usage invalide."
                                           << "";
    QTest::newRow("not JSON") << QByteArray("{") << "La réponse de Google est illisible."
                              << "";
}

void ExternalUsageApiTest::parsesGooglePages()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, rows);
    QFETCH(QString, next);
    try {
        const ExternalUsageAPI::Page page = ExternalUsageAPI::parseGoogle(body);
        QCOMPARE(rowsText(page.rows), rows);
        QCOMPARE(page.next.value_or(QString()), next);
    } catch (const BridgeError &error) {
        QCOMPARE(error.description(), rows);
    }
}

// Lists the query items in the exact order they must be sent, the page token last, since the test
// drops the last item to get the first request's query. The token "p 1&x" contains a space and an
// ampersand, which would break the query if they were not escaped.
void ExternalUsageApiTest::requestsOfEachProvider_data()
{
    QTest::addColumn<AIEngine>("engine");
    QTest::addColumn<QString>("path");
    QTest::addColumn<Items>("items");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("value");
    // The times are whole seconds: 1741608000 is 1741046400 plus six and a half days. The end
    // passed in has a further 0.75 seconds, which is cut off here and in the text stamps of the
    // other two engines.
    QTest::newRow("openai") << AIEngine(AIEngine::gpt) << "/v1/organization/usage/completions"
                            << Items{{"start_time", "1741046400"},
                                     {"end_time", "1741608000"},
                                     {"bucket_width", "1d"},
                                     {"group_by", "model"},
                                     {"limit", "31"},
                                     {"page", "p 1&x"}}
                            << QByteArray("Authorization") << QByteArray("Bearer admin-key");
    QTest::newRow("anthropic") << AIEngine(AIEngine::claude) << "/v1/organizations/usage_report/messages"
                               << Items{{"starting_at", "2025-03-04T00:00:00Z"},
                                        {"ending_at", "2025-03-10T12:00:00Z"},
                                        {"bucket_width", "1d"},
                                        {"group_by[]", "model"},
                                        {"limit", "31"},
                                        {"page", "p 1&x"}}
                               << QByteArray("x-api-key") << QByteArray("admin-key");
    QTest::newRow("google") << AIEngine(AIEngine::gemini) << "/v3/projects/my-project-1/timeSeries"
                            << Items{{"filter", QStringLiteral("metric.type = \"%1\"")
                                                    .arg(QLatin1StringView(ExternalUsageAPI::geminiOutputTokenMetric))},
                                     {"interval.startTime", "2025-03-04T00:00:00Z"},
                                     {"interval.endTime", "2025-03-10T12:00:00Z"},
                                     {"aggregation.alignmentPeriod", "86400s"},
                                     {"aggregation.perSeriesAligner", "ALIGN_SUM"},
                                     {"aggregation.crossSeriesReducer", "REDUCE_SUM"},
                                     {"aggregation.groupByFields", "metric.labels.model"},
                                     {"view", "FULL"},
                                     {"pageSize", "10000"},
                                     {"pageToken", "p 1&x"}}
                            << QByteArray("x-goog-user-project") << QByteArray("my-project-1");
}

// Makes each engine fetch two pages and compares both requests in full, so a change in path, query
// order or key header is noticed.
void ExternalUsageApiTest::requestsOfEachProvider()
{
    QFETCH(AIEngine, engine);
    QFETCH(QString, path);
    QFETCH(Items, items);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, value);
    // The standing reply for the last page. Its body is an empty report in either format, so one
    // handler serves all three engines.
    m_server->on("GET", path,
                 [](const auto &) { return Reply::json(200, QByteArray(R"({"data":[],"timeSeries":[]})")); });
    const double end = utc("2025-03-10T12:00:00.750Z");
    const GoogleAuthorization google{QStringLiteral("access-token"), QStringLiteral("my-project-1")};
    // The page's own request, then a whole fetch that follows a first page.
    const QNetworkRequest built = ExternalUsageAPI::request(
        engine, QStringLiteral("admin-key"), utc("2025-03-04T00:00:00Z"), end, QStringLiteral("p 1&x"), google);
    QCOMPARE(built.transferTimeout(), 30000);
    // The first reply only has to name a next page, in the field its provider uses. It is queued
    // and answers before the standing handler; otherwise the fetch would end after one request.
    QJsonObject first =
        engine == AIEngine::gemini ? QJsonObject{{"nextPageToken", "p 1&x"}} : openAIPage({}, QStringLiteral("p 1&x"));
    m_server->enqueue("GET", path, Reply::json(200, first));
    Async::waitFor(
        ExternalUsageAPI::fetch(engine, QStringLiteral("admin-key"), utc("2025-03-04T00:00:00Z"), end, google));
    QCOMPARE(m_server->requestCount(), 2);
    const auto sent = m_server->request(1);
    QCOMPARE(sent.path, path);
    QCOMPARE(sent.method, QByteArray("GET"));
    QCOMPARE(sent.body, QByteArray());
    QCOMPARE(sent.query().queryItems(QUrl::FullyDecoded), items);
    // The first request must equal the second without its page token: the period and the grouping
    // may not change between pages.
    QCOMPARE(m_server->request(0).query().queryItems(QUrl::FullyDecoded), items.first(items.size() - 1));
    QCOMPARE(sent.header(header), value);
    if (engine == AIEngine::claude)
        QCOMPARE(sent.header("anthropic-version"), QByteArray("2023-06-01"));
    // Google gets the access token and the project, not the admin key that the same call was
    // given. The other engines must not receive the project header, although the authorization was
    // passed to them too.
    if (engine == AIEngine::gemini) {
        QCOMPARE(sent.header("Authorization"), QByteArray("Bearer access-token"));
        QVERIFY(!sent.hasHeader("x-api-key"));
    } else {
        QVERIFY(!sent.hasHeader("x-goog-user-project"));
    }
}

// deepseek and codex have no report at all, while gemini needs an authorization with a usable
// project. The project becomes part of the URL path, so "../other?x=1" would change which address
// is asked and has to be refused.
void ExternalUsageApiTest::enginesWithoutReport_data()
{
    QTest::addColumn<AIEngine>("engine");
    QTest::addColumn<std::optional<GoogleAuthorization>>("google");
    QTest::newRow("deepseek") << AIEngine(AIEngine::deepseek) << std::optional<GoogleAuthorization>();
    QTest::newRow("codex") << AIEngine(AIEngine::codex) << std::optional<GoogleAuthorization>();
    QTest::newRow("gemini without sign-in") << AIEngine(AIEngine::gemini) << std::optional<GoogleAuthorization>();
    QTest::newRow("gemini with a bad project")
        << AIEngine(AIEngine::gemini)
        << std::optional<GoogleAuthorization>(GoogleAuthorization{"t", QStringLiteral("../other?x=1")});
}

void ExternalUsageApiTest::enginesWithoutReport()
{
    QFETCH(AIEngine, engine);
    QFETCH(std::optional<GoogleAuthorization>, google);
    // The times 0 and 1 do not matter, because the refusal comes before anything is sent; the
    // request count below confirms it.
    QCOMPARE(failureOf([&] { Async::waitFor(ExternalUsageAPI::fetch(engine, QStringLiteral("k"), 0, 1, google)); }),
             QStringLiteral("Rapport d’usage indisponible pour cette connexion."));
    QCOMPARE(m_server->requestCount(), 0);
}

// Pages are merged as one list: the 5th of March appears on pages two and three, so its inputs 2 +
// 3 give 5 and its outputs 1 + 1 give 2. The tokens n1 and n2 must each be sent back with the
// request that follows them.
void ExternalUsageApiTest::pagesAreMergedAcrossBuckets()
{
    const QString path = QStringLiteral("/v1/organization/usage/completions");
    m_server->enqueue("GET", path,
                      {Reply::json(200, openAIPage({openAIBucket(march4, "a", 1)}, QStringLiteral("n1"))),
                       Reply::json(200, openAIPage({openAIBucket(march4 + 86400, "b", 2)}, QStringLiteral("n2"))),
                       Reply::json(200, openAIPage({openAIBucket(march4 + 86400, "b", 3)}))});
    const ExternalUsageReport report = fetchGpt();
    QCOMPARE(m_server->requestCount(), 3);
    QCOMPARE(rowsText(report.rows), QStringLiteral("2025-03-04T00:00:00Z a 1/1/-; 2025-03-05T00:00:00Z b 5/2/-"));
    QCOMPARE(report.scope, QStringLiteral("organization"));
    QCOMPARE(ExternalUsageAPI::stamp(report.start), QStringLiteral("2025-03-04T00:00:00Z"));
    QCOMPARE(m_server->request(1).queryItem(QStringLiteral("page")), QStringLiteral("n1"));
    QCOMPARE(m_server->request(2).queryItem(QStringLiteral("page")), QStringLiteral("n2"));

    // A token the report already followed would loop for ever.
    m_server->clearRequests();
    m_server->enqueue("GET", path,
                      {Reply::json(200, openAIPage({}, QStringLiteral("n1"))),
                       Reply::json(200, openAIPage({}, QStringLiteral("n2"))),
                       Reply::json(200, openAIPage({}, QStringLiteral("n1")))});
    // The third page names n1 again. The fetch stops there as incomplete after three requests and
    // returns none of what it has gathered.
    QCOMPARE(failureOf([&] { fetchGpt(); }), QStringLiteral("Rapport d’usage incomplet."));
    QCOMPARE(m_server->requestCount(), 3);
}

void ExternalUsageApiTest::pagesAreReadOffTheInterfaceThread()
{
    // Up to 30 pages of up to 20 MB each: none is decoded where the
    // interface runs, a bad one included.
    const QString path = QStringLiteral("/v1/organization/usage/completions");
    m_server->enqueue("GET", path,
                      {Reply::json(200, openAIPage({openAIBucket(march4, "a", 1)}, QStringLiteral("n1"))),
                       Reply::json(200, openAIPage({openAIBucket(march4 + 86400, "b", 2)})),
                       Reply::json(200, QByteArray("{\"data\":"))});
    // The test's own thread stands for the interface thread, since it is the one that starts the
    // fetch and waits for it.
    QThread *const interface = QThread::currentThread();
    // The observer is called on other threads, so the list is guarded by the mutex, and both are
    // shared pointers so that they live as long as the observer holding them.
    auto threads = std::make_shared<QList<QThread *>>();
    auto mutex = std::make_shared<QMutex>();
    ExternalUsageAPI::setParseObserverForTesting([threads, mutex] {
        const QMutexLocker lock(mutex.get());
        threads->append(QThread::currentThread());
    });
    const ExternalUsageReport report = fetchGpt();
    QCOMPARE(report.rows.size(), 2);
    QCOMPARE(failureOf([&] { fetchGpt(); }), QStringLiteral("La réponse de GPT est illisible."));
    ExternalUsageAPI::setParseObserverForTesting({});
    // Two pages from the first fetch and one from the second. The truncated body counts too, which
    // shows that the observer also runs for a page that cannot be decoded.
    QCOMPARE(threads->size(), 3);
    for (QThread *thread : *threads)
        QVERIFY(thread != interface);
}

void ExternalUsageApiTest::cancelledWhileAPageIsRead_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("readable") << QJsonDocument(openAIPage({openAIBucket(march4, "a", 1)})).toJson();
    QTest::newRow("unreadable") << QByteArray("{\"data\":");
}

// The observer is the hook that places the stop exactly during the reading: the reply has arrived
// by then, so the fetch cannot end merely because the transfer was aborted.
void ExternalUsageApiTest::cancelledWhileAPageIsRead()
{
    // A stop asked for while the page is read wins over the page, also over
    // one that cannot be read.
    QFETCH(QByteArray, body);
    m_server->enqueue("GET", "/v1/organization/usage/completions", {Reply::json(200, body)});
    auto stop = std::make_shared<Cancellation>();
    ExternalUsageAPI::setParseObserverForTesting([stop] { stop->cancel(); });
    const double now = utc("2025-03-10T12:00:00Z");
    // Stays false if the fetch returns a report after all, so the final check fails in that case.
    bool cancelled = false;
    try {
        Async::waitFor(ExternalUsageAPI::fetch(AIEngine::gpt, QStringLiteral("admin-key"),
                                               ExternalUsageAPI::start(7, now), now, std::nullopt, stop->token()));
    } catch (const CancellationError &) {
        cancelled = true;
    }
    ExternalUsageAPI::setParseObserverForTesting({});
    QVERIFY(cancelled);
}

// Thirty pages are the limit. Each one adds 1 input for the same day and model, so a full run
// merges into a single row of 30. value(0) gives a default row if the list is empty, which fails
// the comparison instead of reading out of bounds.
void ExternalUsageApiTest::thirtyPagesPassThirtyOneFail()
{
    int served = 0;
    int pages = 30;
    // Holds served and pages by reference, so both must outlive the fetches below. With pages at
    // 30 the thirtieth reply has no token; with 31 it still has one.
    m_server->on("GET", "/v1/organization/usage/completions", [&](const auto &) {
        ++served;
        const std::optional<QString> next =
            served < pages ? std::optional<QString>(QStringLiteral("p%1").arg(served)) : std::nullopt;
        return Reply::json(200, openAIPage({openAIBucket(march4, "m", 1)}, next));
    });
    QCOMPARE(fetchGpt().rows.value(0).input, Count(30));
    QCOMPARE(served, 30);
    served = 0;
    pages = 31;
    // The failure comes after the thirtieth page, when a further one is announced. The
    // thirty-first is never requested, so served stops at 30 here as well.
    QCOMPARE(failureOf([&] { fetchGpt(); }), QStringLiteral("Rapport d’usage incomplet."));
    QCOMPARE(served, 30);
}

void ExternalUsageApiTest::sizeCapWhileReading()
{
    // About the size alone: twenty megabytes read under a loaded machine's
    // sanitizers may take longer than a page's usual limit.
    ExternalUsageAPI::setRequestLimitForTesting(600'000);
    // A failing QCOMPARE returns from the function at once, so the usual limit is restored by a
    // guard and not by a last statement.
    const auto usualLimit = qScopeGuard([] { ExternalUsageAPI::setRequestLimitForTesting(std::nullopt); });
    const QByteArray head(R"({"data":[],"pad":")");
    const QByteArray tail("\"}");
    // Pads a valid page to exactly the cap: 18 bytes of head and 2 of tail leave 19,999,980 for
    // the filler. A page of exactly this size must still be accepted.
    QByteArray body = head + QByteArray(ExternalUsageAPI::maximumPageBytes - head.size() - tail.size(), 'x') + tail;
    QCOMPARE(body.size(), qsizetype(20'000'000));
    m_server->enqueue("GET", "/v1/organization/usage/completions", Reply::json(200, body));
    QVERIFY(fetchGpt().rows.isEmpty());
    // One byte more, placed inside the padding string so that the body remains valid JSON. Only
    // its size can be the reason for the refusal.
    body.insert(head.size(), 'x');
    m_server->enqueue("GET", "/v1/organization/usage/completions", Reply::json(200, body));
    QCOMPARE(failureOf([&] { fetchGpt(); }), QStringLiteral("Rapport d’usage trop volumineux."));
}

// Any status other than 200 in these rows is reported by its number, apart from 401 and 403, which
// share one message about access rights. 204 counts as a failure although it is a success code,
// and its empty body is not reported as unreadable.
void ExternalUsageApiTest::statusesAndBodies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("failure");
    QTest::newRow("401") << 401 << QByteArray("{}")
                         << "L’accès au rapport a été refusé. Vérifiez les droits de lecture de l’usage de ce compte.";
    QTest::newRow("403") << 403 << QByteArray("{}")
                         << "L’accès au rapport a été refusé. Vérifiez les droits de lecture de l’usage de ce compte.";
    QTest::newRow("404") << 404 << QByteArray("{}") << "Le service n’a pas fourni le rapport d’usage (404).";
    QTest::newRow("429") << 429 << QByteArray("{}") << "Le service n’a pas fourni le rapport d’usage (429).";
    QTest::newRow("500") << 500 << QByteArray("{}") << "Le service n’a pas fourni le rapport d’usage (500).";
    QTest::newRow("204") << 204 << QByteArray() << "Le service n’a pas fourni le rapport d’usage (204).";
    QTest::newRow("not JSON") << 200 << QByteArray("<html>") << "La réponse de GPT est illisible.";
}

void ExternalUsageApiTest::statusesAndBodies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, failure);
    const QString path = QStringLiteral("/v1/organization/usage/completions");
    // A good first page whose rows must not survive the failing second one.
    m_server->enqueue("GET", path,
                      {Reply::json(200, openAIPage({openAIBucket(march4, "m", 1)}, QStringLiteral("n"))),
                       Reply::text(status, body, "application/json")});
    QCOMPARE(failureOf([&] { fetchGpt(); }), failure);
    // Exactly one request for each page: a failed page is not asked for again, not even after 429
    // or 500.
    QCOMPARE(m_server->requestCount(), 2);
}

// The redirect is treated like any other failing status. The second server would answer with a
// valid empty page, so following it would show up as "no failure". The request carries the admin
// key in its header, which must not travel to another address.
void ExternalUsageApiTest::redirectIsNotFollowed()
{
    LoopbackHttpServer elsewhere;
    elsewhere.respond("GET", "*", Reply::json(200, openAIPage({})));
    m_server->respond("GET", "/v1/organization/usage/completions",
                      Reply::redirect(302, elsewhere.url(QStringLiteral("/steal"))));
    QCOMPARE(failureOf([&] { fetchGpt(); }), QStringLiteral("Le service n’a pas fourni le rapport d’usage (302)."));
    // Counts connections and not requests, so even opening one to the target would fail the test.
    QCOMPARE(elsewhere.connectionCount(), 0);
}

// Provides main with an application object that has an event loop but no GUI, so the test runs
// without a display. The .moc include after it is needed because the Q_OBJECT class is defined in
// a source file.
QTEST_GUILESS_MAIN(ExternalUsageApiTest)
#include "ExternalUsageApiTest.moc"
