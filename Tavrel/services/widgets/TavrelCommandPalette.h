#pragma once

#include "Tavrel/services/TavrelCommand.h"

#include <QList>
#include <QPointer>
#include <QWidget>

class AssistantStore;
class QLabel;
class QLineEdit;
class QListView;
class QStackedWidget;
class QTimer;
class TavrelCommandModel;

// "Actions rapides": a query field over the list of the application's quick
// actions (new conversation or project, search, Auto, every settings
// section, engines and their models, stop, lock) and, for a query, the
// global search's first hits. The list is rebuilt from the store, the model
// catalogues and the lock whenever one of them or the query changes. The
// conversations feed the hits alone: their changes (one per streamed piece
// of an answer) touch nothing without a query, and with one refresh the
// list at most a few times a second.
class TavrelCommandPalette : public QWidget {
    Q_OBJECT
public:
    explicit TavrelCommandPalette(AssistantStore *store, QWidget *parent = nullptr);

    // The list for the current state and query.
    QList<TavrelCommand> commands() const;
    // The list for `query` (trimmed to test emptiness, matched as typed).
    static QList<TavrelCommand> build(AssistantStore &store, const QString &query);

    // Runs the command at `index` of a fresh list: the window closes first.
    // Nothing for a position outside it, a dimmed row, while locked or
    // during a reset.
    void execute(int index);

    int selection() const { return m_selection; }
    QString query() const;
    QLineEdit *queryField() const { return m_query; }
    QListView *list() const { return m_list; }
    QLabel *emptyLabel() const { return m_empty; }
    // Whether conversation changes wait to be shown.
    bool refreshPending() const;

    static constexpr int hostedModelLimit = 15;
    static constexpr int hitLimit = 12;
    // The least time between two refreshes caused by conversation changes.
    static constexpr int hitsInterval = 250;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void conversationsChanged();
    void select(int position);

    QPointer<AssistantStore> m_store;
    QLineEdit *m_query = nullptr;
    QStackedWidget *m_body = nullptr;
    QListView *m_list = nullptr;
    QLabel *m_empty = nullptr;
    TavrelCommandModel *m_model = nullptr;
    int m_selection = 0;
    QTimer *m_hits = nullptr;
};

namespace TavrelCommandCenter {

// Opens the palette ("commands"), or brings the open one forward with its
// query; nothing while locked or during a reset.
void show(AssistantStore *store);

} // namespace TavrelCommandCenter
