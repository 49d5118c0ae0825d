#include "Tavrel/app/widgets/ConversationListModel.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <memory>
#include <utility>

ConversationListModel::ConversationListModel(AssistantStore &store, QObject *parent)
    : QAbstractListModel(parent), m_store(store)
{
    connect(&store, &AssistantStore::conversationsChanged, this, &ConversationListModel::reload);
    connect(&store, &AssistantStore::listViewChanged, this, &ConversationListModel::reload);
    connect(&store, &AssistantStore::selectionChanged, this, &ConversationListModel::selectionMoved);
    connect(&store, &AssistantStore::runningChanged, this, &ConversationListModel::runningMoved);
    m_selected = store.selectedID();
    reload();
}

int ConversationListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_shown;
}

QVariant ConversationListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_shown)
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
    for (qsizetype i = 0; i < m_shown; ++i) {
        if (m_store.runningIDs().contains(m_rows.at(i).id))
            return true;
    }
    return false;
}

int ConversationListModel::shownOf(qsizetype listed, int batch, int shown)
{
    if (batch <= 0)
        return int(listed);
    return int(std::min<qsizetype>(listed, std::max(shown, batch)));
}

int ConversationListModel::shownFor(qsizetype listed) const
{
    return shownOf(listed, m_batch, m_shown);
}

void ConversationListModel::setBatch(int rows)
{
    m_batch = rows;
    const int shown = m_batch <= 0 ? int(m_rows.size()) : std::min(int(m_rows.size()), m_batch);
    if (shown > m_shown) {
        showUpTo(shown - 1);
    } else if (shown < m_shown) {
        beginRemoveRows({}, shown, m_shown - 1);
        m_shown = shown;
        endRemoveRows();
    }
}

void ConversationListModel::showMore()
{
    showUpTo(m_shown + std::max(m_batch, 1) - 1);
}

void ConversationListModel::showUpTo(int row)
{
    const int last = std::min(row, int(m_rows.size()) - 1);
    if (last < m_shown)
        return;
    beginInsertRows({}, m_shown, last);
    m_shown = last + 1;
    endInsertRows();
}

namespace {

// From this many conversations, reading the list costs the interface thread
// more than a frame.
constexpr qsizetype rebuildOnAWorkerFrom = 2000;

// Lets go of a large list on a worker: freeing tens of thousands of rows
// is not the interface thread's work.
template <typename List> void releaseElsewhere(List list)
{
    if (list.size() < rebuildOnAWorkerFrom)
        return;
    BackgroundPool::shared().start([list = std::move(list)]() mutable { list = List(); });
}

} // namespace

ConversationListModel::Rebuilt ConversationListModel::rebuild(const QList<const Conversation *> &order,
                                                              const QString &mode, const QList<Row> &previous,
                                                              const QString &previousMode)
{
    Rebuilt result;
    result.mode = mode;
    result.rows.reserve(order.size());
    for (const Conversation *conversation : order)
        result.rows.append(Row{conversation->id, conversation->title, conversation->engine, conversation->source});
    // Most changes (a streamed answer above all) leave every row as it
    // was: the views then hear nothing, and a changed row alone is redrawn.
    bool sameRows = mode == previousMode && result.rows.size() == previous.size();
    for (qsizetype i = 0; sameRows && i < result.rows.size(); ++i)
        sameRows = result.rows.at(i).id == previous.at(i).id;
    result.reset = !sameRows;
    if (sameRows) {
        for (qsizetype i = 0; i < result.rows.size(); ++i) {
            if (!(result.rows.at(i) == previous.at(i)))
                result.changed.append(i);
        }
    }
    return result;
}

void ConversationListModel::take(Rebuilt rebuilt)
{
    QList<Row> old;
    if (rebuilt.reset) {
        beginResetModel();
        m_shown = shownFor(rebuilt.rows.size());
        old = std::exchange(m_rows, std::move(rebuilt.rows));
        m_mode = rebuilt.mode;
        endResetModel();
    } else {
        old = std::exchange(m_rows, std::move(rebuilt.rows));
        // Rows not shown yet are read when they are.
        for (qsizetype i : std::as_const(rebuilt.changed)) {
            if (i < m_shown)
                Q_EMIT dataChanged(index(int(i)), index(int(i)),
                                   {Qt::DisplayRole, Qt::ToolTipRole, EngineRole, SourceRole});
        }
    }
    releaseElsewhere(std::move(old));
}

void ConversationListModel::reload()
{
    if (m_rebuilding) {
        m_again = true;
        return;
    }
    if (m_store.conversations().size() >= rebuildOnAWorkerFrom) {
        rebuildInBackground();
        return;
    }
    take(rebuild(m_store.visibleOrder(), m_store.historyMode(), m_rows, m_mode));
}

void ConversationListModel::rebuildInBackground()
{
    m_rebuilding = true;
    auto *watcher = new QFutureWatcher<std::shared_ptr<Rebuilt>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        m_rebuilding = false;
        Rebuilt rebuilt = std::move(*watcher->result());
        if (rebuilt.prepared)
            std::exchange(rebuilt.prepared, {})();
        take(std::move(rebuilt));
        // The rows shown are now those of an earlier moment: a change made
        // since is read again.
        if (std::exchange(m_again, false))
            reload();
    });
    // The copy shares the store's records: the worker reads them and lets
    // go of them itself, so a list the store replaced meanwhile is freed
    // there.
    // A search reads the texts the store folded so far, and folds the
    // others here, as the store's own search would.
    watcher->setFuture(QtConcurrent::run(&BackgroundPool::snapshots(), [snapshot = m_store.searchSnapshot(),
                                                                     previous = m_rows, previousMode = m_mode,
                                                                     work = m_prepare ? m_prepare() : TitleWork(),
                                                                     batch = m_batch, before = m_shown]() mutable {
        // The records are made the worker's own at once: while they were the
        // store's, its next change (a streamed piece) copied the whole list on
        // the interface thread.
        snapshot.conversations.detach();
        auto rebuilt = std::make_shared<Rebuilt>(
            rebuild(AssistantStore::searchedOrder(snapshot), snapshot.historyMode, previous, previousMode));
        if (work && rebuilt->reset) {
            // The rows it will show, as take() counts them.
            const qsizetype count = shownOf(rebuilt->rows.size(), batch, before);
            QList<QString> titles;
            titles.reserve(count);
            for (qsizetype i = 0; i < count; ++i)
                titles.append(rebuilt->rows.at(i).title);
            rebuilt->prepared = work(titles);
        }
        snapshot = {};
        previous = {};
        return rebuilt;
    }));
}

void ConversationListModel::selectionMoved()
{
    const std::optional<QUuid> selected = m_store.selectedID();
    if (selected)
        showUpTo(rowOf(*selected));
    // The rows it leaves and reaches, not every row shown: a view redraws
    // the rows told, and a whole list told redraws all it shows.
    const std::optional<QUuid> left = std::exchange(m_selected, selected);
    for (const std::optional<QUuid> &id : {left, selected}) {
        const int row = id ? rowOf(*id) : -1;
        if (row >= 0 && row < m_shown)
            Q_EMIT dataChanged(index(row), index(row), {SelectedRole});
    }
}

void ConversationListModel::runningMoved()
{
    if (m_shown > 0)
        Q_EMIT dataChanged(index(0), index(m_shown - 1), {RunningRole});
}
