/*
 * Presents commands as list rows, with the highlighted position held here as a role of its own.
 * Replacing the commands does not touch that position, so it may lie outside the rows; nothing is
 * then marked as selected.
 */
#include "Tavrel/services/widgets/TavrelCommandModel.h"

#include <algorithm>

void TavrelCommandModel::setCommands(QList<TavrelCommand> commands)
{
    // The same rows keep their views: only what changed is redrawn.
    const bool sameRows = commands.size() == m_commands.size() &&
                          std::equal(commands.cbegin(), commands.cend(), m_commands.cbegin(),
                                     [](const TavrelCommand &a, const TavrelCommand &b) { return a.id == b.id; });
    if (!sameRows) {
        beginResetModel();
        m_commands = std::move(commands);
        endResetModel();
        return;
    }
    m_commands = std::move(commands);
    // Two empty lists also count as the same rows, and there is then no first or last index to
    // report.
    if (!m_commands.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(m_commands.size()) - 1));
}

void TavrelCommandModel::setSelection(int position)
{
    const int before = m_selection;
    // Stored before either signal, so a view that reads back at once sees the new state: moving
    // from 2 to 5, row 2 answers false and row 5 true.
    m_selection = position;
    // The old position may be past the end if the list has shrunk since, for instance 7 with three
    // rows left.
    if (before >= 0 && before < m_commands.size())
        Q_EMIT dataChanged(index(before), index(before), {SelectedRole});
    if (position >= 0 && position < m_commands.size())
        Q_EMIT dataChanged(index(position), index(position), {SelectedRole});
}

int TavrelCommandModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_commands.size());
}

QVariant TavrelCommandModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_commands.size())
        return {};
    const TavrelCommand &command = m_commands.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return command.title;
    case DetailRole:
        return command.detail;
    case SymbolRole:
        return command.symbol;
    case IdRole:
        return command.id;
    case SelectedRole:
        return index.row() == m_selection;
    default:
        return {};
    }
}

Qt::ItemFlags TavrelCommandModel::flags(const QModelIndex &index) const
{
    if (!index.isValid() || index.row() >= m_commands.size())
        return Qt::NoItemFlags;
    // A disabled command stays listed, but without flags it can be neither selected nor activated
    // through the view.
    return m_commands.at(index.row()).enabled ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}
