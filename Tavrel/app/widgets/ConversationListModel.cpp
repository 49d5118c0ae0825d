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
    const Row &conversation = m_rows.at(index.row());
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
    for (const Row &row : m_rows) {
        if (m_store.runningIDs().contains(row.id))
            return true;
    }
    return false;
}

void ConversationListModel::reload()
{
    const QList<const Conversation *> order = m_store.visibleOrder();
    QList<Row> rows;
    rows.reserve(order.size());
    for (const Conversation *conversation : order)
        rows.append(Row{conversation->id, conversation->title, conversation->engine, conversation->source});
    const QString mode = m_store.historyMode();
    // Most changes (a streamed answer above all) leave every row as it
    // was: the views then hear nothing, and a changed row alone is redrawn.
    bool sameRows = mode == m_mode && rows.size() == m_rows.size();
    for (qsizetype i = 0; sameRows && i < rows.size(); ++i)
        sameRows = rows.at(i).id == m_rows.at(i).id;
    if (!sameRows) {
        beginResetModel();
        m_rows = std::move(rows);
        m_mode = mode;
        endResetModel();
        return;
    }
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows.at(i) == m_rows.at(i))
            continue;
        m_rows[i] = std::move(rows[i]);
        Q_EMIT dataChanged(index(int(i)), index(int(i)),
                           {Qt::DisplayRole, Qt::ToolTipRole, EngineRole, SourceRole});
    }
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
