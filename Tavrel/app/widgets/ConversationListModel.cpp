#include "Tavrel/app/widgets/ConversationListModel.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"

ConversationListModel::ConversationListModel(AssistantStore &store, QObject *parent)
    : QAbstractListModel(parent), m_store(store)
{
    connect(&store, &AssistantStore::conversationsChanged, this, &ConversationListModel::reload);
    connect(&store, &AssistantStore::listViewChanged, this, &ConversationListModel::reload);
    connect(&store, &AssistantStore::selectionChanged, this, &ConversationListModel::selectionMoved);
    connect(&store, &AssistantStore::runningChanged, this, &ConversationListModel::runningMoved);
    reload();
}

int ConversationListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ConversationListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Conversation &conversation = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return conversation.title;
    case IdRole:
        return conversation.id;
    case EngineRole:
        return conversation.engine.value_or(QStringLiteral("apple"));
    case SourceRole:
        if (!conversation.source)
            return QVariant();
        // Pasted imports store "Siri"; here it is shown by what it is.
        return *conversation.source == QLatin1String("Siri") ? L("Assistant vocal") : *conversation.source;
    case RunningRole:
        return m_store.runningIDs().contains(conversation.id);
    case SelectedRole:
        return m_store.selectedID() == conversation.id;
    case ViewLabelRole:
        if (m_mode == QLatin1String("trash"))
            return L("Corbeille");
        if (m_mode == QLatin1String("archive"))
            return L("Archives");
        return {};
    case ViewSymbolRole:
        if (m_mode == QLatin1String("trash"))
            return QStringLiteral("user-trash");
        if (m_mode == QLatin1String("archive"))
            return QStringLiteral("package-x-generic");
        return {};
    default:
        return {};
    }
}

int ConversationListModel::rowOf(const QUuid &id) const
{
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        if (m_rows.at(i).id == id)
            return int(i);
    }
    return -1;
}

bool ConversationListModel::anyRunning() const
{
    for (const Conversation &conversation : m_rows) {
        if (m_store.runningIDs().contains(conversation.id))
            return true;
    }
    return false;
}

void ConversationListModel::reload()
{
    beginResetModel();
    m_rows = m_store.visibleConversations();
    m_mode = m_store.historyMode();
    endResetModel();
}

void ConversationListModel::selectionMoved()
{
    if (!m_rows.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1), {SelectedRole});
}

void ConversationListModel::runningMoved()
{
    if (!m_rows.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1), {RunningRole});
}
