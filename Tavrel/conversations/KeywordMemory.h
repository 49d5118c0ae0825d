#pragma once

#include "Tavrel/library/Conversation.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <optional>

// Excerpts of earlier conversations that share keywords with a question.
namespace KeywordMemory {

inline constexpr qsizetype maximumEntries = 3;

struct Extract {
    QString block;       // "" when nothing matches
    QStringList sources; // the distinct titles of the block, sorted
};

// The question's keywords: lower case, split at anything but letters, marks
// and numbers, at least 4 characters, no stop word; in composed form.
QSet<QString> terms(const QString &question);

// Searches the conversations of the selected conversation's project (or,
// without one, those outside any project), skipping the selected one and the
// trash, and keeps the 3 best-scoring messages. Safe on any thread over
// records nobody changes meanwhile; `stopped` (asked between conversations)
// ends it early with an incomplete extract.
Extract build(const QString &question, const QList<Conversation> &conversations, const std::optional<QUuid> &selectedID,
              const std::optional<QUuid> &projectID, const std::function<bool()> &stopped = {});

// How many messages build() may read whole and still be quick enough for the
// interface thread (a few milliseconds).
inline constexpr qsizetype quickReading = 2000;

// Whether build() would answer quickly: the question has no keyword, or the
// conversations it searches that were not indexed ahead (prepare) hold at
// most quickReading messages. Cheap: one index look-up per conversation.
bool isQuick(const QString &question, const QList<Conversation> &conversations, const std::optional<QUuid> &selectedID,
             const std::optional<QUuid> &projectID);

// Indexes ahead the words of each conversation (KeywordIndex), so that the
// first question of a session reads only the messages that may match. Safe on
// any thread; slow (a whole-library pass): on a worker.
void prepare(const QList<Conversation> &conversations);

} // namespace KeywordMemory
