#include "Tavrel/transfer/widgets/ArchiveImportView.h"

#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/ErrorText.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/platform/FilePanels.h"
#include "Tavrel/shell/widgets/PlainLabel.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"
#include "Tavrel/transfer/widgets/ArchiveChatModel.h"
#include "Tavrel/transfer/widgets/ImportWindowParts.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCheckBox>
#include <QFuture>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <QCoroFuture>

namespace {

// A row: the checkbox and its title, 4 points of space above and below.
class ArchiveRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        return QStyledItemDelegate::sizeHint(option, index) + QSize(0, 8);
    }
};

} // namespace

ArchiveImportView::ArchiveImportView(AssistantStore *store, QWidget *parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("archiveImport"));
    setMinimumWidth(560);
    auto *column = ImportWindowParts::column(this, 16);

    auto *header = new QHBoxLayout;
    QLabel *heading = ImportWindowParts::title(L("Importer un export"), this);
    header->addWidget(heading);
    header->addStretch(1);
    m_choose = new QPushButton(L("Choisir un export…"), this);
    header->addWidget(m_choose);
    column->addLayout(header);

    column->addWidget(PlainLabel::caption(L("ChatGPT ou Tavrel · ZIP ou JSON")));

    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("archiveSearch"));
    m_search->setPlaceholderText(L("Rechercher"));
    column->addWidget(m_search);

    m_model = new ArchiveChatModel(this);
    m_filter = new QSortFilterProxyModel(this);
    m_filter->setSourceModel(m_model);
    m_filter->setFilterCaseSensitivity(Qt::CaseInsensitive);
    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("archiveList"));
    m_list->setModel(m_filter);
    // The list takes whatever height the window gives.
    m_list->setMinimumHeight(200);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setUniformItemSizes(true);
    m_list->setItemDelegate(new ArchiveRowDelegate(m_list));
    column->addWidget(m_list, 1);

    m_keepProjects = new QCheckBox(this);
    m_keepProjects->setObjectName(QStringLiteral("keepProjects"));
    m_keepProjects->setChecked(true);
    column->addWidget(m_keepProjects);

    m_error = ImportWindowParts::failure(QStringLiteral("archiveError"), 0.85);
    column->addWidget(m_error);

    auto *footer = new QHBoxLayout;
    m_progress = ImportWindowParts::busyBar(this);
    footer->addWidget(m_progress);
    m_selectAll = new QPushButton(this);
    m_selectAll->setObjectName(QStringLiteral("selectAll"));
    footer->addWidget(m_selectAll);
    footer->addStretch(1);
    m_cancel = new QPushButton(L("Annuler"), this);
    // The name the window looks for to cancel on Escape.
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    footer->addWidget(m_cancel);
    m_import = new QPushButton(this);
    m_import->setObjectName(QStringLiteral("archiveImportButton"));
    m_import->setDefault(true);
    footer->addWidget(m_import);
    column->addLayout(footer);

    connect(m_choose, &QPushButton::clicked, this, &ArchiveImportView::choose);
    connect(m_search, &QLineEdit::textChanged, m_filter, &QSortFilterProxyModel::setFilterFixedString);
    connect(m_model, &ArchiveChatModel::chosenChanged, this, &ArchiveImportView::render);
    connect(m_selectAll, &QPushButton::clicked, this, &ArchiveImportView::toggleAll);
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        // An import under way stops before it changes anything.
        if (m_importStop)
            m_importStop->cancel();
        zefraDismiss(this);
    });
    connect(m_import, &QPushButton::clicked, this, &ArchiveImportView::import);
    render();
}

ArchiveImportView::~ArchiveImportView()
{
    if (m_job)
        m_job->cancel();
    if (m_importStop)
        m_importStop->cancel();
    dropArchive();
}

namespace {

void releaseOnWorker(ExportArchive archive)
{
    BackgroundPool::shared().start([held = std::move(archive)]() mutable { held = ExportArchive(); });
}

} // namespace

void ArchiveImportView::dropArchive()
{
    if (m_archive)
        releaseOnWorker(std::move(*m_archive));
    m_archive.reset();
}

int ArchiveImportView::shownCount() const
{
    return m_filter->rowCount();
}

void ArchiveImportView::choose()
{
    if (m_loading)
        return;
    FilePanels::OpenRequest request;
    request.nameFilters = {L("Exports ChatGPT ou Tavrel") + QStringLiteral(" (*.json *.zip)")};
    const std::optional<QStringList> files = FilePanels::shared().chooseFiles(request);
    if (!files || files->isEmpty() || files->first().isEmpty())
        return;
    // A new file forgets the earlier archive at once, with its list and
    // ticks: a failed reading can never import the earlier file's projects.
    m_loading = true;
    m_progress->setRange(0, 0);
    m_error->clear();
    // The rows first: the archive, freed on a worker, then holds the last
    // references to their texts.
    m_model->clear();
    dropArchive();
    m_job = std::make_shared<BridgeJob>();
    Async::detach(read(QPointer<ArchiveImportView>(this), m_job, files->first()));
    render();
}

QCoro::Task<void> ArchiveImportView::read(QPointer<ArchiveImportView> self, std::shared_ptr<BridgeJob> job,
                                          QString path)
{
    // Read and decoded on the job's thread: an export reaches 150 MB.
    ExportArchive archive;
    try {
        archive = co_await job->readExport(path);
    } catch (const CancellationError &) {
        co_return;
    } catch (const std::exception &error) {
        const QString message = ErrorText::describe(error);
        if (self && !job->isCancelled() && self->m_job == job)
            self->failed(message);
        co_return;
    }
    QFuture<ArchiveChatModel::Rows> preparing =
        QtConcurrent::run(&BackgroundPool::shared(), &ArchiveChatModel::rowsOf, archive.conversations);
    ArchiveChatModel::Rows rows = co_await preparing;
    // Closed, or another file chosen meanwhile: this reply is stale.
    if (!self || job->isCancelled() || self->m_job != job) {
        releaseOnWorker(std::move(archive));
        co_return;
    }
    self->loaded(std::move(archive), std::move(rows));
}

void ArchiveImportView::loaded(ExportArchive archive, ArchiveChatModel::Rows rows)
{
    // Titles are data, shown as stored.
    m_model->setRows(std::move(rows));
    m_archive = std::move(archive);
    m_loading = false;
    render();
}

void ArchiveImportView::failed(const QString &message)
{
    m_error->setText(message);
    m_loading = false;
    render();
}

const QSet<QString> &ArchiveImportView::chosen() const
{
    return m_model->chosen();
}

void ArchiveImportView::setTicked(int shownRow, bool ticked)
{
    const QModelIndex index = m_filter->mapToSource(m_filter->index(shownRow, 0));
    m_model->setData(index, ticked ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
}

void ArchiveImportView::toggleAll()
{
    m_model->setAllTicked(!m_model->allTicked());
}

void ArchiveImportView::import()
{
    if (m_loading || m_importStop)
        return;
    if (!m_archive || !m_store) {
        zefraDismiss(this);
        return;
    }
    // 60,000 conversations take seconds to build: a worker builds them, the
    // bar follows, and the library takes them in one step.
    m_importStop = std::make_unique<Cancellation>();
    m_model->setCheckable(false);
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    Async::detach(runImport(QPointer<ArchiveImportView>(this), m_store, *m_archive, m_model->chosen(),
                            m_keepProjects->isChecked(), m_importStop->token()));
    Async::detach(greyList(QPointer<ArchiveImportView>(this)));
    // Cancel is the one control left: the focus goes there at once rather
    // than through the list, which would repaint whole on taking it.
    if (focusWidget() && focusWidget() != m_cancel)
        m_cancel->setFocus(Qt::OtherFocusReason);
    render();
}

QCoro::Task<void> ArchiveImportView::greyList(QPointer<ArchiveImportView> self)
{
    // Repainting the list's rows greyed is the larger part of the click's
    // paint: they grey in a later turn (their ticks no longer change). A
    // timer, not a posted call, which would often run before the click's
    // own paint.
    co_await Async::delay(std::chrono::milliseconds(0));
    if (!self)
        co_return;
    self->m_listGreyed = true;
    self->render();
}

QCoro::Task<void> ArchiveImportView::runImport(QPointer<ArchiveImportView> self, QPointer<AssistantStore> store,
                                               ExportArchive archive, QSet<QString> chosen, bool keepProjects,
                                               Cancellation::Token stop)
{
    // Named rather than temporaries of the co_await expression, a trouble
    // spot of GCC 12's coroutines.
    std::function<void(qsizetype, qsizetype)> progress = [self](qsizetype done, qsizetype total) {
        if (self)
            self->importProgress(done, total);
    };
    QCoro::Task<bool> importing = store->importArchiveInBackground(std::move(archive), std::move(chosen), keepProjects,
                                                                   stop, std::move(progress));
    co_await std::move(importing);
    // The library took the import in this turn; the window closes in the
    // next one.
    co_await Async::delay(std::chrono::milliseconds(0));
    if (self && !stop.isCancelled())
        zefraDismiss(self);
}

void ArchiveImportView::importProgress(qsizetype done, qsizetype total)
{
    m_progress->setRange(0, int(std::max<qsizetype>(total, 1)));
    m_progress->setValue(int(done));
}

int ArchiveImportView::projectCount() const
{
    return m_archive && m_archive->projects ? int(m_archive->projects->size()) : 0;
}

void ArchiveImportView::render()
{
    const int total = m_model->rowCount();
    const bool allTicked = m_model->allTicked();
    const bool importing = m_importStop != nullptr;
    m_choose->setEnabled(!m_loading && !importing);
    m_search->setEnabled(!importing);
    m_list->setEnabled(!m_listGreyed);
    m_keepProjects->setEnabled(!importing);
    m_keepProjects->setText(L("Conserver les projets (%d)", projectCount()));
    m_keepProjects->setVisible(projectCount() > 0);
    m_error->setVisible(!m_error->text().isEmpty());
    m_progress->setVisible(m_loading || importing);
    m_selectAll->setText(allTicked ? L("Tout désélectionner") : L("Tout sélectionner"));
    m_selectAll->setEnabled(total > 0 && !importing);
    m_import->setText(L("Importer %d", int(m_model->chosen().size())));
    m_import->setEnabled(!m_loading && !importing && (!m_model->chosen().isEmpty() || projectCount() > 0));
}
