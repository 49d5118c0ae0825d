/*
 * Fetches usage reports from OpenAI, Anthropic and Google Cloud Monitoring, page by page. For each
 * page fetch has request build the address and headers, sends it through ProviderHttp, and has the
 * body parsed on another thread; the token found there goes into the next request. When a page
 * brings no token, the collected rows are merged into one report. Dates stay RecordDate values
 * until they are written into a query. Two function-local statics hold the test overrides.
 */
#include "Tavrel/providers/ExternalUsageAPI.h"

#include "Tavrel/engines/GoogleOAuthSession.h"
#include "Tavrel/engines/ProviderEndpoint.h"
#include "Tavrel/platform/ProviderHttp.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/OffThread.h"
#include "Tavrel/library/RecordDate.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>

#include <cmath>

namespace ExternalUsageAPI {

namespace {

constexpr double secondsPerDay = 86400.0;

// Drops the fraction and goes through qint64, so the query gets plain digits: 1741046400.9 gives
// 1741046400.
QString unixSecondsText(double date)
{
    return QString::number(qint64(std::trunc(RecordDate::toUnixSeconds(date))));
}

std::function<void()> &parseObserver()
{
    static std::function<void()> observer;
    return observer;
}

std::optional<int> &requestLimitOverride()
{
    static std::optional<int> limit;
    return limit;
}

// Read anew for each use, so the request's transfer timeout and fetch's own options follow the
// same override.
int requestLimit()
{
    return requestLimitOverride().value_or(requestTimeoutMs);
}

[[noreturn]] void noReportHere()
{
    throw BridgeError(L("Rapport d’usage indisponible pour cette connexion."));
}

} // namespace

void setRequestLimitForTesting(std::optional<int> milliseconds)
{
    requestLimitOverride() = milliseconds;
}

void setParseObserverForTesting(std::function<void()> observer)
{
    parseObserver() = std::move(observer);
}

// Flooring to a multiple of 86400 Unix seconds gives midnight UTC, and today counts as one of the
// days. With 7 days and a `now` of 2025-03-04 15:00 UTC, today is 1741046400 and the result is
// 2025-02-26 00:00 UTC.
double start(int days, double now)
{
    const double today = std::floor(RecordDate::toUnixSeconds(now) / secondsPerDay) * secondsPerDay;
    return RecordDate::fromUnixSeconds(today - double(days - 1) * secondsPerDay);
}

// Floors, so 23:59:59.9 is written as 23:59:59 and does not slip into the next day.
QString stamp(double date)
{
    const qint64 seconds = qint64(std::floor(RecordDate::toUnixSeconds(date)));
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
}

std::optional<double> date(const std::optional<QString> &text)
{
    // Qt alone would also take a date without time or zone.
    static const QRegularExpression pattern(QStringLiteral(
        "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?(Z|[+-][0-9]{2}:?[0-9]{2})$"));
    if (!text || !pattern.match(*text).hasMatch())
        return std::nullopt;
    // The pattern checks the shape only: 2025-02-30T00:00:00Z matches it and is turned down by
    // isValid.
    const QDateTime parsed = QDateTime::fromString(*text, Qt::ISODateWithMs);
    if (!parsed.isValid())
        return std::nullopt;
    return RecordDate::fromDateTime(parsed);
}

// The variable is read at each call. The Google sign-in is applied to requests for this host, so a
// refused override falls back to the public one, with a warning that leaves the value out.
QUrl monitoringBaseUrl()
{
    static const QUrl publicHost(QStringLiteral("https://monitoring.googleapis.com"));
    const QByteArray value = qgetenv("TAVREL_GOOGLE_MONITORING_BASE_URL");
    if (value.isEmpty())
        return publicHost;
    const QUrl override(QString::fromUtf8(value), QUrl::StrictMode);
    if (ProviderEndpoint::acceptableBaseUrl(override))
        return override;
    qWarning("TAVREL_GOOGLE_MONITORING_BASE_URL ignored: it must be an https address, or http on a loopback host");
    return publicHost;
}

// Each engine has its own path, parameter names and date format: Unix seconds for OpenAI, UTC text
// for the other two. The branches also act as the check on the arguments, since whatever fits none
// of them throws before a request exists.
QNetworkRequest request(AIEngine provider, const QString &key, double start, double end,
                        const std::optional<QString> &page, const std::optional<GoogleAuthorization> &google)
{
    QUrl url;
    QByteArray query;
    // Names and values are both percent-encoded, so group_by[] becomes group_by%5B%5D and a plus
    // sign in a page token becomes %2B instead of being read as a space.
    const auto add = [&query](const QString &name, const QString &value) {
        if (!query.isEmpty())
            query += '&';
        query += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    };
    if (provider == AIEngine::gpt) {
        url = ProviderEndpoint::url(provider, QStringLiteral("/v1/organization/usage/completions"));
        add(QStringLiteral("start_time"), unixSecondsText(start));
        add(QStringLiteral("end_time"), unixSecondsText(end));
        // Daily buckets, up to 31 asked for per page: a 90-day range needs at least three pages at
        // that size.
        add(QStringLiteral("bucket_width"), QStringLiteral("1d"));
        add(QStringLiteral("group_by"), QStringLiteral("model"));
        add(QStringLiteral("limit"), QStringLiteral("31"));
    } else if (provider == AIEngine::claude) {
        url = ProviderEndpoint::url(provider, QStringLiteral("/v1/organizations/usage_report/messages"));
        add(QStringLiteral("starting_at"), stamp(start));
        add(QStringLiteral("ending_at"), stamp(end));
        add(QStringLiteral("bucket_width"), QStringLiteral("1d"));
        add(QStringLiteral("group_by[]"), QStringLiteral("model"));
        add(QStringLiteral("limit"), QStringLiteral("31"));
    } else if (provider == AIEngine::gemini && google && GoogleOAuthSession::validProject(google->project)) {
        url = monitoringBaseUrl();
        // Keeps a path given in the base address but not its final slashes: /proxy/ leads to
        // /proxy/v3/projects/ and not to a double slash.
        QString prefix = url.path();
        while (prefix.endsWith(QLatin1Char('/')))
            prefix.chop(1);
        url.setPath(prefix + QStringLiteral("/v3/projects/") + google->project + QStringLiteral("/timeSeries"));
        add(QStringLiteral("filter"),
            QStringLiteral("metric.type = \"%1\"").arg(QLatin1StringView(geminiOutputTokenMetric)));
        add(QStringLiteral("interval.startTime"), stamp(start));
        add(QStringLiteral("interval.endTime"), stamp(end));
        // Asks for one sum per 86400 seconds and model, the same grain as the daily buckets of the
        // other engines.
        add(QStringLiteral("aggregation.alignmentPeriod"), QStringLiteral("86400s"));
        add(QStringLiteral("aggregation.perSeriesAligner"), QStringLiteral("ALIGN_SUM"));
        add(QStringLiteral("aggregation.crossSeriesReducer"), QStringLiteral("REDUCE_SUM"));
        add(QStringLiteral("aggregation.groupByFields"), QStringLiteral("metric.labels.model"));
        add(QStringLiteral("view"), QStringLiteral("FULL"));
        add(QStringLiteral("pageSize"), QStringLiteral("10000"));
    } else {
        noReportHere();
    }
    if (page)
        add(provider == AIEngine::gemini ? QStringLiteral("pageToken") : QStringLiteral("page"), *page);
    // The query is already encoded and pure ASCII, so the Latin-1 conversion loses nothing.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);

    QNetworkRequest result(url);
    result.setTransferTimeout(requestLimit());
    if (provider == AIEngine::claude) {
        result.setRawHeader("x-api-key", key.toUtf8());
        result.setRawHeader("anthropic-version", "2023-06-01");
    } else if (provider == AIEngine::gemini) {
        // `google` is set here: a Gemini request without it has thrown above.
        GoogleSignIn::apply(*google, result);
    } else {
        result.setRawHeader("Authorization", "Bearer " + key.toUtf8());
    }
    return result;
}

// The arguments are taken by value because the coroutine outlives the call that starts it. The
// cancellation token is checked before each request, after the reply and after the parsing, so a
// cancelled fetch reports the cancellation and not an error of the reply.
QCoro::Task<ExternalUsageReport> fetch(AIEngine provider, QString key, double start, double end,
                                       std::optional<GoogleAuthorization> google, Cancellation::Token token,
                                       std::function<double()> clock)
{
    QList<ExternalUsageRow> rows;
    std::optional<QString> page;
    QSet<QString> followed;
    for (int pass = 0; pass < maximumPages; ++pass) {
        token.throwIfCancelled();
        const QNetworkRequest pageRequest = request(provider, key, start, end, page, google);
        const QByteArray verb("GET");
        const QByteArray noBody;
        ProviderHttp::Options options;
        options.timeout = std::chrono::milliseconds(requestLimit());
        // A page that trickles in gets no more time in all than a silent one.
        options.deadline = std::chrono::milliseconds(requestLimit());
        options.token = token;
        options.serviceName = provider.name();
        options.maximumBytes = maximumPageBytes;
        options.tooLargeText = L("Rapport d’usage trop volumineux.");
        const ProviderReply reply = co_await ProviderHttp::send(pageRequest, verb, noBody, options);
        token.throwIfCancelled();
        if (reply.status == 401 || reply.status == 403)
            throw BridgeError(
                L("L’accès au rapport a été refusé. Vérifiez les droits de lecture de l’usage de ce compte."));
        if (reply.status != 200)
            throw BridgeError(L("Le service n’a pas fourni le rapport d’usage (%d).", reply.status));
        // A page may weigh 20 MB: decoded off the interface thread.
        const QByteArray body = reply.body;
        // Copied before the work leaves this thread, so the worker does not read the static that a
        // test may change.
        const std::function<void()> observer = parseObserver();
        // Captures by value: the lambda runs on another thread and shares no variable with this
        // frame.
        const auto parsing = [provider, body, observer] {
            if (observer)
                observer();
            return provider == AIEngine::gemini ? parseGoogle(body) : parse(body, provider);
        };
        QCoro::Task<Page> parsed = OffThread::run(parsing);
        Page read;
        try {
            read = co_await std::move(parsed);
        } catch (...) {
            // A cancellation wins over a page that could not be read.
            token.throwIfCancelled();
            throw;
        }
        token.throwIfCancelled();
        rows += read.rows;
        if (!read.next) {
            ExternalUsageReport report;
            // Merging waits for the last page, so a day and model split over two pages still make
            // one row.
            report.rows = merged(rows);
            report.fetchedAt = clock ? clock() : RecordDate::now();
            report.start = start;
            report.end = end;
            report.scope = provider == AIEngine::gemini ? google->project : QStringLiteral("organization");
            co_return report;
        }
        // A token seen before means the pages go round in a circle: after A, B, A the same rows
        // would be counted again.
        if (followed.contains(*read.next))
            throw BridgeError(L("Rapport d’usage incomplet."));
        followed.insert(*read.next);
        page = read.next;
    }
    // Reached when the thirtieth page still names another one; the rows read so far are dropped.
    throw BridgeError(L("Rapport d’usage incomplet."));
}

} // namespace ExternalUsageAPI
