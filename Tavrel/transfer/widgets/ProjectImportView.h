#pragma once

#include "Tavrel/codex/CodexProjects.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <memory>

class AssistantStore;
class BridgeJob;
class QLabel;
class QListView;
class QProgressBar;
class QStandardItemModel;

// Lists the local Codex projects and imports the one clicked; the import
// goes on in the store after the window has closed.
class ProjectImportView : public QWidget {
    Q_OBJECT
public:
    explicit ProjectImportView(AssistantStore *store, QWidget *parent = nullptr);
    // Closing during a load cancels it; a late reply changes nothing.
    ~ProjectImportView() override;

    QListView *list() const { return m_list; }
    QProgressBar *progress() const { return m_progress; }
    QLabel *errorLabel() const { return m_error; }
    const QList<CodexProjects::Item> &projects() const { return m_projects; }
    bool loading() const { return m_loading; }

    // Imports the project of that row and closes the window.
    void choose(int row);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void load();
    static QCoro::Task<void> read(QPointer<ProjectImportView> self, std::shared_ptr<BridgeJob> job);
    void loaded(const QList<CodexProjects::Item> &projects);
    void failed(const QString &message);

    QPointer<AssistantStore> m_store;
    std::shared_ptr<BridgeJob> m_job;
    QList<CodexProjects::Item> m_projects;
    bool m_loading = true;
    bool m_started = false;
    QListView *m_list = nullptr;
    QStandardItemModel *m_model = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_error = nullptr;
};
