#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

class UsageJournal;

// The usage events as the sync sees them: accepted from another computer only
// when the event decodes, carries the record's identifier in canonical form
// and its token counts are plausible.
namespace UsageRecords {

constexpr qint64 maximumTokens = 1'000'000'000'000;

bool acceptable(const QJsonObject &object, const QString &id);

// The journal as the sync engine takes it: every event in its JSON form, and
// the merge of received events given in that form (one that does not decode
// is left out).
QList<QJsonObject> events(const UsageJournal &journal);
void merge(UsageJournal &journal, const QList<QJsonObject> &received);

} // namespace UsageRecords
