/*
 * Heads the archive and trash lists with a title, a count and, for the trash, a button to empty
 * it. The constructor connects the store's list signals to update(), which derives all three from
 * the store at each call and keeps no state of its own. The button only passes the request on to
 * the main window.
 */
#include "Tavrel/app/widgets/PlainHistoryHeader.h"

#include "Tavrel/store/StoreCommands.h"
#include "Tavrel/host/widgets/MainWindowHost.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/ConversationCount.h"
#include "Tavrel/platform/Localization.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

PlainHistoryHeader::PlainHistoryHeader(MainWindowHost &view) : m_view(view)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(28, 12, 28, 4);
    m_title = new QLabel;
    QFont headline = m_title->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() * 1.15);
    m_title->setFont(headline);
    m_count = new QLabel;
    m_count->setForegroundRole(QPalette::PlaceholderText);
    m_empty = new QPushButton(L("Vider…"));
    connect(m_empty, &QPushButton::clicked, this, [this] { m_view.requestEmptyTrash(); });
    layout->addWidget(m_title);
    layout->addWidget(m_count);
    layout->addStretch(1);
    layout->addWidget(m_empty);
    AssistantStore &store = view.store();
    connect(&store, &AssistantStore::conversationsChanged, this, &PlainHistoryHeader::update);
    connect(&store, &AssistantStore::listViewChanged, this, &PlainHistoryHeader::update);
    update();
}

void PlainHistoryHeader::update()
{
    const AssistantStore &store = m_view.store();
    const bool trash = store.historyMode() == QLatin1String("trash");
    // Any mode other than "trash" gets the archive title.
    m_title->setText(trash ? L("Corbeille") : L("Archives"));
    m_count->setText(conversationCount(int(store.visibleOrder().size())));
    m_empty->setVisible(trash);
    // An empty trash keeps the button visible but greyed, so the row does not change its layout
    // when the last conversation goes.
    m_empty->setEnabled(!StoreCommands::trashedConversationIDs(store).isEmpty());
}
