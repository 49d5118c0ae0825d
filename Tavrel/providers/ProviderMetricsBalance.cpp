/*
 * Fetches the DeepSeek account balance and merges it into that engine's record in ProviderMetrics.
 * refreshBalance() reads the key, sends the request, checks that the key is still the same and
 * passes the body to parseBalance(). A BridgeError from there or a failed request becomes the text
 * in m_balanceError, and the record keeps its earlier balance. m_refreshing admits one request at
 * a time and is cleared by a scope guard on every way out.
 */
#include "Tavrel/providers/ProviderMetrics.h"

#include "Tavrel/engines/CloudClient.h"
#include "Tavrel/engines/ProviderEndpoint.h"
#include "Tavrel/platform/ProviderHttp.h"
#include "Tavrel/engines/ProviderKeys.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QScopeGuard>

namespace {

constexpr std::chrono::milliseconds balanceTimeout{20'000};

// A decimal amount written as a JSON string, kept exactly as sent.
std::optional<QString> acceptedAmount(const QJsonValue &value)
{
    // Accepts "12.50" and "-3" but not ".5", "1e3" or "+2". Amounts stay text, so no rounding
    // through a double can alter them.
    static const QRegularExpression pattern(QStringLiteral("^-?[0-9]+(?:\\.[0-9]+)?$"));
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    if (text.size() > 80 || !pattern.match(text).hasMatch())
        return std::nullopt;
    return text;
}

// Matters when a currency is listed twice: the later entry replaces the total, and an amount it
// lacks is removed, so that it is not left over from the earlier entry beside the new total.
void setOrDrop(QMap<QString, QString> &amounts, const QString &currency, const std::optional<QString> &amount)
{
    if (amount)
        amounts.insert(currency, *amount);
    else
        amounts.remove(currency);
}

} // namespace

ProviderMetrics::Balance ProviderMetrics::parseBalance(const QByteArray &data)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        throw BridgeError(L("La réponse de %@ est illisible.", AIEngine(AIEngine::deepseek).name()));
    QJsonArray entries;
    const QJsonValue infos = document.object().value(QStringLiteral("balance_infos"));
    if (document.isObject() && infos.isArray()) {
        entries = infos.toArray();
        for (const QJsonValue &entry : std::as_const(entries)) {
            // One element that is not an object discards the whole list, which then ends in the
            // "Solde indisponible." error below.
            if (!entry.isObject()) {
                entries = {};
                break;
            }
        }
    }
    Balance balance;
    for (const QJsonValue &entryValue : std::as_const(entries)) {
        const QJsonObject entry = entryValue.toObject();
        const QJsonValue currencyValue = entry.value(QStringLiteral("currency"));
        const QString currency = currencyValue.isString() ? currencyValue.toString() : QString();
        if (currency != QLatin1String("USD") && currency != QLatin1String("CNY"))
            continue;
        const std::optional<QString> total = acceptedAmount(entry.value(QStringLiteral("total_balance")));
        // The total is required: without a usable one the entry is skipped whole, its granted and
        // topped-up amounts included.
        if (!total)
            continue;
        balance.total.insert(currency, *total);
        setOrDrop(balance.granted, currency, acceptedAmount(entry.value(QStringLiteral("granted_balance"))));
        setOrDrop(balance.toppedUp, currency, acceptedAmount(entry.value(QStringLiteral("topped_up_balance"))));
    }
    // Reached with nothing when the list is missing, empty or malformed, or when no USD or CNY
    // entry had a usable total.
    if (balance.total.isEmpty())
        throw BridgeError(L("Solde indisponible."));
    return balance;
}

QCoro::Task<void> ProviderMetrics::refreshBalance()
{
    const AIEngine deepseek(AIEngine::deepseek);
    const Cancellation::Token noToken;
    if (m_refreshing)
        co_return;
    std::optional<QString> key;
    try {
        std::optional<QString> stored = co_await ProviderKeys::read(deepseek, noToken);
        key = std::move(stored);
    } catch (...) {
        // A key that cannot be read ends the refresh quietly, as a missing key does: no error is
        // set and no signal sent.
        co_return;
    }
    // Another call may have begun its refresh while the key was being read. From here to setting
    // the flag nothing waits, so only one call gets through.
    if (!key || m_refreshing)
        co_return;

    m_refreshing = true;
    Q_EMIT refreshingChanged();
    // Cleared before the request so that an error found after the try block can only come from
    // this run.
    if (m_balanceError) {
        m_balanceError.reset();
        Q_EMIT balanceErrorChanged();
    }
    // Covers the early returns as well as the normal end. On success it fires after
    // usageChanged(), so listeners see the new balance before the refresh is reported as over.
    const auto done = qScopeGuard([this] {
        m_refreshing = false;
        Q_EMIT refreshingChanged();
    });

    std::optional<Balance> balance;
    try {
        QNetworkRequest request(ProviderEndpoint::url(deepseek, QStringLiteral("/user/balance")));
        request.setRawHeader("Authorization", "Bearer " + key->toUtf8());
        const QByteArray verb("GET");
        const QByteArray noBody;
        ProviderHttp::Options options;
        options.timeout = balanceTimeout;
        options.serviceName = deepseek.name();
        options.maximumBytes = ProviderHttp::defaultMaximumBytes;
        const ProviderReply reply = co_await ProviderHttp::send(request, verb, noBody, options);
        CloudClient::validate(reply, deepseek);
        // A reply signed with a key the user has since replaced or removed
        // says nothing about the account now connected.
        const std::optional<QString> current = co_await ProviderKeys::read(deepseek, noToken);
        // Leaves without touching the record or setting an error; the guard still ends the
        // refresh.
        if (current != key)
            co_return;
        balance = parseBalance(reply.body);
    } catch (const BridgeError &error) {
        m_balanceError = error.description();
    } catch (const std::exception &error) {
        m_balanceError = QString::fromUtf8(error.what());
    }
    // Past this check parseBalance() has returned, so balance holds a value and may be
    // dereferenced below.
    if (m_balanceError) {
        Q_EMIT balanceErrorChanged();
        co_return;
    }

    const QString name = deepseek.rawValue();
    // Starts from the stored record to keep its rates and token counts, just as record() keeps the
    // balances. With no reply recorded yet, value() gives a blank record, which takes the engine's
    // default model.
    ProviderUsage record = m_usage.value(name);
    if (!m_usage.contains(name))
        record.model = deepseek.defaultModel();
    record.balance = balance->total;
    record.grantedBalance = balance->granted;
    record.toppedUpBalance = balance->toppedUp;
    record.observedAt = RecordDate::now();
    m_usage.insert(name, record);
    Q_EMIT usageChanged();
}

void ProviderMetrics::resetForTesting()
{
    // Emits no signals, so objects connected to the store are not told of the reset.
    m_usage.clear();
    m_balanceError.reset();
    m_refreshing = false;
}
