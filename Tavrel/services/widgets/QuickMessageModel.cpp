#include "Tavrel/services/widgets/QuickMessageModel.h"

#include "Tavrel/platform/Localization.h"

#include <algorithm>

void QuickMessageModel::setMessages(const QList<ChatMessage> &messages)
{
    const bool sameRows = messages.size() == m_messages.size() &&
                          std::equal(messages.cbegin(), messages.cend(), m_messages.cbegin(),
                                     [](const ChatMessage &a, const ChatMessage &b) { return a.id == b.id; });
    if (!sameRows) {
        beginResetModel();
        m_messages = messages;
        endResetModel();
        return;
    }
    // A streamed answer changes its last row only.
    for (qsizetype row = 0; row < messages.size(); ++row) {
        if (messages.at(row).text != m_messages.at(row).text) {
            m_messages[row] = messages.at(row);
            Q_EMIT dataChanged(index(int(row)), index(int(row)));
        }
    }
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
