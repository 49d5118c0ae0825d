#pragma once

#include "Tavrel/library/ChatMessage.h"

#include <QList>
#include <QSet>
#include <QString>

// How earlier messages become the exchanges the local model is given.
namespace OnDeviceHistory {

struct Exchange {
    QString question;
    QString answer;
    bool operator==(const Exchange &) const = default;
};

// An answer repeated this often, and longer than repeatedLength characters,
// is left out: the model would copy it rather than answer.
inline constexpr int repeatedCount = 3;
inline constexpr qsizetype repeatedLength = 15;

// Question and answer pairs in stored order: empty messages are ignored,
// answers before the first question and questions without an answer are
// dropped, several answers to one question are joined by a blank line.
QList<Exchange> exchanges(const QList<ChatMessage> &history);
// Trimmed and lower-cased.
QString normalized(const QString &answer);
// The positions in `exchanges` of every exchange whose answer is repeated.
QSet<qsizetype> repeated(const QList<Exchange> &exchanges);

} // namespace OnDeviceHistory
