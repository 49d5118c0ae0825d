#include "Tavrel/transfer/widgets/ArchiveChatModel.h"

void ArchiveChatModel::setChats(const QList<ExportArchive::Chat> &chats)
{
    beginResetModel();
    m_ids.clear();
    m_titles.clear();
    m_ids.reserve(chats.size());
    m_titles.reserve(chats.size());
    for (const ExportArchive::Chat &chat : chats) {
        m_ids.append(chat.id);
        m_titles.append(chat.title);
    }
    m_chosen.clear();
    m_distinct = QSet<QString>(m_ids.cbegin(), m_ids.cend()).size();
    endResetModel();
    Q_EMIT chosenChanged();
}

void ArchiveChatModel::clear()
{
    setChats({});
}

void ArchiveChatModel::setAllTicked(bool ticked)
{
    if (ticked)
        m_chosen = QSet<QString>(m_ids.cbegin(), m_ids.cend());
    else
        m_chosen.clear();
    if (!m_ids.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(m_ids.size()) - 1), {Qt::CheckStateRole});
    Q_EMIT chosenChanged();
}

int ArchiveChatModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_ids.size());
}

QVariant ArchiveChatModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return m_titles.at(index.row());
    case Qt::CheckStateRole:
        return m_chosen.contains(m_ids.at(index.row())) ? Qt::Checked : Qt::Unchecked;
    case IdRole:
        return m_ids.at(index.row());
    default:
        return {};
    }
}

bool ArchiveChatModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::CheckStateRole ||
        !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    const QString &id = m_ids.at(index.row());
    if (value.toInt() == Qt::Checked)
        m_chosen.insert(id);
    else
        m_chosen.remove(id);
    Q_EMIT dataChanged(index, index, {Qt::CheckStateRole});
    Q_EMIT chosenChanged();
    return true;
}

Qt::ItemFlags ArchiveChatModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;
}
