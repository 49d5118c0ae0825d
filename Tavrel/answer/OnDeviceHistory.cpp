/*
 * Pairs stored messages into exchanges and finds those whose answers recur. The positions
 * repeated() returns fit only the list it was given, in that order.
 */
#include "Tavrel/answer/OnDeviceHistory.h"

#include "Tavrel/platform/TextUnits.h"

#include <QHash>

#include <optional>

namespace OnDeviceHistory {

QList<Exchange> exchanges(const QList<ChatMessage> &history)
{
    QList<Exchange> result;
    std::optional<QString> question;
    QString answer;
    for (const ChatMessage &message : history) {
        if (message.text.isEmpty())
            continue;
        if (message.role == QLatin1String("user")) {
            // A new question closes the pair before it; of two questions in a row the first has no
            // answer and is lost.
            if (question && !answer.isEmpty())
                result.append({*question, answer});
            question = message.text;
            // This also discards answer text gathered before the first question.
            answer.clear();
        } else {
            if (!answer.isEmpty())
                answer += QStringLiteral("\n\n");
            answer += message.text;
        }
    }
    // No later question closes the last pair, so it is added here.
    if (question && !answer.isEmpty())
        result.append({*question, answer});
    return result;
}

QString normalized(const QString &answer)
{
    return TextUnits::trimmed(answer).toLower();
}

QSet<qsizetype> repeated(const QList<Exchange> &exchanges)
{
    QHash<QString, QList<qsizetype>> groups;
    for (qsizetype index = 0; index < exchanges.size(); ++index)
        groups[normalized(exchanges.at(index).answer)].append(index);
    QSet<qsizetype> skipped;
    for (auto group = groups.cbegin(); group != groups.cend(); ++group) {
        // Both limits must be met: three equal answers of 16 graphemes are skipped, three of 15
        // stay. The length is that of the normalized text.
        if (group.value().size() < repeatedCount || TextUnits::graphemeCount(group.key()) <= repeatedLength)
            continue;
        for (qsizetype index : group.value())
            skipped.insert(index);
    }
    return skipped;
}

} // namespace OnDeviceHistory
