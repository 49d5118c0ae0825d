#include "Tavrel/sync/SyncCodec.h"

#include "Tavrel/library/AgentConfig.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/library/JsonWriter.h"
#include "Tavrel/library/Library.h"
#include "Tavrel/platform/TextUnits.h"
#include "Tavrel/sync/UsageRecords.h"
#include "Tavrel/usage/UsageEvent.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace {

constexpr qsizetype maximumPeerLength = 128;

std::atomic<qint64> conversationEncodings{0};

std::optional<QJsonObject> parseObject(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<Conversation> decodeConversation(const SyncData &data)
{
    if (!data)
        return std::nullopt;
    const auto object = parseObject(*data);
    if (!object)
        return std::nullopt;
    try {
        return Conversation::fromJson(*object);
    } catch (const DecodingError &) {
        return std::nullopt;
    }
}

// The clock and peer of a record from another computer.
bool validFrame(const SyncRecord &record)
{
    if (record.clock <= 0 || record.clock > SyncCodec::acceptedClock)
        return false;
    return record.peer.size() <= maximumPeerLength || TextUnits::graphemeCount(record.peer) <= maximumPeerLength;
}

bool validData(const SyncRecord &record)
{
    const auto object = parseObject(*record.data);
    if (!object)
        return false;
    const QString &kind = record.kind;
    if (kind == QLatin1String("conversation"))
        return RecordJson::uuidText(Conversation::fromJson(*object).id) == record.id;
    if (kind == QLatin1String("project"))
        return RecordJson::uuidText(Project::fromJson(*object).id) == record.id;
    if (kind == QLatin1String("agent"))
        return RecordJson::uuidText(AgentConfig::fromJson(*object).id) == record.id;
    if (kind == QLatin1String("usage"))
        return UsageRecords::acceptable(*object, record.id);
    if (kind == QLatin1String("preferences")) {
        const SyncedPreferences preferences = SyncedPreferences::fromJson(*object);
        return record.id == QLatin1String("global") && std::isfinite(preferences.temperature) &&
               (preferences.language == QLatin1String("auto") ||
                AppLanguage::supported().contains(preferences.language));
    }
    return false;
}

// An empty answer is one still being written (or one the store removed when
// the answer failed): it never stands in for a message that has text.
bool placeholder(const ChatMessage &message)
{
    return !message.isUser() && message.text.isEmpty();
}

// Messages of both versions by identifier, the winner's replacing the
// loser's, in creation order.
QList<ChatMessage> unitedMessages(const QList<ChatMessage> &winner, const QList<ChatMessage> &loser)
{
    QHash<QUuid, qsizetype> winnerPosition;
    for (qsizetype i = 0; i < winner.size(); ++i)
        winnerPosition.insert(winner[i].id, i); // overwritten below to keep the first
    for (qsizetype i = winner.size() - 1; i >= 0; --i)
        winnerPosition[winner[i].id] = i;

    QHash<QUuid, qsizetype> slot;
    QList<ChatMessage> collected;
    collected.reserve(winner.size() + loser.size());
    for (const ChatMessage &message : loser) {
        if (slot.contains(message.id))
            continue;
        if (placeholder(message) && !winnerPosition.contains(message.id))
            continue;
        slot.insert(message.id, collected.size());
        collected.append(message);
    }
    for (const ChatMessage &message : winner) {
        const auto it = slot.constFind(message.id);
        if (it == slot.constEnd()) {
            slot.insert(message.id, collected.size());
            collected.append(message);
        } else if (!(placeholder(message) && !collected[*it].text.isEmpty())) {
            collected[*it] = message;
        }
    }

    constexpr qsizetype absent = std::numeric_limits<qsizetype>::max();
    auto position = [&](const ChatMessage &m) { return winnerPosition.value(m.id, absent); };
    std::sort(collected.begin(), collected.end(), [&](const ChatMessage &a, const ChatMessage &b) {
        if (a.createdAt.has_value() != b.createdAt.has_value())
            return !a.createdAt.has_value();
        if (a.createdAt && *a.createdAt != *b.createdAt)
            return *a.createdAt < *b.createdAt;
        const qsizetype pa = position(a);
        const qsizetype pb = position(b);
        if (pa != pb)
            return pa < pb;
        return RecordJson::uuidText(a.id) < RecordJson::uuidText(b.id);
    });
    return collected;
}

// `won` and `lost`: the two sides already decoded, when they were.
void uniteConversations(SyncRecord &winner, const SyncRecord &loser, std::optional<Conversation> won,
                        std::optional<Conversation> lost)
{
    if (!won)
        won = decodeConversation(winner.data);
    if (!won)
        return;
    if (!lost)
        lost = decodeConversation(loser.data);
    if (!lost)
        return;
    QList<ChatMessage> united = unitedMessages(won->messages, lost->messages);
    // Nothing to take from the loser: the winner stays as it came.
    if (united == won->messages)
        return;
    won->messages = std::move(united);
    try {
        winner.data = SyncCodec::encode(*won);
    } catch (const DecodingError &) {
        // The winner stays as it was.
    }
}

// Whether a record from another computer may be accepted, as
// SyncCodec::valid; a live conversation is decoded once, into `decoded`,
// for the union of messages that may follow.
bool admissible(const SyncRecord &record, std::optional<Conversation> &decoded)
{
    if (record.kind != QLatin1String("conversation") || !record.data)
        return SyncCodec::valid(record);
    if (!validFrame(record))
        return false;
    decoded = decodeConversation(record.data);
    return decoded && RecordJson::uuidText(decoded->id) == record.id;
}

// The record that stands for one key after `record` (admitted, `decoded` as
// admissible() left it) arrived against `held`: the newer, with the messages
// of both when both are live conversations.
SyncRecord winnerOf(const SyncRecord &held, const SyncRecord &record, std::optional<Conversation> decoded)
{
    const bool incomingWins = record.newer(held);
    SyncRecord winner = incomingWins ? record : held;
    const SyncRecord &loser = incomingWins ? held : record;
    if (record.kind == QLatin1String("conversation") && winner.data && loser.data) {
        if (incomingWins)
            uniteConversations(winner, loser, std::move(decoded), std::nullopt);
        else
            uniteConversations(winner, loser, std::nullopt, std::move(decoded));
    }
    return winner;
}

// One record per key, in ascending key order.
bool ascendingKeys(const QList<SyncRecord> &records)
{
    for (qsizetype i = 1; i < records.size(); ++i) {
        if (!SyncRecord::keyLess(records[i - 1], records[i]))
            return false;
    }
    return true;
}

// merged() for two lists in ascending key order with one record per key.
QList<SyncRecord> mergedInOrder(const QList<SyncRecord> &held, const QList<SyncRecord> &incoming, bool *changed)
{
    QList<SyncRecord> result;
    result.reserve(held.size() + incoming.size());
    bool differs = false;
    qsizetype h = 0;
    for (const SyncRecord &record : incoming) {
        while (h < held.size() && SyncRecord::keyLess(held[h], record))
            result.append(held[h++]);
        const bool sameKey = h < held.size() && !SyncRecord::keyLess(record, held[h]);
        if (sameKey && held[h].identical(record)) {
            result.append(held[h++]);
            continue;
        }
        std::optional<Conversation> decoded;
        if (!admissible(record, decoded)) {
            if (sameKey)
                result.append(held[h++]);
            continue;
        }
        if (!sameKey) {
            result.append(record);
            differs = true;
            continue;
        }
        SyncRecord winner = winnerOf(held[h], record, std::move(decoded));
        if (!winner.identical(held[h]))
            differs = true;
        result.append(std::move(winner));
        ++h;
    }
    while (h < held.size())
        result.append(held[h++]);
    if (changed)
        *changed = differs;
    return result;
}
} // namespace

namespace SyncCodec {

QByteArray encode(const Conversation &conversation)
{
    conversationEncodings.fetch_add(1, std::memory_order_relaxed);
    JsonWriter out(JsonWriter::Layout::Compact);
    Library::write(out, conversation);
    return out.finish();
}

qint64 conversationEncodingsForTesting()
{
    return conversationEncodings.load();
}

QByteArray encode(const Project &project)
{
    JsonWriter out(JsonWriter::Layout::Compact);
    Library::write(out, project);
    return out.finish();
}

QByteArray encode(const AgentConfig &agent)
{
    JsonWriter out(JsonWriter::Layout::Compact);
    Library::write(out, agent);
    return out.finish();
}

QByteArray encode(const SyncedPreferences &preferences)
{
    if (!std::isfinite(preferences.temperature))
        RecordJson::fail(QStringLiteral("temperature"), "not a finite number");
    return encodeObject(preferences.toJson());
}

QByteArray encode(const SyncEnvelope &envelope)
{
    JsonWriter out(JsonWriter::Layout::Compact);
    envelope.write(out);
    return out.finish();
}

QByteArray encode(const UsageEvent &event)
{
    return encodeObject(event.toJson());
}

QByteArray encodeObject(const QJsonObject &object)
{
    JsonWriter out(JsonWriter::Layout::Compact);
    out.value(object);
    return out.finish();
}

qint64 receivedClockBound(qint64 wall)
{
    if (wall >= followedClock - aheadOfTheWallClock)
        return followedClock;
    return std::max(wall, qint64(0)) + aheadOfTheWallClock;
}

bool valid(const SyncRecord &record)
{
    if (!validFrame(record))
        return false;
    if (!record.data) {
        if (record.kind == QLatin1String("preferences"))
            return record.id == QLatin1String("global");
        return RecordJson::parseUuid(record.id).has_value();
    }
    try {
        return validData(record);
    } catch (const DecodingError &) {
        return false;
    }
}

QList<SyncRecord> merged(const QList<SyncRecord> &held, const QList<SyncRecord> &incoming, bool *changed)
{
    // Both lists are normally in key order already, one record per key (the
    // engine's after every capture, each file's as written): then one walk
    // through both gives the result, without an index or a sort.
    if (ascendingKeys(held) && ascendingKeys(incoming))
        return mergedInOrder(held, incoming, changed);

    QHash<QString, SyncRecord> index;
    index.reserve(held.size() + incoming.size());
    for (const SyncRecord &record : held) {
        auto it = index.find(record.key());
        if (it == index.end())
            index.insert(record.key(), record);
        else if (record.newer(*it))
            *it = record;
    }
    // The incoming records of one key settle among themselves first: a held
    // copy that does not decode, standing between two of them, would keep
    // them from uniting until a second merge.
    QHash<QString, SyncRecord> arriving;
    QList<QString> arrivalOrder;
    for (const SyncRecord &record : incoming) {
        QString key = record.key();
        // A copy of what is held (this computer's own file read back) changes
        // nothing and needs no decoding.
        const auto held = index.constFind(key);
        if (held != index.cend() && held->identical(record))
            continue;
        std::optional<Conversation> decoded;
        if (!admissible(record, decoded))
            continue;
        auto it = arriving.find(key);
        if (it == arriving.end()) {
            arriving.insert(key, record);
            arrivalOrder.append(std::move(key));
        } else {
            *it = winnerOf(*it, record, std::move(decoded));
        }
    }
    for (const QString &key : std::as_const(arrivalOrder)) {
        const SyncRecord &record = arriving[key];
        auto it = index.find(key);
        if (it == index.end())
            index.insert(key, record);
        else if (!it->identical(record))
            *it = winnerOf(*it, record, std::nullopt);
    }
    QList<std::pair<QString, SyncRecord>> sorted;
    sorted.reserve(index.size());
    for (auto it = index.begin(); it != index.end(); ++it)
        sorted.append({it.key(), std::move(*it)});
    std::sort(sorted.begin(), sorted.end(),
              [](const auto &a, const auto &b) { return JsonWriter::codePointLess(a.first, b.first); });
    QList<SyncRecord> result;
    result.reserve(sorted.size());
    for (auto &entry : sorted)
        result.append(std::move(entry.second));
    if (changed) {
        *changed = result.size() != held.size() ||
                   !std::equal(result.cbegin(), result.cend(), held.cbegin(),
                               [](const SyncRecord &a, const SyncRecord &b) { return a.identical(b); });
    }
    return result;
}

QList<SyncRecord> inKeyOrder(QList<SyncRecord> records)
{
    if (ascendingKeys(records))
        return records;
    return merged(records, {});
}

} // namespace SyncCodec
