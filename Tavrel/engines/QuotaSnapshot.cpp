/*
 * Converts a quota snapshot between its JSON form and the struct. fromJson requires the windows
 * array, the remaining share of each window and, inside a credits object, both flags; the other
 * fields may be absent and then stay empty optionals. toJson writes the same keys, so fromJson can
 * read its output back. Reset times get an extra check on the way in, since a number can be valid
 * JSON and still name no usable date.
 */
#include "Tavrel/engines/QuotaSnapshot.h"

#include "Tavrel/library/RecordDate.h"
#include "Tavrel/library/RecordJson.h"

using namespace RecordJson;

namespace {

// Seconds since 1970. A time outside the calendar comes from a damaged or
// hostile reply and would make the conversion to a date undefined: absent.
std::optional<double> resetTime(const QJsonObject &window)
{
    const std::optional<double> seconds = optionalNumber(window, QStringLiteral("resetsAt"));
    // Only the time is dropped: the window keeps its minutes and remaining share, and the rest of
    // the reply is still decoded.
    if (seconds && !RecordDate::isRepresentable(RecordDate::fromUnixSeconds(*seconds)))
        return std::nullopt;
    return seconds;
}

} // namespace

QuotaSnapshot QuotaSnapshot::fromJson(const QJsonObject &object)
{
    QuotaSnapshot snapshot;
    snapshot.windows = decodeList<Window>(requireArray(object, QStringLiteral("windows")), QStringLiteral("windows"),
                                          [](const QJsonObject &item) {
                                              Window window;
                                              window.minutes = optionalInteger(item, QStringLiteral("minutes"));
                                              window.remaining = requireInteger(item, QStringLiteral("remaining"));
                                              window.resetsAt = resetTime(item);
                                              return window;
                                          });
    snapshot.allowed = optionalBool(object, QStringLiteral("allowed"));
    // An absent credits object leaves the optional empty, which differs from a present one whose
    // flags are both false.
    if (const auto credits = optionalObject(object, QStringLiteral("credits"))) {
        Credits value;
        value.hasCredits = requireBool(*credits, QStringLiteral("hasCredits"));
        value.unlimited = requireBool(*credits, QStringLiteral("unlimited"));
        value.balance = optionalString(*credits, QStringLiteral("balance"));
        snapshot.credits = value;
    }
    snapshot.resetCredits = optionalInteger(object, QStringLiteral("resetCredits"));
    return snapshot;
}

QJsonObject QuotaSnapshot::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("windows"), encodeList(windows, [](const Window &window) {
                      QJsonObject item;
                      // An unknown length is left out instead of written as 0, so it is still
                      // unknown when read back.
                      if (window.minutes)
                          item.insert(QStringLiteral("minutes"), double(*window.minutes));
                      // Written as a double, which is exact for integers up to 2^53.
                      item.insert(QStringLiteral("remaining"), double(window.remaining));
                      put(item, QStringLiteral("resetsAt"), window.resetsAt);
                      return item;
                  }));
    put(object, QStringLiteral("allowed"), allowed);
    if (credits) {
        QJsonObject value{{QStringLiteral("hasCredits"), credits->hasCredits},
                          {QStringLiteral("unlimited"), credits->unlimited}};
        put(value, QStringLiteral("balance"), credits->balance);
        object.insert(QStringLiteral("credits"), value);
    }
    if (resetCredits)
        object.insert(QStringLiteral("resetCredits"), double(*resetCredits));
    return object;
}
