/*
 * Runs a search as the user types and shows the hits as clickable rows. A change of the text or
 * the trash box goes through restart(), which raises m_generation and starts the wait timer; its
 * timeout calls runSearch(), which searches a snapshot of the library on a background pool. The
 * hits come back to the widget's thread and reach showHits() only if the generation is still the
 * same. updateFace() picks the page to show from the query, the loading state and m_hits. Clicking
 * a row navigates the store there and then dismisses the view.
 */
#include "Tavrel/conversations/widgets/TavrelGlobalSearchView.h"

#include "Tavrel/conversations/TavrelSearchIndex.h"
#include "Tavrel/conversations/widgets/TavrelSearchHitRow.h"
#include "Tavrel/engines/widgets/WindowGlyphs.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/TextUnits.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCheckBox>
#include <QFrame>
#include <QFuture>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Builds a centred page of icon, title and description. The layout takes over the description
// label, but the caller may keep its pointer to change the text later, as the no-results page
// does. Stretches of 1 above and 2 below place the content a third of the way down the spare
// height.
QWidget *emptyFace(const QString &title, QLabel *description, QWidget *parent = nullptr)
{
    auto *page = new QWidget(parent);
    auto *layout = new QVBoxLayout(page);
    layout->setSpacing(10);
    layout->addStretch(1);
    auto *icon = new QLabel;
    icon->setPixmap(WindowGlyphs::icon(QStringLiteral("edit-find"), page->palette().color(QPalette::PlaceholderText))
                        .pixmap(QSize(44, 44), page->devicePixelRatioF()));
    icon->setAlignment(Qt::AlignHCenter);
    layout->addWidget(icon);
    QLabel *heading = WindowText::label(title, WindowText::Style::title3);
    heading->setObjectName(QStringLiteral("placeholderTitle"));
    heading->setAlignment(Qt::AlignHCenter);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setWordWrap(true);
    layout->addWidget(heading);
    description->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    layout->addWidget(description);
    layout->addStretch(2);
    return page;
}

} // namespace

TavrelGlobalSearchView::TavrelGlobalSearchView(AssistantStore *store, std::function<void()> dismiss, QWidget *parent)
    : QWidget(parent), m_store(store), m_dismiss(std::move(dismiss)), m_search(&TavrelSearchIndex::find)
{
    setMinimumSize(600, 480);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    auto *bar = new QFrame;
    // Set before paintBar(), which styles the bar through this pointer.
    m_bar = bar;
    bar->setObjectName(QStringLiteral("searchBar"));
    paintBar();
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(14, 14, 14, 14);
    auto *glass = new QLabel;
    glass->setPixmap(WindowGlyphs::icon(QStringLiteral("edit-find"), palette().color(QPalette::PlaceholderText))
                         .pixmap(QSize(18, 18), devicePixelRatioF()));
    barLayout->addWidget(glass);
    m_field = new QLineEdit;
    m_field->setObjectName(QStringLiteral("searchField"));
    m_field->setFrame(false);
    m_field->setPlaceholderText(L("Conversations, projets, documents…"));
    m_field->setAccessibleName(L("Recherche globale"));
    m_field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    WindowText::apply(m_field, WindowText::Style::title3);
    // The page follows each keystroke at once, while the search itself waits for the timer.
    connect(m_field, &QLineEdit::textChanged, this, [this] {
        updateFace();
        restart();
    });
    barLayout->addWidget(m_field, 1);
    column->addWidget(bar);

    m_trash = new QCheckBox(L("Inclure la corbeille"));
    m_trash->setObjectName(QStringLiteral("includeTrash"));
    WindowText::apply(m_trash, WindowText::Style::caption);
    connect(m_trash, &QCheckBox::toggled, this, &TavrelGlobalSearchView::restart);
    column->addWidget(m_trash);

    // The pages must be added in the order of the Face values, because updateFace() casts a Face
    // straight to a page index.
    m_faces = new QStackedWidget;
    m_faces->setObjectName(QStringLiteral("results"));
    m_faces->addWidget(emptyFace(L("Recherche globale"),
                                   WindowText::note(L("Retrouvez vos messages, projets et le texte de vos documents, y "
                                                      "compris dans les archives."))));
    m_noResultsText = WindowText::note(QString());
    m_noResultsText->setObjectName(QStringLiteral("noResultsText"));
    m_faces->addWidget(emptyFace(L("Aucun résultat"), m_noResultsText));

    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No backdrop of its own: the window's surface shows through.
    scroll->viewport()->setAutoFillBackground(false);
    m_list = new QWidget;
    m_list->setObjectName(QStringLiteral("hitList"));
    m_list->setAutoFillBackground(false);
    m_rows = new QVBoxLayout(m_list);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(2);
    // This stretch keeps the rows at the top and must remain the last item: showHits() inserts
    // rows before it and clears everything but it.
    m_rows->addStretch(1);
    scroll->setWidget(m_list);
    m_faces->addWidget(scroll);
    m_faces->addWidget(emptyFace(L("Chargement de la bibliothèque…"),
                                   WindowText::note(L("Les résultats s’afficheront dès que toutes vos conversations "
                                                      "seront chargées."))));
    column->addWidget(m_faces, 1);
    // A part of the library is not searched: the search runs once it is in.
    if (m_store) {
        connect(m_store, &AssistantStore::loadingChanged, this, [this] {
            updateFace();
            if (m_shown && m_store && !m_store->loading()) {
                // Loading has just ended, so the search starts without the wait. The new
                // generation discards the hits of a run begun earlier on another state of the
                // library.
                ++m_generation;
                runSearch();
            }
        });
    }

    m_wait = new QTimer(this);
    // Starting a running timer begins its interval again, so a burst of changes leads to one
    // timeout.
    m_wait->setSingleShot(true);
    m_wait->setTimerType(Qt::PreciseTimer);
    m_wait->setInterval(defaultDebounce);
    connect(m_wait, &QTimer::timeout, this, &TavrelGlobalSearchView::runSearch);

    updateFace();
}

TavrelGlobalSearchView::~TavrelGlobalSearchView() = default;

void TavrelGlobalSearchView::open(AssistantStore *store)
{
    QPointer<AssistantStore> target(store);
    ZefraWindows::open(QString::fromLatin1(windowIdentifier), [] { return L("Recherche globale"); }, QSize(760, 650), {},
                       [target] { return new TavrelGlobalSearchView(target); });
}

void TavrelGlobalSearchView::setDebounce(std::chrono::milliseconds debounce)
{
    m_wait->setInterval(debounce);
}

std::chrono::milliseconds TavrelGlobalSearchView::debounce() const
{
    return m_wait->intervalAsDuration();
}

void TavrelGlobalSearchView::setSearch(Search search)
{
    // Takes effect from the next run, since a search under way holds its own copy. With an empty
    // function runSearch() does nothing.
    m_search = std::move(search);
}

QString TavrelGlobalSearchView::query() const
{
    return m_field->text();
}

bool TavrelGlobalSearchView::includeTrash() const
{
    return m_trash->isChecked();
}

// The order of the tests matters: a blank query shows the introduction even while the library
// loads or old hits remain, and loading takes precedence over the hits.
TavrelGlobalSearchView::Face TavrelGlobalSearchView::face() const
{
    if (TextUnits::trimmed(query()).isEmpty())
        return Face::introduction;
    if (m_store && m_store->loading())
        return Face::loading;
    return m_hits.isEmpty() ? Face::noResults : Face::results;
}

void TavrelGlobalSearchView::paintBar()
{
    // A faint veil of the text colour, so it suits light and dark alike.
    QColor wash = palette().color(QPalette::WindowText);
    // 18 of 255 is about 7 % opacity. HexArgb keeps that alpha in the style sheet: black becomes
    // #12000000.
    wash.setAlpha(18);
    m_bar->setStyleSheet(
        QStringLiteral("QFrame#searchBar { background: %1; border-radius: 12px; }").arg(wash.name(QColor::HexArgb)));
}

void TavrelGlobalSearchView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The colour is written into the style sheet as a fixed value, so a switch of theme needs it
    // computed again.
    if (event->type() == QEvent::PaletteChange && m_bar)
        paintBar();
}

void TavrelGlobalSearchView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only the first show sets the focus and starts a search; later ones leave the query and the
    // hits as they were.
    if (m_shown)
        return;
    m_shown = true;
    m_field->setFocus(Qt::OtherFocusReason);
    restart();
}

// Three letters typed within the wait raise the generation by three but start a single search, for
// the final text.
void TavrelGlobalSearchView::restart()
{
    // Every change supersedes the run before it, waiting or searching.
    ++m_generation;
    m_wait->start();
}

void TavrelGlobalSearchView::runSearch()
{
    // While the library loads, nothing is started here; the loadingChanged handler runs the search
    // when loading ends.
    if (!m_store || !m_search || m_store->loading())
        return;
    // Remembered for this run, to be compared with m_generation when the hits arrive.
    const quint64 generation = m_generation;
    const QString text = query();
    const bool trash = includeTrash();
    // Value copies: the search works on this snapshot of the library.
    const QList<Conversation> conversations = m_store->conversations();
    const QList<Project> projects = m_store->projects();
    const Search search = m_search;
    ++m_searchesStarted;
    Q_EMIT searchStarted(text, trash);

    // The task captures values and not the view, so the view may be destroyed while the search is
    // still running.
    QFuture<QList<TavrelSearchHit>> future =
        QtConcurrent::run(&BackgroundPool::shared(), [search, text, conversations, projects, trash] {
            return search(text, conversations, projects, trash);
        });
    // Passing this as context brings the continuation to the widget's thread, where rows may be
    // built, and keeps it from running once the view is destroyed.
    future.then(this, [this, generation](QList<TavrelSearchHit> hits) {
        // A run started at generation 4 is dropped here if a keystroke has since made it 5, so a
        // slow old search cannot replace newer hits.
        if (generation != m_generation)
            return;
        showHits(std::move(hits));
    });
}

void TavrelGlobalSearchView::showHits(QList<TavrelSearchHit> hits)
{
    m_hits = std::move(hits);
    // Stops at one item, the trailing stretch. takeAt() hands over the layout item but does not
    // delete its widget, so the two are released separately; deleteLater() allows for a row that
    // is still delivering its click.
    while (m_rows->count() > 1) {
        QLayoutItem *item = m_rows->takeAt(0);
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    for (qsizetype index = 0; index < m_hits.size(); ++index) {
        auto *row = new TavrelSearchHitRow(m_hits.at(index));
        row->setObjectName(QStringLiteral("hit-") + m_hits.at(index).id);
        // Each row's handler keeps its own hit, so it does not depend on m_hits, which the next
        // search replaces.
        const TavrelSearchHit hit = m_hits.at(index);
        connect(row, &QAbstractButton::clicked, this, [this, hit] { choose(hit); });
        // Indexes count up from 0, so rows keep the order of the hits and stay above the stretch.
        m_rows->insertWidget(int(index), row);
    }
    updateFace();
    Q_EMIT hitsChanged();
}

void TavrelGlobalSearchView::updateFace()
{
    const Face shown = face();
    // The message quotes the query, so it is written again at each update while this page shows.
    if (shown == Face::noResults)
        m_noResultsText->setText(L("Aucun résultat pour « %@ ».", query()));
    m_faces->setCurrentIndex(int(shown));
}

void TavrelGlobalSearchView::choose(const TavrelSearchHit &hit)
{
    // Copied: navigating may rebuild this view's rows.
    const TavrelSearchHit chosen = hit;
    // Navigating may also destroy this view; the guarded pointer then turns null and dismiss() is
    // not called on a deleted object.
    QPointer<TavrelGlobalSearchView> self(this);
    if (m_store)
        m_store->navigate(chosen);
    if (self)
        self->dismiss();
}

void TavrelGlobalSearchView::dismiss()
{
    // A callback given at construction replaces the default of closing the hosting window.
    if (m_dismiss)
        m_dismiss();
    else
        zefraDismiss(this);
}
