/*
 * Shows Codex threads page by page and hands the clicked one to the store. A request starts in
 * load, which cancels the job before it and launches read; the reply ends in received or failed,
 * and render then sets the widgets from the loading flag, the cursor and the error text. The
 * model's rows and the thread list grow together, each row keeping its position in that list, so a
 * click finds the right thread while the search hides others. A reply counts only while its job is
 * still the current one.
 */
#include "Tavrel/transfer/widgets/CodexImportView.h"

#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/codex/CodexList.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/ErrorText.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"
#include "Tavrel/transfer/widgets/CodexThreadDelegate.h"
#include "Tavrel/transfer/widgets/ImportWindowParts.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace {

QLabel *codexCaption(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    return label;
}

} // namespace

CodexImportView::CodexImportView(AssistantStore *store, QWidget *parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("codexImport"));
    setMinimumWidth(560);
    auto *column = ImportWindowParts::column(this, 14);

    QLabel *heading = ImportWindowParts::title(L("Conversations Codex"), this);
    column->addWidget(heading);
    QLabel *note = codexCaption(L("Messages uniquement"), this);
    QPalette secondary = note->palette();
    secondary.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText));
    note->setPalette(secondary);
    column->addWidget(note);

    auto *filters = new QHBoxLayout;
    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("codexSearch"));
    m_search->setPlaceholderText(L("Rechercher les conversations chargées"));
    m_search->setAccessibleName(L("Rechercher les conversations chargées"));
    filters->addWidget(m_search, 1);
    m_archived = new QCheckBox(L("Archives"), this);
    m_archived->setObjectName(QStringLiteral("codexArchives"));
    filters->addWidget(m_archived);
    column->addLayout(filters);

    m_model = new QStandardItemModel(this);
    m_filter = new QSortFilterProxyModel(this);
    m_filter->setSourceModel(m_model);
    // The search looks at titles alone: a word found only in a preview does not keep its row.
    m_filter->setFilterRole(CodexThreadDelegate::TitleRole);
    m_filter->setFilterCaseSensitivity(Qt::CaseInsensitive);
    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("codexThreads"));
    m_list->setModel(m_filter);
    // The list takes whatever height the window gives.
    m_list->setMinimumHeight(200);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setItemDelegate(new CodexThreadDelegate(m_list));
    // Rows wrap to the list's width: they never scroll sideways.
    m_list->setResizeMode(QListView::Adjust);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A click acts at once through the clicked signal, which the view emits without any selection.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setMouseTracking(true);
    m_list->viewport()->setAttribute(Qt::WA_Hover);
    column->addWidget(m_list, 1);

    m_error = ImportWindowParts::failure(QStringLiteral("codexError"));
    column->addWidget(m_error);

    auto *footer = new QHBoxLayout;
    m_progress = ImportWindowParts::busyBar(this);
    footer->addWidget(m_progress);
    m_loadingText = codexCaption(L("Chargement…"), this);
    footer->addWidget(m_loadingText);
    m_more = new QPushButton(L("Charger la suite"), this);
    m_more->setObjectName(QStringLiteral("codexMore"));
    footer->addWidget(m_more);
    footer->addStretch(1);
    column->addLayout(footer);

    connect(m_search, &QLineEdit::textChanged, m_filter, &QSortFilterProxyModel::setFilterFixedString);
    // The box stays usable during a load; toggling it then drops the page under way and starts
    // over with the other set.
    connect(m_archived, &QCheckBox::toggled, this, [this] { load(true); });
    connect(m_more, &QPushButton::clicked, this, [this] { load(false); });
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex &index) { choose(index.row()); });
    render();
}

CodexImportView::~CodexImportView()
{
    if (m_job)
        m_job->cancel();
}

void CodexImportView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A window hidden and shown again keeps its threads. load sets the flag too, so a call made
    // before the first show is not repeated here.
    if (!m_started) {
        m_started = true;
        load(true);
    }
}

int CodexImportView::shownCount() const
{
    return m_filter->rowCount();
}

void CodexImportView::load(bool reset)
{
    m_started = true;
    // One request at a time: the replaced job is cancelled before m_job moves on to the new one.
    if (m_job)
        m_job->cancel();
    m_loading = true;
    m_error->clear();
    // The list, the rows and the cursor are emptied together, since rows hold positions in
    // m_threads and the cursor continues that same list. Without a reset all three stay and the
    // next page is appended.
    if (reset) {
        m_threads.clear();
        m_model->clear();
        m_cursor.reset();
    }
    // m_job has to be set before read starts, because read compares its own job with it to tell
    // whether the reply is still wanted.
    m_job = std::make_shared<BridgeJob>();
    Async::detach(read(QPointer<CodexImportView>(this), m_job, m_cursor, m_archived->isChecked()));
    render();
}

// Static, with its arguments held by value, because the coroutine can outlive the view; self turns
// null once the view is destroyed.
QCoro::Task<void> CodexImportView::read(QPointer<CodexImportView> self, std::shared_ptr<BridgeJob> job,
                                        std::optional<QString> cursor, bool archived)
{
    std::optional<CodexList> page;
    std::optional<QString> failure;
    try {
        const QByteArray reply = co_await job->list(cursor, archived);
        // Checked before parsing, so that what a cancelled job returns is not reported as an
        // unreadable reply.
        if (job->isCancelled())
            co_return;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            throw DecodingError(L("La réponse de Codex est illisible."));
        page = CodexList::fromJson(document.object());
    } catch (const CancellationError &) {
        co_return;
    } catch (const std::exception &error) {
        // Kept for later: the view is touched only after the check below, for errors as for pages.
        failure = ErrorText::describe(error);
    }
    // Closed, or another request began: this reply is stale.
    if (!self || job->isCancelled() || self->m_job != job)
        co_return;
    if (page)
        self->received(page->threads, page->cursor);
    else if (failure)
        self->failed(*failure);
}

void CodexImportView::received(const QList<CodexThread> &threads, const std::optional<QString> &cursor)
{
    for (const CodexThread &thread : threads) {
        // Titles and previews are data: plain text, as received.
        auto *item = new QStandardItem(thread.title);
        item->setData(thread.title, CodexThreadDelegate::TitleRole);
        item->setData(thread.preview, CodexThreadDelegate::PreviewRole);
        // Taken before the append, so it equals the index the thread is about to get: with 100
        // threads loaded, the next one is given 100.
        item->setData(int(m_threads.size()), Qt::UserRole);
        item->setToolTip(thread.title);
        m_model->appendRow(item);
        m_threads.append(thread);
    }
    // An empty cursor means no further page, and render then hides the button that asks for one.
    m_cursor = cursor;
    m_loading = false;
    render();
}

// The cursor is left as it was, so after a failed later page the button returns and asks for that
// same page again.
void CodexImportView::failed(const QString &message)
{
    m_error->setText(message);
    m_loading = false;
    render();
}

// Derives what is shown from the state, so it has to run after each change to m_loading, m_cursor
// or the error text.
void CodexImportView::render()
{
    m_list->setEnabled(!m_loading);
    m_error->setVisible(!m_error->text().isEmpty());
    m_progress->setVisible(m_loading);
    m_loadingText->setVisible(m_loading);
    m_more->setVisible(!m_loading && m_cursor.has_value());
}

void CodexImportView::choose(int shownRow)
{
    if (m_loading)
        return;
    // Rows are counted after filtering. If threads 0, 3 and 7 are shown, row 1 carries position 3
    // and imports m_threads[3]; a row out of range gives an invalid index and does nothing.
    const QModelIndex index = m_filter->index(shownRow, 0);
    if (!index.isValid())
        return;
    const int position = index.data(Qt::UserRole).toInt();
    if (position < 0 || position >= m_threads.size())
        return;
    // The store can be gone before the window; the click then imports nothing and still closes it.
    if (m_store)
        m_store->importCodex(m_threads.at(position));
    zefraDismiss(this);
}
