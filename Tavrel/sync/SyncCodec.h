#pragma once

#include "Tavrel/sync/SyncEnvelope.h"
#include "Tavrel/sync/SyncRecord.h"
#include "Tavrel/sync/SyncedPreferences.h"

#include <QByteArray>
#include <QList>

struct AgentConfig;
struct Conversation;
struct Project;
struct UsageEvent;

// The sync's one encoder, the acceptance test of records from other computers
// and the merge of two record lists. Stateless; safe on any thread.
namespace SyncCodec {

// The largest clock this computer issues (its clock stops there, see
// FolderSync::tick). No millisecond time comes near it.
constexpr qint64 maximumClock = (qint64(1) << 62) - (qint64(1) << 32);
// The largest clock accepted from another computer or the state file: far
// below maximumClock, so that no received record can spend this computer's
// clock. A record above it is dropped.
constexpr qint64 acceptedClock = qint64(1) << 61;
// The clock follows received records no further than this, so that the
// records it issues next are still accepted everywhere.
constexpr qint64 followedClock = acceptedClock - (qint64(1) << 32);
// How far ahead of this computer's wall clock a received record may be.
// Years: computers whose clocks followed one that ran ahead stay ahead
// together. A record further ahead is refused, so that every record taken
// can be followed, and an edit made here comes after it.
constexpr qint64 aheadOfTheWallClock = qint64(10) * 366 * 24 * 3600 * 1000;
// The largest clock a record received now may carry, with `wall` this
// computer's wall clock in milliseconds since 1970.
qint64 receivedClockBound(qint64 wall);

// Compact JSON, keys in code-point order, the library's escaping: the same
// value always gives the same bytes. Throws DecodingError for a non-finite number.
QByteArray encode(const Conversation &conversation);
QByteArray encode(const Project &project);
QByteArray encode(const AgentConfig &agent);
QByteArray encode(const SyncedPreferences &preferences);
QByteArray encode(const SyncEnvelope &envelope);
QByteArray encode(const UsageEvent &event);
// Any record whose JSON form is a QJsonObject (usage events).
QByteArray encodeObject(const QJsonObject &object);
// How many times encode() made a conversation's bytes in this process.
qint64 conversationEncodingsForTesting();

// Whether a record from another computer may be accepted. Never throws.
bool valid(const SyncRecord &record);

// One record per key in ascending key order: the held records as they are
// (the newer of two with one key), then each valid incoming record against
// them by SyncRecord::newer, uniting the messages of two live versions of a
// conversation. `changed`, when given, tells whether the result differs from
// `held` element by element.
QList<SyncRecord> merged(const QList<SyncRecord> &held, const QList<SyncRecord> &incoming, bool *changed = nullptr);
// The records in ascending key order, one per key (the newer of two, the
// first listed on a tie): the list itself when it already is.
QList<SyncRecord> inKeyOrder(QList<SyncRecord> records);

} // namespace SyncCodec
