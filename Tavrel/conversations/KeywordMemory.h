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

// Indexes ahead the words of each conversation (KeywordIndex), so that the
// first question of a session reads only the messages that may match. Safe on
// any thread; slow (a whole-library pass): on a worker.
void prepare(const QList<Conversation> &conversations);

} // namespace KeywordMemory
