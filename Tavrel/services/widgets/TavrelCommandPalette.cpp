/*
 * Builds the quick-action list, draws its rows and runs the chosen command. A static builder turns
 * the store, the catalogues, the lock and the query into commands; refresh() passes them to the
 * model, and the delegate reads them back through item roles. The keyboard focus stays in the
 * query field, whose event filter moves a selection number held by the palette, not by the view.
 * Running a row builds the list once more, so the command reflects the state at that moment, and
 * the window is dismissed before the action starts.
 */
#include "Tavrel/services/widgets/TavrelCommandPalette.h"

#include "Tavrel/shell/widgets/MainIcons.h"
#include "Tavrel/codex/CodexModelOption.h"
#include "Tavrel/conversations/TavrelSearchIndex.h"
#include "Tavrel/conversations/widgets/ProjectSheet.h"
#include "Tavrel/conversations/widgets/TavrelGlobalSearchView.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"
#include "Tavrel/platform/TextUnits.h"
#include "Tavrel/routing/CodexModelCatalog.h"
#include "Tavrel/routing/ProviderModelCatalog.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/services/widgets/TavrelCommandModel.h"
#include "Tavrel/settings/SettingsSection.h"
#include "Tavrel/settings/widgets/ZefraSettingsView.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"

#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString windowIdentifier = QStringLiteral("commands");

// The icon of a design symbol: the pane's drawings, the shell's icons, the
// engines' badges.
QIcon symbolIcon(const QString &symbol)
{
    // The sources are tried in order and the first match wins, so a symbol known to the pane hides
    // a settings or engine icon of the same name.
    if (PaneSymbols::has(symbol))
        return PaneSymbols::icon(symbol);
    for (SettingsSection section : SettingsSections::allCases()) {
        if (SettingsSections::symbol(section) == symbol)
            return TavrelIcons::icon(SettingsSections::iconName(section));
    }
    for (const AIEngine &engine : AIEngine::allCases()) {
        if (engine.symbol() == symbol)
            return MainIcons::engine(engine.rawValue());
    }
    static const QHash<QString, QString> shell{
        {QStringLiteral("plus.bubble"), QStringLiteral("document-new")},
        {QStringLiteral("folder.badge.plus"), QStringLiteral("list-add")},
        {QStringLiteral("magnifyingglass"), QStringLiteral("edit-find")},
        {QStringLiteral("stop.circle"), QStringLiteral("media-playback-stop")},
        {QStringLiteral("lock"), QStringLiteral("tavrel-lock")},
        {QStringLiteral("bubble.left"), QStringLiteral("text-x-generic")},
    };
    // A symbol absent from the table is used as the icon name itself: "lock" becomes
    // "tavrel-lock", while "folder" is asked for as "folder".
    return TavrelIcons::icon(shell.value(symbol, symbol));
}

class CommandDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        // One fixed height for every row, which is what lets the list be set to uniform item
        // sizes.
        return {option.rect.width(), 48};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // Paired with restore() at the end: the opacity, pen and font set here would otherwise
        // carry over to the next row drawn with the same painter.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Two pixels go at the top and at the bottom, so a 48 pixel row has a 44 pixel highlight
        // and neighbouring highlights do not touch.
        const QRect row = option.rect.adjusted(0, 2, 0, -2);
        // The selection comes from the model's role, not from option.state, because the view
        // itself runs with NoSelection.
        const bool selected = index.data(TavrelCommandModel::SelectedRole).toBool();
        const bool enabled = index.flags() & Qt::ItemIsEnabled;
        if (selected) {
            QColor accent(0x4F, 0x46, 0xE5);
            accent.setAlphaF(0.12);
            QPainterPath shape;
            shape.addRoundedRect(row, 10, 10);
            painter->fillPath(shape, accent);
        }
        // Set after the highlight is filled, so a dimmed row that is selected keeps its full
        // highlight while its icon and text fade.
        if (!enabled)
            painter->setOpacity(0.45);
        const QRect content = row.adjusted(12, 0, -12, 0);
        // Half of the 16 pixel icon goes above the centre line, which centres it in the row.
        const QRect iconRect(content.left(), content.center().y() - 8, 16, 16);
        symbolIcon(index.data(TavrelCommandModel::SymbolRole).toString())
            .paint(painter, iconRect, Qt::AlignCenter, enabled ? QIcon::Normal : QIcon::Disabled);
        // The text starts 36 pixels in: 16 for the icon and 20 of gap. A selected row also gives
        // up 28 pixels on the right, enough for the 20 pixel return sign and 8 of space, so a long
        // title is elided before it reaches the sign.
        QRect text = content.adjusted(24 + 12, 0, selected ? -28 : 0, 0);
        const QString title = index.data(Qt::DisplayRole).toString();
        const QString detail = index.data(TavrelCommandModel::DetailRole).toString();
        QFont titleFont = option.font;
        QFont captionFont = option.font;
        captionFont.setPointSizeF(captionFont.pointSizeF() * 0.85);
        const QFontMetrics titleMetrics(titleFont);
        const QFontMetrics captionMetrics(captionFont);
        const QPalette &palette = option.palette;
        if (detail.isEmpty()) {
            painter->setFont(titleFont);
            painter->setPen(palette.color(QPalette::Text));
            painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                              titleMetrics.elidedText(title, Qt::ElideRight, text.width()));
        } else {
            // Title, gap and detail are centred as one block. With heights of 17 and 14 the total
            // is 17 + 3 + 14 = 34, so the title starts 17 pixels above the centre.
            const int total = titleMetrics.height() + 3 + captionMetrics.height();
            QRect titleRect(text.left(), text.center().y() - total / 2, text.width(), titleMetrics.height());
            QRect detailRect(text.left(), titleRect.bottom() + 3, text.width(), captionMetrics.height());
            painter->setFont(titleFont);
            painter->setPen(palette.color(QPalette::Text));
            painter->drawText(titleRect, Qt::AlignLeft | Qt::TextSingleLine,
                              titleMetrics.elidedText(title, Qt::ElideRight, text.width()));
            painter->setFont(captionFont);
            painter->setPen(palette.color(QPalette::PlaceholderText));
            painter->drawText(detailRect, Qt::AlignLeft | Qt::TextSingleLine,
                              captionMetrics.elidedText(detail, Qt::ElideRight, text.width()));
        }
        if (selected) {
            painter->setFont(titleFont);
            painter->setPen(palette.color(QPalette::PlaceholderText));
            painter->drawText(QRect(content.right() - 20, row.top(), 20, row.height()), Qt::AlignCenter,
                              QStringLiteral("↵"));
        }
        painter->restore();
    }
};

// Expects a query that has already been folded by the caller, since only the command's text is
// folded here. Title and detail are joined by a space, so a query can match either one or run from
// the end of the title into the detail.
bool matches(const TavrelCommand &command, const QString &foldedQuery)
{
    const QString haystack = TextUnits::fold(command.title + QLatin1Char(' ') + command.detail);
    return haystack.contains(foldedQuery);
}

} // namespace

// Appends the fixed actions, then settings, engines and models, puts the stop command in front,
// and filters last. The order of the appends is the order on screen, and a position in the result
// is what execute() takes.
QList<TavrelCommand> TavrelCommandPalette::build(AssistantStore &store, const QString &query)
{
    // The actions are stored and may run after the store has gone; the weak pointer then reads as
    // null and they do nothing.
    QPointer<AssistantStore> weak(&store);
    const bool busy = store.busy();
    QList<TavrelCommand> list;
    list.append(TavrelCommand{
        QStringLiteral("new"), L("Nouvelle conversation"), QStringLiteral("plus.bubble"), {}, true, [weak] {
            if (weak)
                weak->newConversation();
        }});
    list.append(TavrelCommand{
        QStringLiteral("project"), L("Nouveau projet"), QStringLiteral("folder.badge.plus"), {}, true, [weak] {
            if (weak)
                ProjectSheet::open(weak);
        }});
    list.append(TavrelCommand{
        QStringLiteral("search"), L("Recherche globale"), QStringLiteral("magnifyingglass"), {}, true, [weak] {
            if (weak)
                TavrelGlobalSearchView::open(weak);
        }});
    // Choosing an engine or a model is dimmed while the store is busy. The row stays in the list,
    // and execute() refuses it because enabled is false.
    list.append(TavrelCommand{QStringLiteral("auto"), L("Mode Auto"), QStringLiteral("sparkles"), {}, !busy, [weak] {
                                  if (weak)
                                      weak->chooseAutomaticEngine();
                              }});
    for (SettingsSection section : SettingsSections::allCases()) {
        list.append(TavrelCommand{QStringLiteral("settings-") + SettingsSections::rawValue(section),
                                  SettingsSections::title(section), SettingsSections::symbol(section), L("Paramètres"),
                                  true, [weak, section] { ZefraWindows::settings(weak, section); }});
    }
    const QList<AIEngine> engines = store.availableEngines();
    for (const AIEngine &engine : engines) {
        // The identifier is copied into the action, which therefore does not depend on the engine
        // object of this loop.
        const QString engineID = engine.rawValue();
        list.append(TavrelCommand{QStringLiteral("engine-") + engineID, engine.name(), engine.symbol(),
                                  L("Choisir le moteur"), !busy, [weak, engineID] {
                                      if (weak)
                                          weak->chooseEngine(engineID);
                                  }});
        // Codex takes its models from its own catalogue, "apple" gets no model rows, and the other
        // engines look theirs up by identifier in the provider catalogue.
        if (engineID == QLatin1String("codex")) {
            const QList<CodexModelOption> options = CodexModelCatalog::shared().models();
            for (const CodexModelOption &option : options) {
                list.append(TavrelCommand{QStringLiteral("model-") + option.id, option.name(), QStringLiteral("brain"),
                                          QStringLiteral("Codex"), !busy, [weak, option] {
                                              if (!weak)
                                                  return;
                                              // The engine is chosen before the model, so that the
                                              // model is set with its own engine already in place.
                                              weak->chooseEngine(QStringLiteral("codex"));
                                              weak->chooseCodexModel(option);
                                          }});
            }
        } else if (engineID != QLatin1String("apple")) {
            // An engine the catalogue does not know yields an empty list, hence no model rows.
            const QStringList models = ProviderModelCatalog::shared().models().value(engineID);
            // Caps the rows of one engine: of 20 models the first 15 are listed, and a list of 4
            // is taken whole.
            for (const QString &model : models.mid(0, hostedModelLimit)) {
                // The identifier includes the engine, so the same model offered by two engines
                // gives two distinct commands.
                list.append(TavrelCommand{QStringLiteral("model-") + engineID + model, AIEngine::modelName(model),
                                          QStringLiteral("brain"), engine.name(), !busy, [weak, engineID, model] {
                                              if (!weak)
                                                  return;
                                              weak->chooseEngine(engineID);
                                              weak->chooseConversationModel(model);
                                          }});
            }
        }
    }
    if (busy && store.selectedID()) {
        // The conversation is fixed when the list is built, so the action stops this one even if
        // the selection has moved on by the time it runs.
        const QUuid running = *store.selectedID();
        // Placed in front, so with an empty query and the selection at 0 the return key stops the
        // answer.
        list.prepend(TavrelCommand{
            QStringLiteral("stop"), L("Arrêter la réponse"), QStringLiteral("stop.circle"), {}, true, [weak, running] {
                if (weak)
                    weak->stopConversation(running);
            }});
    }
    // The lock command appears only when the protection is switched on. Its action captures
    // nothing, as it goes through the shared lock object.
    if (TavrelPrivacy::shared().enabled()) {
        list.append(
            TavrelCommand{QStringLiteral("lock"), L("Verrouiller Tavrel"), QStringLiteral("lock"), {}, true, [] {
                              TavrelPrivacy::shared().lock();
                          }});
    }

    // A query of spaces alone counts as empty: the full list is returned and the conversations are
    // not searched.
    if (query.trimmed().isEmpty())
        return list;
    const QString folded = TextUnits::fold(query);
    QList<TavrelCommand> filtered;
    for (const TavrelCommand &command : std::as_const(list)) {
        if (matches(command, folded))
            filtered.append(command);
    }
    // The hits come after the matching commands and do not pass through matches(), since the
    // search index has already chosen them. It receives the query as typed, not the folded one.
    const QList<TavrelSearchHit> hits =
        TavrelSearchIndex::findFirst(hitLimit, query, store.conversations(), store.projects());
    for (const TavrelSearchHit &hit : hits) {
        filtered.append(TavrelCommand{QStringLiteral("hit-") + hit.id, hit.title,
                                      hit.conversationID ? QStringLiteral("bubble.left") : QStringLiteral("folder"),
                                      hit.excerpt, true, [weak, hit] {
                                          if (weak)
                                              weak->navigate(hit);
                                      }});
    }
    return filtered;
}

TavrelCommandPalette::TavrelCommandPalette(AssistantStore *store, QWidget *parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("TavrelCommandPalette"));
    setMinimumSize(580, 430);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    m_query = new QLineEdit;
    m_query->setObjectName(QStringLiteral("paletteQuery"));
    m_query->setPlaceholderText(L("Une action, un modèle, une conversation…"));
    m_query->setClearButtonEnabled(true);
    QFont large = m_query->font();
    large.setPointSizeF(large.pointSizeF() * 1.25);
    m_query->setFont(large);
    m_query->setMinimumHeight(44);
    m_query->setStyleSheet(QStringLiteral("QLineEdit { border-radius: 14px; padding: 6px 12px; "
                                          "background: rgba(127, 127, 127, 30); border: none; }"));
    // The field keeps the focus while the user moves through the list, so the arrow and escape
    // keys have to be caught here before the line edit handles them.
    m_query->installEventFilter(this);
    layout->addWidget(m_query);

    m_body = new QStackedWidget;
    m_model = new TavrelCommandModel(this);
    m_list = new QListView;
    m_list->setObjectName(QStringLiteral("paletteList"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new CommandDelegate(m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    // The view neither selects nor takes the focus: the highlighted row is m_selection, passed on
    // by select(). A click still arrives through the clicked signal.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setUniformItemSizes(true);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    m_empty = new QLabel;
    m_empty->setObjectName(QStringLiteral("paletteEmpty"));
    // This label repeats the query, so plain text keeps typed markup from being rendered.
    m_empty->setTextFormat(Qt::PlainText);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setWordWrap(true);
    m_empty->setForegroundRole(QPalette::PlaceholderText);
    m_body->addWidget(m_list);
    m_body->addWidget(m_empty);
    layout->addWidget(m_body, 1);

    connect(m_query, &QLineEdit::textChanged, this, [this] {
        // Reset before refresh(), which ends by selecting m_selection again: a new query starts
        // from its first row, whereas a refresh with another cause keeps the position.
        m_selection = 0;
        refresh();
    });
    connect(m_query, &QLineEdit::returnPressed, this, [this] { execute(m_selection); });
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex &index) { execute(index.row()); });

    // The list follows everything it is built from while the window is open.
    if (m_store) {
        // The braced list needs a single element type, so signals added to it must share the same
        // signature.
        for (auto signal :
             {&AssistantStore::runningChanged, &AssistantStore::selectionChanged, &AssistantStore::connectionsChanged,
              &AssistantStore::projectsChanged, &AssistantStore::availabilityChanged, &AssistantStore::resettingChanged,
              &AssistantStore::settingsChanged, &AssistantStore::loadingChanged})
            connect(m_store, signal, this, &TavrelCommandPalette::refresh);
        // Kept out of the loop above because these changes go through the delay timer instead of
        // refreshing at once.
        connect(m_store, &AssistantStore::conversationsChanged, this, &TavrelCommandPalette::conversationsChanged);
    }
    m_hits = new QTimer(this);
    m_hits->setSingleShot(true);
    m_hits->setInterval(hitsInterval);
    connect(m_hits, &QTimer::timeout, this, &TavrelCommandPalette::refresh);
    connect(&CodexModelCatalog::shared(), &CodexModelCatalog::changed, this, &TavrelCommandPalette::refresh);
    connect(&ProviderModelCatalog::shared(), &ProviderModelCatalog::changed, this, &TavrelCommandPalette::refresh);
    connect(&TavrelPrivacy::shared(), &TavrelPrivacy::stateChanged, this, &TavrelCommandPalette::refresh);
    connect(&TavrelPrivacy::shared(), &TavrelPrivacy::lockedChanged, this, &TavrelCommandPalette::refresh);
    // Comes last because refresh() uses the timer, the model, the list and the empty label, which
    // must all exist by then.
    refresh();
}

QString TavrelCommandPalette::query() const
{
    return m_query->text();
}

QList<TavrelCommand> TavrelCommandPalette::commands() const
{
    // Once the store has gone the list is empty, and the next refresh shows the empty label.
    return m_store ? build(*m_store, m_query->text()) : QList<TavrelCommand>();
}

bool TavrelCommandPalette::refreshPending() const
{
    return m_hits->isActive();
}

void TavrelCommandPalette::conversationsChanged()
{
    // Without a query nothing shown comes from the conversations. With one,
    // a streamed answer must not search the whole library at every piece:
    // the pieces of a quarter of a second make one refresh.
    if (m_query->text().trimmed().isEmpty() || m_hits->isActive())
        return;
    // A running timer is not restarted, otherwise a steady stream would keep pushing the refresh
    // back. Changes at 0, 100 and 200 ms give one refresh at about 250 ms.
    m_hits->start();
}

void TavrelCommandPalette::refresh()
{
    // A refresh for another reason already shows the waiting conversation changes, so the pending
    // one is dropped.
    m_hits->stop();
    m_model->setCommands(commands());
    const int count = m_model->rowCount();
    if (count == 0) {
        // The hits come from a part of the library until it is in.
        if (m_store && m_store->loading())
            m_empty->setText(L("Chargement de la bibliothèque…") + QLatin1Char('\n') +
                             L("Les résultats s’afficheront dès que toutes vos conversations seront chargées."));
        else
            m_empty->setText(L("Aucun résultat pour « %@ »", m_query->text()));
        m_body->setCurrentWidget(m_empty);
    } else {
        m_body->setCurrentWidget(m_list);
    }
    // Applies the selection to the new rows and scrolls to it again, as the list may have changed
    // length.
    select(m_selection);
}

// Raises a negative position to 0 but sets no upper limit. After the list shrinks, the position
// may lie past its end: no scrolling takes place then, and execute() ignores it.
void TavrelCommandPalette::select(int position)
{
    m_selection = std::max(0, position);
    m_model->setSelection(m_selection);
    if (m_selection < m_model->rowCount())
        m_list->scrollTo(m_model->index(m_selection), QAbstractItemView::PositionAtCenter);
}

void TavrelCommandPalette::execute(int index)
{
    if (!m_store)
        return;
    // Built again instead of read from the model, so the enabled flag and the row count are those
    // of this moment.
    const QList<TavrelCommand> list = commands();
    if (index < 0 || index >= list.size())
        return;
    // Copied now: closing the window deletes this palette.
    const TavrelCommand command = list.at(index);
    if (!command.enabled || TavrelPrivacy::shared().locked() || m_store->resetting())
        return;
    // From here on the code uses the local copy alone and no member. Dismissing first also means
    // that a window opened by the action comes after this one closes.
    zefraDismiss(this);
    if (command.action)
        command.action();
}

bool TavrelCommandPalette::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_query && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        switch (key->key()) {
        case Qt::Key_Down:
            // Stops at the last row without wrapping: with 3 rows, position 2 gives min(3, 2) = 2.
            // An empty list gives 0, and a position left past the end returns to the last row.
            select(std::min(m_selection + 1, std::max(0, m_model->rowCount() - 1)));
            // Returning true consumes the key, so the line edit does not act on it as well. Keys
            // not listed here, return included, go on to the field, which emits returnPressed.
            return true;
        case Qt::Key_Up:
            select(std::max(0, m_selection - 1));
            return true;
        case Qt::Key_Escape:
            zefraDismiss(this);
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TavrelCommandPalette::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Done at each show so that typing goes straight into the query.
    m_query->setFocus();
}

namespace TavrelCommandCenter {

void show(AssistantStore *store)
{
    // Repeats the conditions execute() checks, so the palette does not open in a state where no
    // command would run.
    if (!store || TavrelPrivacy::shared().locked() || store->resetting())
        return;
    ZefraWindows::open(windowIdentifier, [] { return L("Actions rapides"); }, QSize(720, 590), {},
                       [store]() -> QWidget * { return new TavrelCommandPalette(store); });
}

} // namespace TavrelCommandCenter
