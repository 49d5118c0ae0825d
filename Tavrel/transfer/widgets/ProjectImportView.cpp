/*
 * Reads a project list through a bridge job the first time the widget is shown, and hands the
 * clicked entry to the store. load() starts read() as a detached coroutine, which ends in loaded()
 * or failed() unless its reply has gone stale. The widget and the coroutine share the job, and
 * m_job marks which reading is current. m_projects and the list model are filled together in the
 * same order, so a clicked row number indexes both.
 */
#include "Tavrel/transfer/widgets/ProjectImportView.h"

#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/ErrorText.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"
#include "Tavrel/transfer/widgets/ImportWindowParts.h"

#include <QJsonDocument>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QStandardItemModel>
#include <QVBoxLayout>

ProjectImportView::ProjectImportView(AssistantStore *store, QWidget *parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("projectImport"));
    setMinimumWidth(400);
    auto *column = ImportWindowParts::column(this, 16);

    QLabel *heading = ImportWindowParts::title(L("Projets Codex"), this);
    column->addWidget(heading);

    m_model = new QStandardItemModel(this);
    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("projectList"));
    m_list->setModel(m_model);
    // The list takes whatever height the window gives.
    m_list->setMinimumHeight(200);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setUniformItemSizes(true);
    m_list->setSpacing(4);
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex &index) { choose(index.row()); });
    column->addWidget(m_list, 1);

    m_progress = new QProgressBar(this);
    // A range of 0 to 0 makes Qt draw a busy indicator, since the reading has no measurable
    // progress.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setMaximumHeight(6);
    column->addWidget(m_progress);

    m_error = ImportWindowParts::failure(QStringLiteral("projectError"), 0.85);
    m_error->hide();
    column->addWidget(m_error);
}

ProjectImportView::~ProjectImportView()
{
    // The coroutine holds its own share of the job, so the job outlives this widget and the
    // coroutine can still see the cancellation.
    if (m_job)
        m_job->cancel();
}

void ProjectImportView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Qt sends a show event each time the widget reappears; the flag keeps a later one from
    // starting a second reading.
    if (!m_started) {
        m_started = true;
        load();
    }
}

void ProjectImportView::load()
{
    if (m_job)
        m_job->cancel();
    // Replacing m_job also retires an older read(), whose own job no longer equals m_job when it
    // resumes.
    m_job = std::make_shared<BridgeJob>();
    m_loading = true;
    m_progress->show();
    Async::detach(read(QPointer<ProjectImportView>(this), m_job));
}

// Static, with a QPointer in place of `this`, because the widget may be destroyed while the
// coroutine is suspended.
QCoro::Task<void> ProjectImportView::read(QPointer<ProjectImportView> self, std::shared_ptr<BridgeJob> job)
{
    // The outcome is kept here until after the try block, so one staleness check covers both
    // success and failure before the widget is touched.
    std::optional<CodexProjects> projects;
    std::optional<QString> failure;
    try {
        QMap<QString, QString> request;
        request.insert(QStringLiteral("op"), QStringLiteral("projects"));
        const QByteArray reply = co_await job->run(std::move(request));
        if (job->isCancelled())
            co_return;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            throw DecodingError(L("La réponse de Codex est illisible."));
        projects = CodexProjects::fromJson(document.object());
    } catch (const CancellationError &) {
        // A cancelled reading ends silently, with no error shown.
        co_return;
    } catch (const std::exception &error) {
        failure = ErrorText::describe(error);
    }
    // Closed, or a newer reading began: this reply is stale.
    if (!self || job->isCancelled() || self->m_job != job)
        co_return;
    if (projects)
        self->loaded(projects->projects);
    else if (failure)
        self->failed(*failure);
}

void ProjectImportView::loaded(const QList<CodexProjects::Item> &projects)
{
    m_projects = projects;
    m_model->clear();
    const QIcon folder = TavrelIcons::icon(QStringLiteral("folder"));
    for (const CodexProjects::Item &project : projects) {
        // Names are data, shown exactly as received.
        auto *item = new QStandardItem(folder, project.name);
        item->setToolTip(project.name);
        m_model->appendRow(item);
    }
    m_loading = false;
    m_progress->hide();
}

void ProjectImportView::failed(const QString &message)
{
    m_loading = false;
    m_progress->hide();
    m_error->setText(message);
    m_error->show();
}

void ProjectImportView::choose(int row)
{
    // The row also indexes m_projects, so a negative row or one past the end is ignored and the
    // window stays open.
    if (row < 0 || row >= m_projects.size())
        return;
    // The QPointer turns null if the store is destroyed first; the window then closes without an
    // import.
    if (m_store)
        m_store->importCodexProject(m_projects.at(row));
    zefraDismiss(this);
}
