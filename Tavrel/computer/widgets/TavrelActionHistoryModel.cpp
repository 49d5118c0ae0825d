/*
 * Holds a flat list of records that is replaced as a whole, with no changes to single rows.
 * record() does the bounds check for data() and for outside callers, and a role without an answer
 * yields an empty value.
 */
#include "Tavrel/computer/widgets/TavrelActionHistoryModel.h"

// The reset invalidates the view's indexes, and pointers obtained from record() must not be kept
// across it.
void TavrelActionHistoryModel::setRecords(QList<TavrelActionRecord> records)
{
    beginResetModel();
    m_records = std::move(records);
    endResetModel();
}

const TavrelActionRecord *TavrelActionHistoryModel::record(const QModelIndex &index) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_records.size())
        return nullptr;
    return &m_records.at(index.row());
}

int TavrelActionHistoryModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_records.size());
}

QVariant TavrelActionHistoryModel::data(const QModelIndex &index, int role) const
{
    const TavrelActionRecord *entry = record(index);
    if (!entry)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return entry->title();
    case Qt::ToolTipRole:
        // An empty value means no tooltip.
        return entry->target.isEmpty() ? QVariant() : QVariant(entry->target);
    case Qt::AccessibleTextRole:
        return entry->title() + QStringLiteral(", ") + entry->statusTitle();
    default:
        return {};
    }
}
