/*
 * Holds the conversation as list rows and tells the views no more than they need to know about a
 * new list. When the known messages still lead it in the same order, changed texts are reported
 * row by row and extra messages as an insertion; otherwise the model resets.
 */
#include "Tavrel/services/widgets/QuickMessageModel.h"

#include "Tavrel/platform/Localization.h"

#include <algorithm>

void QuickMessageModel::setMessages(const QList<ChatMessage> &messages)
{
    // The store hands the same list again for every change elsewhere.
    if (messages.constData() == m_messages.constData() && messages.size() == m_messages.size())
        return;
    const qsizetype kept = m_messages.size();
    // Identifiers 1, 2 followed by 1, 2, 3 insert row 2, while 1, 3 resets. An empty model counts
    // as a prefix, so its first messages arrive as an insertion.
    const bool prefix =
        messages.size() >= kept && std::equal(m_messages.cbegin(), m_messages.cend(), messages.cbegin(),
                                              [](const ChatMessage &a, const ChatMessage &b) { return a.id == b.id; });
    if (!prefix) {
        beginResetModel();
        m_messages = messages;
        endResetModel();
        return;
    }
    // Collected while the old texts are still at hand, but announced only after the new list is in
    // place, because views may read data() again as soon as they are told.
    QList<int> changed;
    for (qsizetype row = 0; row < kept; ++row) {
        const MessageText &before = m_messages.at(row).text;
        const MessageText &after = messages.at(row).text;
        // A text the store did not touch still shares its buffer with ours.
        if (before.utf8().constData() != after.utf8().constData() && before != after)
            changed.append(int(row));
    }
    if (messages.size() > kept) {
        beginInsertRows({}, int(kept), int(messages.size() - 1));
        m_messages = messages;
        endInsertRows();
    } else {
        m_messages = messages;
    }
    // A streamed answer changes its last row only.
    for (int row : std::as_const(changed))
        Q_EMIT dataChanged(index(row), index(row));
}

int QuickMessageModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_messages.size());
}

QVariant QuickMessageModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_messages.size())
        return {};
    const ChatMessage &message = m_messages.at(index.row());
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return (message.isUser() ? L("Vous") : QStringLiteral("Tavrel")) + QLatin1Char('\n') + message.text;
    return {};
}
