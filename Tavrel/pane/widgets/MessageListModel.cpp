/*
 * Copies the store's selected conversation and serves it to views as rows. The constructor and
 * later refresh() calls read the store; data(), rowOf() and rowCount() read only the copy, so they
 * show nothing newer until refresh() runs. refresh() compares old and new lists by message id,
 * then resets the model or removes, updates and inserts rows in that order.
 */
#include "Tavrel/pane/widgets/MessageListModel.h"

#include "Tavrel/store/AssistantStore.h"

MessageListModel::MessageListModel(AssistantStore &store, QObject *parent) : QAbstractListModel(parent), m_store(store)
{
    refresh();
}

int MessageListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: only the invisible root has children.
    return parent.isValid() ? 0 : int(m_messages.size());
}

QVariant MessageListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_messages.size())
        return {};
    const ChatMessage &message = m_messages.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return message.text.toString();
    case IdRole:
        return message.id;
    case RoleRole:
        return message.role;
    case EngineRole:
        return message.engine.value_or(m_fallbackEngine);
    default:
        return {};
    }
}

int MessageListModel::rowOf(const QUuid &messageID) const
{
    for (int row = 0; row < m_messages.size(); ++row) {
        if (m_messages.at(row).id == messageID)
            return row;
    }
    return -1;
}

void MessageListModel::refresh()
{
    const Conversation *selected = m_store.selected();
    const std::optional<QUuid> id = selected ? std::optional<QUuid>(selected->id) : std::nullopt;
    const QList<ChatMessage> next = selected ? selected->messages.list() : QList<ChatMessage>();
    const QString fallback = selected && selected->engine ? *selected->engine : QStringLiteral("apple");

    // With nothing selected before and now, both ids are empty and compare equal, so no reset
    // happens.
    if (id != m_conversationID) {
        beginResetModel();
        m_conversationID = id;
        m_messages = next;
        m_fallbackEngine = fallback;
        endResetModel();
        return;
    }
    const bool fallbackMoved = fallback != m_fallbackEngine;
    // Set before any row signal, so a view that reads EngineRole in response gets the new
    // fallback.
    m_fallbackEngine = fallback;

    // The rows both lists share must be the same messages, else start over.
    const qsizetype shared = qMin(next.size(), m_messages.size());
    for (qsizetype row = 0; row < shared; ++row) {
        if (next.at(row).id != m_messages.at(row).id) {
            beginResetModel();
            m_messages = next;
            endResetModel();
            return;
        }
    }
    if (next.size() < m_messages.size()) {
        // Bounds are inclusive: going from five messages to three removes rows 3 to 4.
        beginRemoveRows({}, int(next.size()), int(m_messages.size() - 1));
        m_messages.remove(next.size(), m_messages.size() - next.size());
        endRemoveRows();
    }
    // Texts of equal messages share their storage, so most comparisons end
    // at the first character pointer.
    for (qsizetype row = 0; row < shared; ++row) {
        if (next.at(row) == m_messages.at(row))
            continue;
        // Told apart so that a streamed answer's row draws only its new lines.
        ChatMessage sameText = next.at(row);
        // With the old text put in, equality with the old message means that nothing but the text
        // differed. An empty role list tells views that any role may have changed.
        sameText.text = m_messages.at(row).text;
        const bool textOnly = sameText == m_messages.at(row);
        m_messages[row] = next.at(row);
        const QModelIndex changed = index(int(row));
        Q_EMIT dataChanged(changed, changed, textOnly ? QList<int>{Qt::DisplayRole} : QList<int>{});
    }
    if (next.size() > m_messages.size()) {
        beginInsertRows({}, int(m_messages.size()), int(next.size() - 1));
        // The shared rows already equal the new ones here, so replacing the whole list only adds
        // the announced tail.
        m_messages = next;
        endInsertRows();
    }
    if (fallbackMoved)
        Q_EMIT captionsChanged();
}
