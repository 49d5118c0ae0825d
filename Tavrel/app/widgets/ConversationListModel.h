#pragma once

#include "Tavrel/library/Conversation.h"

#include <QAbstractListModel>
#include <QSet>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

class AssistantStore;

// The sidebar's conversation rows: the store's visible conversations, in
// its order, with what a row shows. Follows the store by itself.
class ConversationListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        EngineRole,     // the conversation's engine, "localModel" when it has none
        SourceRole,     // the import source, or nothing
        RunningRole,    // its answer is running
        SelectedRole,   // it is the selected conversation
        ViewLabelRole,  // "Archives" or "Corbeille" outside the active view, else
                        // nothing
        ViewSymbolRole, // the icon name of that label
    };

    explicit ConversationListModel(AssistantStore &store, QObject *parent = nullptr);

    // The rows shown so far: with batches, the first of listedCount().
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    // The row of a conversation among every listed one, shown yet or not.
    int rowOf(const QUuid &id) const;
    bool anyRunning() const;

    // Shows the rows a batch at a time: a view of variable row heights
    // measures every row it holds, at once. A new list (a reload, a reset)
    // shows as many rows as before, at least a batch; the selected
    // conversation, when the selection moves to it, is shown too. 0 shows
    // every row (the default).
    // Not canFetchMore(): a view as tall as its rows (the sidebar's) always
    // sees its last row and would fetch everything, a batch per turn.
    void setBatch(int rows);
    int listedCount() const { return int(m_rows.size()); }
    bool hasMore() const { return rowCount() < listedCount(); }
    void showMore();
    void showUpTo(int row);

    // Reads the list again from the store. A large list, searched or not, is
    // ordered and read on a worker from a copy of the store's list, and taken
    // in when done: rows then follow the store a moment later.
    void reload();
    // A rebuild runs on a worker.
    bool rebuilding() const { return m_rebuilding; }

    // Work on the titles of the rows a list built on a worker will show,
    // done on that worker: asked on this thread as the rebuild starts (to
    // read what it needs here), run on the worker, and what it returns is
    // run on this thread just before the list is taken in. A view's
    // measures of those rows, made ahead.
    using TitleWork = std::function<std::function<void()>(const QList<QString> &titles)>;
    void setPreparation(std::function<TitleWork()> prepare) { m_prepare = std::move(prepare); }

private:
    void selectionMoved();
    void runningMoved();

    // What a row shows, not the whole record: a rebuild of a library of tens
    // of thousands of conversations copies a few texts per row.
    struct Row {
        QUuid id;
        QString title;
        std::optional<QString> engine;
        std::optional<QString> source;
        bool operator==(const Row &) const = default;
    };

    // The rows of a new list, and, when they list the same conversations as
    // before, the rows whose texts differ.
    struct Rebuilt {
        QList<Row> rows;
        QString mode;
        bool reset = true;
        QList<qsizetype> changed;
        std::function<void()> prepared;
    };
    static Rebuilt rebuild(const QList<const Conversation *> &order, const QString &mode,
                           const QList<Row> &previous, const QString &previousMode);
    void take(Rebuilt rebuilt);
    int shownFor(qsizetype listed) const;
    static int shownOf(qsizetype listed, int batch, int shown);
    void rebuildInBackground();

    AssistantStore &m_store;
    QList<Row> m_rows;
    QString m_mode;
    int m_batch = 0;
    // Rows shown: the first m_shown of m_rows.
    int m_shown = 0;
    bool m_rebuilding = false;
    // The store changed while a rebuild ran.
    bool m_again = false;
    std::function<TitleWork()> m_prepare;
    // The selection last told to the views.
    std::optional<QUuid> m_selected;
};
