/*
 * Shows the action journal with a text search and a status filter. A change of either control, of
 * the records or of the journal's error leads to refresh(), which filters the journal afresh,
 * hands the result to the model and picks the list or the placeholder. The model and the delegate
 * then serve the list from that copy, so the journal itself is not touched by filtering. Copying a
 * target starts from the list's current row, whether it comes from the keyboard or the context
 * menu.
 */
#include "Tavrel/computer/widgets/TavrelActionHistoryView.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/computer/TavrelActionHistory.h"
#include "Tavrel/computer/widgets/TavrelActionHistoryDelegate.h"
#include "Tavrel/computer/widgets/TavrelActionHistoryModel.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <iterator>

namespace {

// The title is source text that goes through L() when the box is filled; the value is the
// untranslated status that the filter compares.
struct StatusOption {
    const char *title;
    const char *value;
};

const StatusOption statusOptions[] = {
    {"Tous", "all"},
    {"Effectuées", "success"},
    {"Refusées ou annulées", "cancelled"},
    {"Échecs", "failure"},
};

// Also stands in when the journal has entries but the filters let none through.
QWidget *emptyPlaceholder(QWidget *parent)
{
    auto *emptyState = new QWidget(parent);
    emptyState->setObjectName(QStringLiteral("historyPlaceholder"));
    auto *layout = new QVBoxLayout(emptyState);
    layout->addStretch(1);
    auto *icon = new QLabel(emptyState);
    icon->setPixmap(TavrelIcons::secondaryIcon(QStringLiteral("view-refresh")).pixmap(QSize(36, 36)));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    QLabel *title = WindowText::label(L("Aucune action à afficher"), WindowText::Style::title3, emptyState);
    title->setObjectName(QStringLiteral("historyPlaceholderTitle"));
    title->setAlignment(Qt::AlignCenter);
    WindowText::secondary(title);
    layout->addWidget(title);
    layout->addStretch(1);
    return emptyState;
}

} // namespace

// The widgets come first, the connections next and refresh() last, because refresh() reads the
// search field, the status box, the list, the stack and the error label. Filling the status box
// already changes its current index; connected earlier, that would call refresh() before the list
// exists.
TavrelActionHistoryView::TavrelActionHistoryView(TavrelActionHistory *history, QWidget *parent)
    : QWidget(parent), m_history(history ? history : &TavrelActionHistory::shared())
{
    setObjectName(QStringLiteral("actionHistory"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(16);

    QLabel *title = WindowText::label(L("Historique des actions"), WindowText::Style::title2, this);
    QFont large = title->font();
    large.setPointSizeF(large.pointSizeF() * 1.35);
    large.setBold(true);
    title->setFont(large);
    layout->addWidget(title);

    layout->addWidget(WindowText::note(L("Sur cet ordinateur uniquement · 1 000 dernières actions. Aucun "
                                         "contenu de fichier, "
                                         "commande ou texte saisi n’est conservé dans ce journal."),
                                       this));

    auto *filters = new QHBoxLayout;
    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("historySearch"));
    m_search->setPlaceholderText(L("Rechercher"));
    m_search->setClearButtonEnabled(true);
    filters->addWidget(m_search, 1);
    auto *statusLabel = new QLabel(L("Résultat"), this);
    filters->addWidget(statusLabel);
    m_status = new QComboBox(this);
    m_status->setObjectName(QStringLiteral("historyStatus"));
    m_status->setMaximumWidth(250);
    // The value travels as item data, so status() does not depend on the interface language.
    for (const StatusOption &option : statusOptions)
        m_status->addItem(L(option.title), QString::fromLatin1(option.value));
    statusLabel->setBuddy(m_status);
    filters->addWidget(m_status);
    layout->addLayout(filters);

    m_body = new QStackedWidget(this);
    m_model = new TavrelActionHistoryModel(this);
    m_list = new QListView(m_body);
    m_list->setObjectName(QStringLiteral("historyList"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new TavrelActionHistoryDelegate(m_model, m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    // A row with a target is one line taller than a row without, so the list must ask for the size
    // of each row.
    m_list->setUniformItemSizes(false);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    // The target can be copied: the list draws it, so copying goes through
    // the row (Ctrl+C or the context menu).
    auto *copy = new QAction(L("Copier la cible"), m_list);
    copy->setShortcut(QKeySequence::Copy);
    // Limits the shortcut to the list when it has the focus; in the search field, Ctrl+C still
    // copies the selected text.
    copy->setShortcutContext(Qt::WidgetShortcut);
    connect(copy, &QAction::triggered, this, &TavrelActionHistoryView::copyTarget);
    m_list->addAction(copy);
    connect(m_list, &QListView::customContextMenuRequested, this, [this, copy](const QPoint &point) {
        const QModelIndex index = m_list->indexAt(point);
        const TavrelActionRecord *entry = m_model->record(index);
        if (!entry || entry->target.isEmpty())
            return;
        // copyTarget() reads the current index, so the row under the pointer has to become current
        // before the menu opens.
        m_list->setCurrentIndex(index);
        QMenu menu(m_list);
        menu.addAction(copy);
        // exec() runs its own event loop, in which a refresh may replace the records; `entry` must
        // not be read after it.
        menu.exec(m_list->viewport()->mapToGlobal(point));
    });
    // The order of the two pages matters: refresh() selects them by number, 0 for the list and 1
    // for the placeholder.
    m_body->addWidget(m_list);
    m_body->addWidget(emptyPlaceholder(m_body));
    layout->addWidget(m_body, 1);

    m_error = WindowText::note(QString(), this);
    m_error->setObjectName(QStringLiteral("historyError"));
    layout->addWidget(m_error);

    connect(m_search, &QLineEdit::textChanged, this, &TavrelActionHistoryView::refresh);
    connect(m_status, &QComboBox::currentIndexChanged, this, &TavrelActionHistoryView::refresh);
    connect(m_history, &TavrelActionHistory::recordsChanged, this, &TavrelActionHistoryView::refresh);
    connect(m_history, &TavrelActionHistory::errorChanged, this, &TavrelActionHistoryView::refresh);
    refresh();
}

TavrelActionHistoryView::~TavrelActionHistoryView() = default;

// The view is created without a journal argument and so shows the shared one.
void TavrelActionHistoryView::open()
{
    ZefraWindows::open(identity(), [] { return L("Historique des actions"); }, ZefraWindows::defaultSize, {},
                       [] { return new TavrelActionHistoryView; });
}

// Walks the records from the last to the first, so the latest added come out on top. With A
// (success), B (failure) and C (success) stored in that order, the status "success" and an empty
// search give C, then A. An entry has to pass both the status and the search.
QList<TavrelActionRecord> TavrelActionHistoryView::filtered(const QList<TavrelActionRecord> &records,
                                                            const QString &search, const QString &status)
{
    const QLocale locale = AppLanguage::locale();
    const bool anyStatus = status == QLatin1String("all");
    // Needle and haystack are lowered by the same locale, so that case does not matter and the
    // rules of the interface language apply to both.
    const QString needle = locale.toLower(search);
    QList<TavrelActionRecord> kept;
    for (auto entry = records.crbegin(); entry != records.crend(); ++entry) {
        if (!anyStatus && entry->status != status)
            continue;
        if (!search.isEmpty()) {
            // The fields are joined by spaces and searched as one text, so a search may run from
            // the end of the title into the provider. The status is not part of it; that is left
            // to the box.
            const QString haystack =
                entry->title() + QLatin1Char(' ') + entry->provider + QLatin1Char(' ') + entry->target;
            if (!locale.toLower(haystack).contains(needle))
                continue;
        }
        kept.append(*entry);
    }
    return kept;
}

QList<TavrelActionRecord> TavrelActionHistoryView::filtered() const
{
    return filtered(m_history->records(), search(), status());
}

// Records carry the engine's display name, while the badge is drawn from its raw value. The
// comparison is exact, and a provider that matches no engine is passed on unchanged.
QString TavrelActionHistoryView::badgeEngine(const QString &provider)
{
    for (const AIEngine engine : AIEngine::allCases()) {
        if (engine.name() == provider)
            return engine.rawValue();
    }
    return provider;
}

QString TavrelActionHistoryView::startedText(double started)
{
    const QLocale locale = AppLanguage::locale();
    // Converted before it is split, so that date and time belong to the same local moment: 23:30
    // UTC reads as 00:30 on the next day in a zone one hour ahead.
    const QDateTime moment = RecordDate::toDateTime(started).toLocalTime();
    return locale.toString(moment.date(), QStringLiteral("d MMM yyyy")) + QLatin1Char(' ') +
           locale.toString(moment.time(), QLocale::ShortFormat);
}

QString TavrelActionHistoryView::search() const
{
    return m_search->text();
}

QString TavrelActionHistoryView::status() const
{
    return m_status->currentData().toString();
}

// Serves all four signals and the first fill, and starts from the journal each time, so it does
// not matter which of them called it or how often. The scroll position has to be read before
// setRecords(), which resets the list.
void TavrelActionHistoryView::refresh()
{
    // An action that starts or ends while the page is read keeps the reader's
    // place.
    const int position = m_list->verticalScrollBar()->value();
    m_model->setRecords(filtered());
    m_list->verticalScrollBar()->setValue(position);
    m_body->setCurrentIndex(m_model->rowCount() == 0 ? 1 : 0);
    const std::optional<QString> &error = m_history->error();
    // Without an error the label is emptied and hidden, so an old message disappears once the
    // journal reports none.
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
}

// Without a current row the index is invalid and record() gives nothing; then, as with an empty
// target, the clipboard keeps its content.
void TavrelActionHistoryView::copyTarget()
{
    const TavrelActionRecord *entry = m_model->record(m_list->currentIndex());
    if (entry && !entry->target.isEmpty())
        QApplication::clipboard()->setText(entry->target);
}
