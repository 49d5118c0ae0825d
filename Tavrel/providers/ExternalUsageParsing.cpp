/*
 * Turns the JSON pages of the usage reports into rows. parse reads the OpenAI and Anthropic forms,
 * parseGoogle the Cloud Monitoring one, and merged later folds the rows of all pages together. A
 * broken structure or date throws, whereas an unreadable count on an OpenAI or Anthropic page only
 * leaves that figure empty; sum then carries the gap into totals, so an unknown is not shown as a
 * smaller number. The functions change no shared state, which lets fetch run the parsers on
 * another thread.
 */
#include "Tavrel/providers/ExternalUsageAPI.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/usage/SaturatingCount.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace ExternalUsageAPI {

namespace {

[[noreturn]] void invalidReport()
{
    throw BridgeError(L("Rapport d’usage invalide."));
}

[[noreturn]] void incompleteReport()
{
    throw BridgeError(L("Rapport d’usage incomplet."));
}

// Text that is not JSON gives an error naming the service; valid JSON of another kind, such as an
// array, gives the general "invalid report".
QJsonObject reportObject(const QByteArray &data, const QString &serviceName)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        throw BridgeError(L("La réponse de %@ est illisible.", serviceName));
    if (!document.isObject())
        invalidReport();
    return document.object();
}

// An array whose every element is an object, or nothing.
std::optional<QJsonArray> objectArray(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    // One foreign element refuses the whole array. Callers can therefore use toObject() on the
    // elements directly; on a non-object it would return an empty object and hide the problem.
    for (const QJsonValue &element : array) {
        if (!element.isObject())
            return std::nullopt;
    }
    return array;
}

// Floors to the start of the UTC day: 1741046399.999 gives 1740960000, midnight of 2025-03-03.
double utcDayOfUnixSeconds(double unixSeconds)
{
    return RecordDate::fromUnixSeconds(std::floor(unixSeconds / 86400.0) * 86400.0);
}

// Adds uncached, cache-read and cache-creation tokens. Missing cache figures count as 0, but
// without the uncached figure the result is nothing. Uncached 100, read 40 and a five-minute part
// of 10 give 150.
std::optional<qint64> anthropicInput(const QJsonObject &result)
{
    std::optional<qint64> creation = count(result.value(QStringLiteral("cache_creation_input_tokens")));
    // The breakdown is used only when the flat total cannot be read, so the same tokens are not
    // added twice.
    if (!creation) {
        const QJsonValue detail = result.value(QStringLiteral("cache_creation"));
        if (detail.isObject()) {
            const QJsonObject parts = detail.toObject();
            creation = sum({count(parts.value(QStringLiteral("ephemeral_5m_input_tokens"))).value_or(0),
                            count(parts.value(QStringLiteral("ephemeral_1h_input_tokens"))).value_or(0)});
        } else {
            creation = 0;
        }
    }
    return sum({count(result.value(QStringLiteral("uncached_input_tokens"))),
                count(result.value(QStringLiteral("cache_read_input_tokens"))).value_or(0), creation});
}

// A decimal integer written as a text, at least 0.
std::optional<qint64> googleTokens(const QJsonValue &value)
{
    // Checked first because toLongLong would also accept surrounding spaces. "+12" gives 12 and
    // "-0" gives 0, while "-3" and "9223372036854775808" give nothing.
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]+$"));
    if (!value.isString() || !pattern.match(value.toString()).hasMatch())
        return std::nullopt;
    QString text = value.toString();
    if (text.startsWith(QLatin1Char('+')))
        text.remove(0, 1);
    bool ok = false;
    const qint64 tokens = text.toLongLong(&ok);
    if (!ok || tokens < 0)
        return std::nullopt;
    return tokens;
}

} // namespace

std::optional<qint64> count(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The upper bound is 2^63 as a double; from there on the cast to qint64 below would be
    // undefined.
    if (!std::isfinite(number) || number < 0 || number >= 9.223372036854776e18 || std::trunc(number) != number)
        return std::nullopt;
    // Integers that Qt kept exact keep every digit.
    return value.toInteger(qint64(number));
}

// One missing value makes the total missing: 5 and nothing give nothing, not 5. checkedAdd does
// the same for a total that no longer fits.
std::optional<qint64> sum(const QList<std::optional<qint64>> &values)
{
    qint64 total = 0;
    for (const std::optional<qint64> &value : values) {
        if (!value)
            return std::nullopt;
        const std::optional<qint64> next = SaturatingCount::checkedAdd(total, *value);
        if (!next)
            return std::nullopt;
        total = *next;
    }
    return total;
}

QList<ExternalUsageRow> merged(const QList<ExternalUsageRow> &rows)
{
    QList<ExternalUsageRow> result;
    // Holds indexes into `result`, not pointers, because append may move the rows.
    QHash<QString, qsizetype> positions;
    for (const ExternalUsageRow &row : rows) {
        const QString id = row.id();
        const auto found = positions.constFind(id);
        if (found == positions.constEnd()) {
            positions.insert(id, result.size());
            result.append(row);
            continue;
        }
        ExternalUsageRow &into = result[*found];
        // A figure missing from either row stays missing in the merged one, whatever the other
        // rows add.
        into.input = sum({into.input, row.input});
        into.output = sum({into.output, row.output});
        into.requests = sum({into.requests, row.requests});
    }
    // Sorting comes last, since it makes the indexes in `positions` stale.
    std::stable_sort(result.begin(), result.end(), [](const ExternalUsageRow &a, const ExternalUsageRow &b) {
        if (a.date != b.date)
            return a.date < b.date;
        return a.model < b.model;
    });
    return result;
}

// Every bucket must have a readable day and a results array, even if that array is empty and
// yields no row. The day is taken as the service sends it, without rounding to midnight.
Page parse(const QByteArray &data, AIEngine provider)
{
    const bool openAI = provider == AIEngine::gpt;
    const QJsonObject body = reportObject(data, provider.name());
    const std::optional<QJsonArray> buckets = objectArray(body.value(QStringLiteral("data")));
    if (!buckets)
        invalidReport();
    Page page;
    for (const QJsonValue &bucketValue : *buckets) {
        const QJsonObject bucket = bucketValue.toObject();
        std::optional<double> day;
        if (openAI) {
            if (const std::optional<qint64> seconds = count(bucket.value(QStringLiteral("start_time"))))
                day = RecordDate::fromUnixSeconds(double(*seconds));
        } else {
            const QJsonValue startingAt = bucket.value(QStringLiteral("starting_at"));
            if (startingAt.isString())
                day = date(startingAt.toString());
        }
        if (!day)
            invalidReport();
        const std::optional<QJsonArray> results = objectArray(bucket.value(QStringLiteral("results")));
        if (!results)
            invalidReport();
        for (const QJsonValue &resultValue : *results) {
            const QJsonObject result = resultValue.toObject();
            ExternalUsageRow row;
            row.date = *day;
            const QJsonValue model = result.value(QStringLiteral("model"));
            // Usage without a model name is kept under the service's name, so its tokens still
            // count.
            row.model = model.isString() ? model.toString() : provider.name();
            row.input = openAI ? count(result.value(QStringLiteral("input_tokens"))) : anthropicInput(result);
            // Nothing, not 0, when the field is absent; the same goes for the number of requests,
            // which is looked up for both engines.
            row.output = count(result.value(QStringLiteral("output_tokens")));
            row.requests = count(result.value(QStringLiteral("num_model_requests")));
            page.rows.append(row);
        }
    }
    // A missing has_more, or one that is not a boolean, means the last page; next_page is then
    // ignored.
    const QJsonValue hasMoreValue = body.value(QStringLiteral("has_more"));
    const bool hasMore = hasMoreValue.isBool() && hasMoreValue.toBool();
    const QJsonValue nextValue = body.value(QStringLiteral("next_page"));
    const QString next = nextValue.isString() ? nextValue.toString() : QString();
    // More pages are announced but there is no way to ask for them, so this fails rather than pass
    // off a part as the whole.
    if (hasMore && next.isEmpty())
        incompleteReport();
    if (hasMore)
        page.next = next;
    return page;
}

Page parseGoogle(const QByteArray &data)
{
    const QJsonObject body = reportObject(data, QStringLiteral("Google"));
    // A page without timeSeries is valid and has no rows; one where it is present but malformed
    // throws.
    QJsonArray series;
    if (body.contains(QStringLiteral("timeSeries"))) {
        const std::optional<QJsonArray> array = objectArray(body.value(QStringLiteral("timeSeries")));
        if (!array)
            invalidReport();
        series = *array;
    }
    const QJsonValue executionErrors = body.value(QStringLiteral("executionErrors"));
    // Errors listed here mean that data may be lacking, even if the series themselves can be read.
    if (executionErrors.isArray() && !executionErrors.toArray().isEmpty())
        incompleteReport();

    Page page;
    for (const QJsonValue &seriesValue : std::as_const(series)) {
        const QJsonObject one = seriesValue.toObject();
        std::optional<QString> label;
        const QJsonValue metric = one.value(QStringLiteral("metric"));
        if (metric.isObject()) {
            const QJsonValue labels = metric.toObject().value(QStringLiteral("labels"));
            if (labels.isObject()) {
                const QJsonObject labelObject = labels.toObject();
                // The model is used only if all labels are texts; otherwise the row goes under
                // "Gemini".
                const bool allTexts = std::all_of(labelObject.begin(), labelObject.end(),
                                                  [](const QJsonValue &value) { return value.isString(); });
                const QJsonValue model = labelObject.value(QStringLiteral("model"));
                if (allTexts && model.isString())
                    label = model.toString();
            }
        }
        const std::optional<QJsonArray> points = objectArray(one.value(QStringLiteral("points")));
        if (!points)
            invalidReport();
        for (const QJsonValue &pointValue : *points) {
            const QJsonObject point = pointValue.toObject();
            // A missing or foreign `interval` becomes an empty object, so endTime is not a string
            // and the page is refused below.
            const QJsonValue endTime =
                point.value(QStringLiteral("interval")).toObject().value(QStringLiteral("endTime"));
            const std::optional<double> end = endTime.isString() ? date(endTime.toString()) : std::nullopt;
            if (!end)
                invalidReport();
            const std::optional<qint64> tokens =
                googleTokens(point.value(QStringLiteral("value")).toObject().value(QStringLiteral("int64Value")));
            if (!tokens)
                invalidReport();
            ExternalUsageRow row;
            // An interval that ends at midnight belongs to the day before.
            row.date = utcDayOfUnixSeconds(RecordDate::toUnixSeconds(*end) - 0.001);
            row.model = label.value_or(QStringLiteral("Gemini"));
            // The metric counts output tokens only, so input and requests are not filled in.
            row.output = tokens;
            page.rows.append(row);
        }
    }
    const QJsonValue next = body.value(QStringLiteral("nextPageToken"));
    // An empty token means the last page, just as a missing one does.
    if (next.isString() && !next.toString().isEmpty())
        page.next = next.toString();
    return page;
}

} // namespace ExternalUsageAPI
