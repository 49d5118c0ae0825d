/*
 * Holds the rows as parallel lists of identifiers and titles, and the ticks as a set of
 * identifiers, so a tick belongs to an identifier rather than to a row. Rows built by rowsOf come
 * in through setRows, which resets the model and drops the ticks. Each path that changes the ticks
 * ends with chosenChanged, and replaced contents are released on the background pool.
 */
#include "Tavrel/transfer/widgets/ArchiveChatModel.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QThreadPool>

#include <utility>

ArchiveChatModel::Rows ArchiveChatModel::rowsOf(const QList<ExportArchive::Chat> &chats)
{
    Rows rows;
    rows.ids.reserve(chats.size());
    rows.titles.reserve(chats.size());
    for (const ExportArchive::Chat &chat : chats) {
        rows.ids.append(chat.id);
        rows.titles.append(chat.title);
    }
    // Identifiers a, b, a make three rows but two distinct; the set of ticks can only reach two,
    // which allTicked compares with.
    rows.distinct = QSet<QString>(rows.ids.cbegin(), rows.ids.cend()).size();
    return rows;
}

namespace {

void releaseOnWorker(ArchiveChatModel::Rows rows, QSet<QString> chosen)
{
    if (rows.ids.isEmpty() && chosen.isEmpty())
        return;
    // Emptied inside the job, so the texts are let go there, wherever the job object itself is
    // destroyed.
    BackgroundPool::shared().start([rows = std::move(rows), chosen = std::move(chosen)]() mutable {
        rows = {};
        chosen = {};
    });
}

} // namespace

ArchiveChatModel::~ArchiveChatModel()
{
    releaseOnWorker(std::move(m_rows), std::move(m_chosen));
}

void ArchiveChatModel::setRows(Rows rows)
{
    beginResetModel();
    std::swap(m_rows, rows);
    // Emptied before the reset ends: a view that reads again on endResetModel finds the new rows
    // unticked.
    QSet<QString> chosen = std::exchange(m_chosen, {});
    endResetModel();
    releaseOnWorker(std::move(rows), std::move(chosen));
    Q_EMIT chosenChanged();
}

void ArchiveChatModel::clear()
{
    setRows({});
}

void ArchiveChatModel::setAllTicked(bool ticked)
{
    if (ticked)
        m_chosen = QSet<QString>(m_rows.ids.cbegin(), m_rows.ids.cend());
    else
        m_chosen.clear();
    // Without rows there is no valid first or last index to announce.
    if (!m_rows.ids.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(m_rows.ids.size()) - 1), {Qt::CheckStateRole});
    Q_EMIT chosenChanged();
}

int ArchiveChatModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.ids.size());
}

QVariant ArchiveChatModel::data(const QModelIndex &index, int role) const
{
    // Also rejects rows out of range, which the at() calls below rely on.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return m_rows.titles.at(index.row());
    case Qt::CheckStateRole:
        return m_chosen.contains(m_rows.ids.at(index.row())) ? Qt::Checked : Qt::Unchecked;
    case IdRole:
        return m_rows.ids.at(index.row());
    default:
        return {};
    }
}

bool ArchiveChatModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // Code that calls setData directly bypasses flags(), so the switch is tested here too.
    if (role != Qt::CheckStateRole || !m_checkable ||
        !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    const QString &id = m_rows.ids.at(index.row());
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
    // The box stays drawn when not checkable, since data() still answers CheckStateRole.
    return m_checkable ? Qt::ItemIsEnabled | Qt::ItemIsUserCheckable : Qt::ItemIsEnabled;
}
