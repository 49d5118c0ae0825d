/*
 * Builds the bar once, with all its buttons, then fills it from the store whenever refresh() runs:
 * at the end of the constructor and on three store signals. The bar keeps no copy of the
 * conversations: the list mode, the count and the selection are read anew from the store. Clicks
 * go the other way, to the store or, for emptying the trash, to the host window.
 */
#include "Tavrel/pane/widgets/HistoryHeader.h"

#include "Tavrel/store/StoreCommands.h"

#include "Tavrel/host/widgets/MainWindowHost.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/ConversationCount.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

HistoryHeader::HistoryHeader(MainWindowHost &view, QWidget *parent) : QWidget(parent), m_view(view)
{
    setObjectName(QStringLiteral("historyHeader"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(30, 18, 30, 18);
    layout->setSpacing(12);
    m_symbol = new QLabel(this);
    layout->addWidget(m_symbol);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    QFont title2 = m_title->font();
    title2.setPixelSize(22);
    title2.setWeight(QFont::DemiBold);
    m_title->setFont(title2);
    texts->addWidget(m_title);
    m_count = new QLabel(this);
    m_count->setTextFormat(Qt::PlainText);
    m_count->setForegroundRole(QPalette::PlaceholderText);
    QFont caption = m_count->font();
    caption.setPixelSize(12);
    m_count->setFont(caption);
    texts->addWidget(m_count);
    layout->addLayout(texts);
    layout->addStretch(1);

    m_empty = new QPushButton(L("Vider…"), this);
    m_empty->setToolTip(L("Vider la corbeille"));
    m_empty->setAccessibleName(L("Vider la corbeille"));
    connect(m_empty, &QPushButton::clicked, this, [this] { m_view.requestEmptyTrash(); });
    layout->addWidget(m_empty);
    m_restore = new QPushButton(this);
    // The selection is looked up at the click, not when the button is set up, so it acts on
    // whatever is selected by then; with nothing selected the click does nothing.
    connect(m_restore, &QPushButton::clicked, this, [this] {
        if (const Conversation *selected = m_view.store().selected())
            restore(m_view, selected->id);
    });
    layout->addWidget(m_restore);
    m_back = new QToolButton(this);
    m_back->setIcon(PaneSymbols::icon(QStringLiteral("arrow.left")));
    PaneSymbols::mark(m_back, QStringLiteral("arrow.left"));
    m_back->setToolTip(L("Retour aux conversations"));
    m_back->setAccessibleName(L("Retour aux conversations"));
    m_back->setMinimumSize(28, 28);
    connect(m_back, &QToolButton::clicked, this, [this] { m_view.store().openProject(std::nullopt); });
    layout->addWidget(m_back);

    AssistantStore &store = view.store();
    for (auto signal :
         {&AssistantStore::listViewChanged, &AssistantStore::selectionChanged, &AssistantStore::conversationsChanged})
        connect(&store, signal, this, &HistoryHeader::refresh);
    refresh();
}

void HistoryHeader::restore(MainWindowHost &view, const QUuid &id)
{
    AssistantStore &store = view.store();
    // From the trash, one call to the store is the whole work; the steps after this branch are for
    // the archive.
    if (store.historyMode() == QLatin1String("trash")) {
        store.restoreConversation(id);
        return;
    }
    // Sets the state the button names: the conversation may have been
    // unarchived from its row menu already.
    StoreCommands::setArchived(store, id, false);
    // Leaves the archive for the list of conversations. Selecting comes last, so that the
    // selection made here is the one that stands once the list has changed.
    store.openProject(std::nullopt);
    store.select(id);
}

void HistoryHeader::refresh()
{
    const AssistantStore &store = m_view.store();
    // Among the active conversations the bar has nothing to say: its texts and buttons keep what
    // the last archive or trash view gave them.
    if (store.historyMode() == QLatin1String("active"))
        return;
    // Two cases are left here: any mode that is not the trash is shown as the archive.
    const bool trash = store.historyMode() == QLatin1String("trash");
    m_symbolName = trash ? QStringLiteral("trash") : QStringLiteral("archivebox");
    QColor secondary = palette().color(QPalette::WindowText);
    secondary.setAlphaF(0.6f);
    m_symbol->setPixmap(PaneSymbols::pixmap(m_symbolName, 22, devicePixelRatioF(), secondary));
    m_title->setText(trash ? L("Corbeille") : L("Archives"));
    m_count->setText(conversationCount(int(store.visibleOrder().size())));
    m_empty->setVisible(trash);
    // Asks the trash itself, not the count shown above. In the archive the button is hidden, so
    // this matters in the trash alone.
    m_empty->setEnabled(!store.trashedConversationIDs().isEmpty());
    m_restore->setText(trash ? L("Restaurer") : L("Désarchiver"));
    m_restore->setVisible(store.selected() != nullptr);
}
