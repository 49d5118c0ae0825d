/*
 * Builds the conversation column as a vertical stack of containers, one per slot, and shows or
 * hides them as the store changes. The constructor places the pieces, connects the store's signals
 * and ends with refresh(), which works out the visibility afresh from the store's current state.
 * Two hashes keep a slot's container and its piece; the trashed notice and the approval banner
 * start as empty containers, filled when refresh() first shows them. While an import runs, the
 * message canvas is also drawn ahead at the size the information banner will leave it.
 */
#include "Tavrel/app/widgets/DetailPane.h"

#include "Tavrel/store/StoreCommands.h"
#include "Tavrel/shell/widgets/MainIcons.h"
#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/host/widgets/MainViewParts.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/pane/widgets/PaneCanvas.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelPalette.h"
#include "Tavrel/shell/widgets/TavrelAttachmentStrip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The row has no parent yet: its layout adopts the icon, the label and the button, and the caller
// must place the row, which then owns all three.
QWidget *labelledRow(const QString &symbol, const QString &text, QPushButton *button)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *icon = new QLabel;
    icon->setPixmap(MainIcons::icon(symbol).pixmap(14, 14));
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(icon);
    layout->addWidget(label);
    layout->addStretch(1);
    layout->addWidget(button);
    return row;
}

// The composer's frame, its horizontal padding included.
constexpr int composerWidth = 850;

} // namespace

DetailPane::DetailPane(MainView &view) : m_view(view), m_scheme(TavrelAppearance::shared().scheme())
{
    setObjectName(QStringLiteral("detailPane"));
    // It fills itself with an opaque colour: what is painted in it (a
    // streamed answer's frame, the turning indicator) starts here, not at
    // the window.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Its 560 in height the window keeps as its own minimum, which a short
    // screen lowers: the messages then give way, never the composer.
    setMinimumWidth(590);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    MainViewParts &parts = MainViewParts::shared();
    place(Slot::projectBar, parts.projectBar(view));
    place(Slot::historyHeader, parts.historyHeader(view));
    // Kept in a member, unlike the pieces from MainViewParts, because refresh() hands it the
    // selected conversation's documents each time.
    m_attachments = new TavrelAttachmentStrip;
    place(Slot::attachments, m_attachments, QMargins(28, 0, 28, 0));
    place(Slot::messages, parts.messageList(view));
    place(Slot::errorBanner, parts.errorBanner(view));
    place(Slot::infoBanner, parts.infoBanner(view));
    place(Slot::availabilityNotice, parts.availabilityNotice(view));
    // Seldom shown: their pieces are made the first time they show.
    place(Slot::trashedNotice, nullptr, QMargins(30, 8, 30, 8));
    place(Slot::approvalBanner, nullptr, QMargins(30, 8, 30, 8));
    place(Slot::composer, parts.composer(view), QMargins(28, 8, 28, 16));
    // The hash keeps no order, so this list sets the order from top to bottom. Only the messages
    // stretch: they take the height the other slots leave, and give it back when a banner shows.
    for (Slot slot :
         {Slot::projectBar, Slot::historyHeader, Slot::attachments, Slot::messages, Slot::errorBanner, Slot::infoBanner,
          Slot::availabilityNotice, Slot::trashedNotice, Slot::approvalBanner, Slot::composer})
        layout->addWidget(m_slots.value(slot), slot == Slot::messages ? 1 : 0);

    AssistantStore &store = view.store();
    for (auto signal :
         {&AssistantStore::listViewChanged, &AssistantStore::selectionChanged, &AssistantStore::errorMessageChanged,
          &AssistantStore::infoMessageChanged, &AssistantStore::availabilityChanged, &AssistantStore::connectionsChanged,
          &AssistantStore::composerChanged, &AssistantStore::runningChanged, &AssistantStore::resettingChanged})
        connect(&store, signal, this, &DetailPane::refresh);
    // An answer's streamed text changes nothing shown here.
    connect(&store, &AssistantStore::conversationsChanged, this, [this, &store] {
        // A streamed answer signals conversationsChanged again and again; without this test each
        // piece of text would run the whole refresh().
        if (!store.answerTextChange())
            refresh();
    });
    connect(&store, &AssistantStore::importingChanged, this, &DetailPane::drawCanvasForTheMessage);
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, this, [this] {
        m_scheme = TavrelAppearance::shared().scheme();
        update();
    });
    // Must come after every place() and after the strip is made, since refresh() uses
    // m_attachments without a null check.
    refresh();
}

// Wraps the piece in a container that carries the padding, so hiding the container removes the
// padding along with the piece. A null piece leaves the container empty until fill().
void DetailPane::place(Slot slot, QWidget *piece, QMargins padding)
{
    auto *container = new QWidget;
    auto *layout = new QVBoxLayout(container);
    layout->setContentsMargins(padding);
    layout->setSpacing(0);
    if (piece && slot == Slot::composer) {
        // The composer is at most 850 wide, padding included, and centred
        // however wide the pane grows: the expanding piece takes the width
        // up to its maximum, the two sides share what is left.
        piece->setMaximumWidth(composerWidth - padding.left() - padding.right());
        // With side paddings of 28 the maximum is 850 - 28 - 28 = 794. In a pane 1000 wide the row
        // gets 944, and the 150 left over splits into 75 on each side.
        piece->setSizePolicy(QSizePolicy::Expanding, piece->sizePolicy().verticalPolicy());
        auto *row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        row->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Preferred, QSizePolicy::Minimum));
        row->addWidget(piece);
        row->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Preferred, QSizePolicy::Minimum));
        layout->addLayout(row);
        container->setFocusProxy(piece);
    } else if (piece) {
        layout->addWidget(piece);
        container->setFocusProxy(piece);
    }
    m_slots.insert(slot, container);
    m_pieces.insert(slot, piece);
}

// The slot must already have been placed, as its container and layout are used unchecked. The
// piece goes inside the padding place() set; a second call for the same slot would add a piece
// beside the first.
void DetailPane::fill(Slot slot, QWidget *piece)
{
    QWidget *container = m_slots.value(slot);
    container->layout()->addWidget(piece);
    container->setFocusProxy(piece);
    m_pieces.insert(slot, piece);
}

// An import ends with its message, whose banner takes its line from the
// conversation area: the canvas of the area's size then is drawn while the
// import runs, so that the banner's turn paints the rows once, with it,
// rather than over a stand-in and again when the drawing comes.
void DetailPane::drawCanvasForTheMessage()
{
    const auto *canvas = qobject_cast<const PaneCanvasWidget *>(m_pieces.value(Slot::messages));
    QWidget *banner = m_slots.value(Slot::infoBanner);
    // The signal also comes when an import ends, so importing() is asked again here. With the
    // information banner already showing, the canvas already has its reduced size and there is
    // nothing to prepare.
    if (!canvas || !canvas->isVisible() || !m_view.store().importing() || !banner->isHidden() ||
        isShown(Slot::errorBanner))
        return;
    // A banner whose text wraps has a height that depends on the pane's width. For a canvas 700
    // high and a banner of 40, the drawing is made 660 high.
    const int line = banner->hasHeightForWidth() ? banner->heightForWidth(width()) : banner->sizeHint().height();
    PaneCanvas::drawAhead(canvas->size() - QSize(0, line), canvas->devicePixelRatioF(), m_scheme);
}

QWidget *DetailPane::trashedNotice()
{
    m_restore = new QPushButton(L("Restaurer"));
    connect(m_restore, &QPushButton::clicked, this, [this] {
        // The selection is read at the click, not when the notice is built: the same button serves
        // whichever conversation is selected by then, and does nothing when there is none.
        if (const Conversation *selected = m_view.store().selected())
            StoreCommands::restoreConversation(m_view.store(), selected->id);
    });
    QWidget *row = labelledRow(QStringLiteral("user-trash"), L("Cette conversation est dans la corbeille."), m_restore);
    // Starting from the row's own font changes only the size; set on the row, it reaches the label
    // and the button as well.
    QFont caption = row->font();
    caption.setPixelSize(12);
    row->setFont(caption);
    return row;
}

QWidget *DetailPane::approvalBanner()
{
    m_runNow = new QPushButton(L("Exécuter maintenant"));
    connect(m_runNow, &QPushButton::clicked, this, [this] { StoreCommands::resumeScheduledActions(m_view.store()); });
    return labelledRow(QStringLiteral("emblem-important"), L("Validation nécessaire"), m_runNow);
}

// Asks isHidden() rather than isVisible(): the answer then follows the visibility rules even while
// the window itself is not on screen.
bool DetailPane::isShown(Slot slot) const
{
    const QWidget *container = m_slots.value(slot);
    return container && !container->isHidden();
}

void DetailPane::refresh()
{
    const AssistantStore &store = m_view.store();
    const bool active = store.historyMode() == QLatin1String("active");
    const Conversation *selected = store.selected();
    // Makes a missing piece before its container shows, so the container never appears empty
    // first. Later calls find the piece in m_pieces and only switch the visibility.
    const auto show = [this](Slot slot, bool visible) {
        if (visible && !m_pieces.value(slot)) {
            if (slot == Slot::trashedNotice)
                fill(slot, trashedNotice());
            else if (slot == Slot::approvalBanner)
                fill(slot, approvalBanner());
        }
        if (QWidget *container = m_slots.value(slot))
            container->setVisible(visible);
    };
    show(Slot::projectBar, active);
    show(Slot::historyHeader, !active);
    // With no selection, or a conversation without documents, an empty list clears what the strip
    // held for the previous one.
    m_attachments->setDocuments(selected ? selected->documents.value_or(QList<TavrelDocument>())
                                         : QList<TavrelDocument>());
    m_attachments->setRemovable(false);
    show(Slot::attachments, !active);
    show(Slot::messages, true);
    show(Slot::errorBanner, store.errorMessage().has_value());
    show(Slot::infoBanner, store.infoMessage().has_value());
    // With the model unavailable, the notice shows if no engine at all is available or if "apple"
    // is the chosen one. Someone using another engine while at least one is available does not see
    // it.
    show(Slot::availabilityNotice,
         active && !store.available() &&
             (store.availableEngines().isEmpty() || store.engine() == QLatin1String("apple")));
    show(Slot::trashedNotice, selected && selected->isTrashed());
    const bool awaitingApproval = active && selected && selected->pendingComputerApproval.value_or(false);
    show(Slot::approvalBanner, awaitingApproval);
    // The button exists only once the banner has been made, which the show() call above ensures
    // when approval is awaited; without this condition m_runNow could still be null. A
    // conversation with no engine counts as "apple".
    if (awaitingApproval)
        m_runNow->setEnabled(!store.busy() && store.isConnected(selected->engine.value_or(QStringLiteral("apple"))));
    show(Slot::composer, active);
}

// The whole rectangle has to be filled: Qt erases nothing beneath a widget that declares itself
// opaque, so a part left out would keep stale pixels.
void DetailPane::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), TavrelPalette::canvas(m_scheme));
}
