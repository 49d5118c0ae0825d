/*
 * Reads rate limits and token counts out of provider replies, keeps the latest record per engine
 * and writes a usage event for each HTTP reply. record() calls parse(), which takes the rates from
 * the headers and the model and counts from the body, then carries the known balances over before
 * replacing the stored record. Values that cannot be read stay absent instead of becoming zero, so
 * a malformed reply still gives a record. The balances themselves come from refreshBalance(),
 * which shares the same map.
 */
#include "Tavrel/providers/ProviderMetrics.h"

#include "Tavrel/platform/TextUnits.h"
#include "Tavrel/usage/SaturatingCount.h"
#include "Tavrel/usage/SnapshotJson.h"
#include "Tavrel/usage/UsageJournal.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <array>

namespace {

// Each entry is both a part of the header names and the id of the resulting rate; rates come out
// in this order.
constexpr std::array<const char *, 4> rateKinds{"requests", "tokens", "input-tokens", "output-tokens"};

std::optional<QByteArray> header(const ProviderEvents::Response &response, const QByteArray &name)
{
    for (const auto &[key, value] : response.headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

// An optional sign and digits, nothing else; nothing beyond 64 bits.
std::optional<qint64> wholeNumber(const std::optional<QByteArray> &text)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    // "12" gives 12, "+5" gives 5 and "-3" gives -3, while "+", "1.5" and " 7" give nothing. The
    // digit check is needed because toLongLong() would accept surrounding spaces.
    qsizetype start = (text->at(0) == '+' || text->at(0) == '-') ? 1 : 0;
    if (start == text->size())
        return std::nullopt;
    for (qsizetype i = start; i < text->size(); ++i) {
        if (text->at(i) < '0' || text->at(i) > '9')
            return std::nullopt;
    }
    bool ok = false;
    // toLongLong() takes no "+": drop it before converting.
    const qint64 value = (text->at(0) == '+' ? text->mid(1) : *text).toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

QList<ProviderUsage::Rate> rates(AIEngine provider, const ProviderEvents::Response &response)
{
    const bool anthropic = provider == AIEngine::claude;
    QList<ProviderUsage::Rate> result;
    for (const char *kind : rateKinds) {
        const QByteArray name(kind);
        // The two header families order their parts differently: for "requests" and "remaining"
        // Claude gets "anthropic-ratelimit-requests-remaining", the others
        // "x-ratelimit-remaining-requests".
        const auto headerName = [&](const char *part) {
            return anthropic ? "anthropic-ratelimit-" + name + '-' + part
                             : QByteArray("x-ratelimit-") + part + '-' + name;
        };
        const std::optional<qint64> remaining = wholeNumber(header(response, headerName("remaining")));
        // The remaining amount decides whether a rate exists at all; limit and reset are extras
        // that may be absent.
        if (!remaining || *remaining < 0)
            continue;
        ProviderUsage::Rate rate;
        rate.id = QString::fromLatin1(kind);
        rate.remaining = *remaining;
        rate.limit = wholeNumber(header(response, headerName("limit")));
        if (const std::optional<QByteArray> reset = header(response, headerName("reset")))
            rate.reset = QString::fromUtf8(*reset);
        result.append(rate);
    }
    return result;
}

std::optional<qint64> integerAt(const QJsonObject &object, const char *key)
{
    return SnapshotJson::integer(object.value(QLatin1StringView(key)));
}

// The first key when present, whatever it holds; the second only without it.
std::optional<qint64> eitherCount(const QJsonObject &usage, const char *first, const char *second)
{
    const QLatin1StringView firstKey(first);
    return usage.contains(firstKey) ? integerAt(usage, first) : integerAt(usage, second);
}

void readCounts(AIEngine provider, const QJsonObject &body, ProviderUsage &result)
{
    const QJsonValue metadata = body.value(QLatin1StringView("usageMetadata"));
    // A Gemini body without a usageMetadata object falls through to the "usage" form below.
    if (provider == AIEngine::gemini && metadata.isObject()) {
        const QJsonObject counts = metadata.toObject();
        result.input = integerAt(counts, "promptTokenCount");
        // Thinking tokens count as output: 100 candidate and 40 thought tokens give 140. Without a
        // candidate count the output stays absent, even if thoughts were reported.
        if (const std::optional<qint64> candidates = integerAt(counts, "candidatesTokenCount"))
            result.output =
                SaturatingCount::checkedAdd(*candidates, integerAt(counts, "thoughtsTokenCount").value_or(0));
        return;
    }
    const QJsonValue usageValue = body.value(QLatin1StringView("usage"));
    if (!usageValue.isObject())
        return;
    const QJsonObject usage = usageValue.toObject();
    result.input = eitherCount(usage, "input_tokens", "prompt_tokens");
    if (provider == AIEngine::claude && result.input) {
        // Cached tokens are part of what the request sent; a sum beyond 64
        // bits is no count at all.
        for (const char *key : {"cache_read_input_tokens", "cache_creation_input_tokens"}) {
            // With 10 input, 200 cache-read and 30 cache-creation tokens the input becomes 240.
            // The test is repeated on each pass because the first sum may have overflowed and left
            // no value to add to.
            if (result.input)
                result.input = SaturatingCount::checkedAdd(*result.input, integerAt(usage, key).value_or(0));
        }
    }
    result.output = eitherCount(usage, "output_tokens", "completion_tokens");
}

// The name is kept in the usage journal for good and travels with sync: a
// reply's name past 200 characters gives way to the requested one.
bool plausibleModelName(const QString &name)
{
    constexpr qsizetype longest = 200;
    // A name has no more graphemes than UTF-16 units, so up to 200 units no counting is needed.
    if (name.size() <= longest)
        return true;
    // No character of a model name takes 16 UTF-16 units.
    return name.size() <= longest * 16 && TextUnits::graphemeCount(name) <= longest;
}

} // namespace

ProviderMetrics &ProviderMetrics::shared()
{
    // Allocated once and not deleted, so no destructor runs for it at exit.
    static ProviderMetrics *instance = new ProviderMetrics;
    return *instance;
}

ProviderUsage ProviderMetrics::parse(AIEngine provider, const QString &model, const QByteArray &data,
                                     const ProviderEvents::Response &response)
{
    ProviderUsage result;
    // The requested model and the header rates are set before the body is parsed: a reply whose
    // body is not a JSON object still returns with them, only without counts.
    result.model = model;
    result.rates = rates(provider, response);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return result;
    const QJsonObject body = document.object();
    const QJsonValue reportedModel = body.value(QLatin1StringView("model"));
    if (reportedModel.isString() && plausibleModelName(reportedModel.toString()))
        result.model = reportedModel.toString();
    readCounts(provider, body, result);
    return result;
}

void ProviderMetrics::record(AIEngine provider, const QString &model, const QByteArray &data,
                             const std::optional<ProviderEvents::Response> &response, std::optional<double> started)
{
    if (!response)
        return;
    ProviderUsage next = parse(provider, model, data, *response);
    const auto previous = m_usage.constFind(provider.rawValue());
    // insert() below replaces the whole record and parse() fills in no balances, so without this
    // copy each reply would erase the last known ones.
    if (previous != m_usage.constEnd()) {
        next.balance = previous->balance;
        next.grantedBalance = previous->grantedBalance;
        next.toppedUpBalance = previous->toppedUpBalance;
    }
    m_usage.insert(provider.rawValue(), next);
    Q_EMIT usageChanged();

    const double now = RecordDate::now();
    // The duration stays absent when the caller gave no start time, instead of being journalled as
    // zero.
    const std::optional<double> seconds = started ? std::optional<double>(now - *started) : std::nullopt;
    const bool successful = response->status >= 200 && response->status <= 299;
    // The event carries the model chosen by parse(), which may be the name from the reply instead
    // of the requested one. Failed statuses are journalled too, marked as unsuccessful.
    UsageJournal::shared().append(UsageEvent(provider.rawValue(), next.model, next.input, next.output, std::nullopt,
                                             seconds, successful, QUuid::createUuid(), now));
}

void ProviderMetrics::forget(AIEngine provider)
{
    if (m_usage.remove(provider.rawValue()) > 0)
        Q_EMIT usageChanged();
    // The balance error belongs to DeepSeek alone, so forgetting another engine leaves it. It can
    // exist without a usage record, hence the separate check and signal.
    if (provider == AIEngine::deepseek && m_balanceError) {
        m_balanceError.reset();
        Q_EMIT balanceErrorChanged();
    }
}
