/*
 * Screens usage events one at a time, then decodes a batch for the journal. The merge tests
 * decoding only, not identifiers or counts.
 */
#include "Tavrel/sync/UsageRecords.h"

#include "Tavrel/library/DecodingError.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/usage/UsageEvent.h"
#include "Tavrel/usage/UsageJournal.h"

namespace {

bool plausibleCount(const std::optional<qint64> &count)
{
    // An absent count passes, as do 0 and maximumTokens itself; -1 does not.
    return !count || (*count >= 0 && *count <= UsageRecords::maximumTokens);
}

} // namespace

namespace UsageRecords {

bool acceptable(const QJsonObject &object, const QString &id)
{
    try {
        const UsageEvent event = UsageEvent::fromJson(object);
        // Compared as text: another spelling of the same identifier is refused.
        return RecordJson::uuidText(event.id) == id && plausibleCount(event.input) && plausibleCount(event.output) &&
               plausibleCount(event.cached);
    } catch (const DecodingError &) {
        return false;
    }
}

void merge(UsageJournal &journal, const QList<QJsonObject> &received)
{
    if (received.isEmpty())
        return;
    // Decoded and united with a year of events on the journal's worker.
    journal.mergeOnWorker([received] {
        // Works on the captured list, so the caller's may be gone by now.
        QList<UsageEvent> decoded;
        decoded.reserve(received.size());
        for (const QJsonObject &object : received) {
            try {
                decoded.append(UsageEvent::fromJson(object));
            } catch (const DecodingError &) {
            }
        }
        return decoded;
    });
}

} // namespace UsageRecords
