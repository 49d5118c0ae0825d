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

// The merge of received events given in their JSON form (one that does not
// decode is left out), made on the journal's worker.
void merge(UsageJournal &journal, const QList<QJsonObject> &received);

} // namespace UsageRecords
