/*
 * Narrows the entity model to rows that offer a service and match the search, reading entities and
 * lowered names straight from the source rather than through data().
 */
#include "Tavrel/home/HomeEntityFilter.h"

#include "Tavrel/home/HomeEntityListModel.h"

HomeEntityFilter::HomeEntityFilter(HomeEntityListModel *source, QObject *parent)
    : QSortFilterProxyModel(parent), m_source(source)
{
    setSourceModel(source);
}

void HomeEntityFilter::setSearch(const QString &search, const QLocale &locale)
{
    // Must be the locale given to HomeEntityListModel::setEntities, since both sides are compared
    // already lowered.
    m_lowered = locale.toLower(search);
    invalidateFilter();
}

int HomeEntityFilter::sourceRow(int row) const
{
    // A row outside the shown range has no valid index and gives -1.
    return mapToSource(index(row, 0)).row();
}

bool HomeEntityFilter::filterAcceptsRow(int sourceRow, const QModelIndex &) const
{
    const HomeEntity &entity = m_source->entity(sourceRow);
    if (entity.services().isEmpty())
        return false;
    return m_lowered.isEmpty() || m_source->loweredName(sourceRow).contains(m_lowered);
}
