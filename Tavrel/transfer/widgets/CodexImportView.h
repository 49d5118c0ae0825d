#pragma once

#include "Tavrel/codex/CodexThread.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class AssistantStore;
class BridgeJob;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QSortFilterProxyModel;
class QStandardItemModel;

// Pages through the local Codex history, 100 threads at a time, active or
// archived; filters the loaded threads by title; a click imports one thread
// and closes the window.
class CodexImportView : public QWidget {
    Q_OBJECT
public:
    explicit CodexImportView(AssistantStore *store, QWidget *parent = nullptr);
    // Closing cancels the page request; its reply changes nothing.
    ~CodexImportView() override;

    QLineEdit *searchField() const { return m_search; }
    QCheckBox *archivesToggle() const { return m_archived; }
    QListView *list() const { return m_list; }
    QPushButton *moreButton() const { return m_more; }
    QLabel *errorLabel() const { return m_error; }
    QLabel *loadingLabel() const { return m_loadingText; }
    const QList<CodexThread> &threads() const { return m_threads; }
    std::optional<QString> cursor() const { return m_cursor; }
    bool loading() const { return m_loading; }
    // Rows passing the search, in order.
    int shownCount() const;

    // Starts one page: the first one of the chosen set when `reset`.
    void load(bool reset);
    // Imports the thread of a shown row and closes the window.
    void choose(int shownRow);

protected:
    void showEvent(QShowEvent *event) override;

private:
    static QCoro::Task<void> read(QPointer<CodexImportView> self, std::shared_ptr<BridgeJob> job,
                                  std::optional<QString> cursor, bool archived);
    void received(const QList<CodexThread> &threads, const std::optional<QString> &cursor);
    void failed(const QString &message);
    void render();

    QPointer<AssistantStore> m_store;
    std::shared_ptr<BridgeJob> m_job;
    QList<CodexThread> m_threads;
    std::optional<QString> m_cursor;
    bool m_loading = false;
    bool m_started = false;
    QLineEdit *m_search = nullptr;
    QCheckBox *m_archived = nullptr;
    QStandardItemModel *m_model = nullptr;
    QSortFilterProxyModel *m_filter = nullptr;
    QListView *m_list = nullptr;
    QLabel *m_error = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_loadingText = nullptr;
    QPushButton *m_more = nullptr;
};
