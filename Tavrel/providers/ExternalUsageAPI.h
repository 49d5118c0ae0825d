#pragma once

#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/providers/ExternalUsageReport.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonValue>
#include <QList>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

// The organisation usage reports: OpenAI ("gpt") and Anthropic ("claude")
// with an administrator key, Google Cloud Monitoring ("gemini") with the
// Google sign-in. Dates are seconds since 2001; report days are UTC days.
namespace ExternalUsageAPI {

inline constexpr qint64 maximumPageBytes = 20'000'000;
inline constexpr int maximumPages = 30;
inline constexpr int requestTimeoutMs = 30'000;
// Cloud Monitoring's metric of the Gemini API's generate-content output tokens.
inline constexpr const char *geminiOutputTokenMetric =
    "generativelanguage.googleapis.com/generate_content_output_token_count";

// One page read: its rows and the token of the next page, if any.
struct Page {
    QList<ExternalUsageRow> rows;
    std::optional<QString> next;
};

// Midnight UTC of the day `days` - 1 days before the UTC day of `now`.
double start(int days, double now);
// 2025-03-04T00:00:00Z: UTC, whole seconds.
QString stamp(double date);
// An internet date and time with seconds and a zone, with or without a
// fraction of a second; anything else (a date alone, no zone) gives nothing.
std::optional<double> date(const std::optional<QString> &text);

// Where Cloud Monitoring lives: TAVREL_GOOGLE_MONITORING_BASE_URL when it is
// https or a loopback http address, the public host otherwise.
QUrl monitoringBaseUrl();

// The request of one page. Throws BridgeError for an engine without report
// and for Gemini without a usable sign-in.
QNetworkRequest request(AIEngine provider, const QString &key, double start, double end,
                        const std::optional<QString> &page, const std::optional<GoogleAuthorization> &google);

// Every page of the report, one after the other (at most 30). No redirect is
// followed and each body is capped while it arrives. Throws BridgeError,
// CancellationError when the token is cancelled; no failure gives a partial
// report. `clock` stamps the report (RecordDate::now when empty).
QCoro::Task<ExternalUsageReport> fetch(AIEngine provider, QString key, double start, double end,
                                       std::optional<GoogleAuthorization> google, Cancellation::Token token = {},
                                       std::function<double()> clock = {});

// A plain non-negative whole JSON number below 2^63; anything else (text,
// boolean, null, fraction, missing) gives nothing.
std::optional<qint64> count(const QJsonValue &value);
// Nothing when one element is nothing or the total leaves 64 bits; 0 when empty.
std::optional<qint64> sum(const QList<std::optional<qint64>> &values);
// One row per day and model, counts summed, sorted by day then model.
QList<ExternalUsageRow> merged(const QList<ExternalUsageRow> &rows);
// An OpenAI page for "gpt", an Anthropic page otherwise. Throws BridgeError.
Page parse(const QByteArray &data, AIEngine provider);
// A Cloud Monitoring page. Throws BridgeError.
Page parseGoogle(const QByteArray &data);
// Told on the thread that reads each page fetched (empty: nobody). For tests.
void setParseObserverForTesting(std::function<void()> observer);
// A page's request limit other than requestTimeoutMs (nothing: that one).
// For tests about the page size, whose largest pages may take longer than
// that on a loaded machine.
void setRequestLimitForTesting(std::optional<int> milliseconds);

} // namespace ExternalUsageAPI
