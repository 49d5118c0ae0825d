/*
 * Serves a flat list of entities to views and to HomeEntityFilter. setEntities replaces the whole
 * content at once, and data() then answers each role from the entity or from its lowered name.
 */
#include "Tavrel/home/HomeEntityListModel.h"

HomeEntityListModel::HomeEntityListModel(QObject *parent) : QAbstractListModel(parent) {}

void HomeEntityListModel::setEntities(QList<HomeEntity> entities, const QLocale &locale)
{
    beginResetModel();
    m_entities = std::move(entities);
    // Rebuilt in the order of m_entities, since a row number indexes both lists. Doing it before
    // endResetModel keeps views from seeing lists of different lengths.
    m_lowered.clear();
    m_lowered.reserve(m_entities.size());
    for (const HomeEntity &entity : std::as_const(m_entities))
        m_lowered.append(locale.toLower(entity.name()));
    endResetModel();
}

int HomeEntityListModel::rowCount(const QModelIndex &parent) const
{
    // Rows of a flat list have no children, so a valid parent must report zero.
    return parent.isValid() ? 0 : int(m_entities.size());
}

QVariant HomeEntityListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_entities.size())
        return {};
    const HomeEntity &entity = m_entities.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return entity.name();
    case stateRole:
        return entity.state;
    case loweredNameRole:
        return m_lowered.at(index.row());
    case actionableRole:
        return !entity.services().isEmpty();
    default:
        return {};
    }
}
