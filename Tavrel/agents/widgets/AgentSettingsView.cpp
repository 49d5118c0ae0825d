/*
 * Lists the store's agents as clickable rows and opens an editor window for the one clicked or for
 * a new one. The constructor builds the frame once; rebuild() then refills the rows from the
 * store, at construction and again on agentsChanged. Row clicks and newAgent() meet in edit(),
 * which records the agent in m_editing and gives ZefraWindows a factory for the editor.
 * editorClosed() drops that record when the same agent's window closes.
 */
#include "Tavrel/shell/widgets/CentredColumn.h"
#include "Tavrel/agents/widgets/AgentSettingsView.h"

#include "Tavrel/agents/widgets/AgentEditor.h"
#include "Tavrel/agents/widgets/AgentRow.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

AgentSettingsView::AgentSettingsView(AssistantStore *store, QWidget *parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("agentSettings"));
    auto *layout = CentredColumn::install(this, contentWidth + 48);
    QWidget *column = layout->parentWidget();
    layout->setSpacing(16);

    auto *header = new QHBoxLayout;
    header->addWidget(WindowText::label(L("Agents"), WindowText::Style::title2, column));
    header->addStretch(1);
    auto *add = new QPushButton(L("Nouvel agent"), column);
    add->setObjectName(QStringLiteral("newAgentButton"));
    connect(add, &QPushButton::clicked, this, &AgentSettingsView::newAgent);
    header->addWidget(add);
    layout->addLayout(header);

    auto *list = new QScrollArea(column);
    list->setObjectName(QStringLiteral("agentList"));
    list->setFixedHeight(listHeight);
    list->setFrameShape(QFrame::NoFrame);
    list->setWidgetResizable(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->viewport()->setAutoFillBackground(false);
    auto *rows = new QWidget;
    rows->setAutoFillBackground(false);
    m_rows = new QVBoxLayout(rows);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(2);
    list->setWidget(rows);
    layout->addWidget(list);

    if (m_store)
        connect(m_store, &AssistantStore::agentsChanged, this, &AgentSettingsView::rebuild);
    rebuild();
}

void AgentSettingsView::open(AssistantStore *store)
{
    // The factory holds the store weakly: if the store is gone when the view is built, the view
    // receives null and its list stays empty.
    QPointer<AssistantStore> weak(store);
    ZefraWindows::open(identity(), ZefraWindows::titleSource(identity()), ZefraWindows::defaultSize, {},
                       [weak] { return new AgentSettingsView(weak.data()); });
}

QString AgentSettingsView::editorIdentity(const QUuid &id)
{
    return QStringLiteral("AgentEditor-") + id.toString(QUuid::WithoutBraces).toUpper();
}

void AgentSettingsView::rebuild()
{
    // Runs until the layout is empty, the trailing stretch included. A layout item does not own
    // its widget, so row and item are deleted separately; the stretch has no widget and loses just
    // its item.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        // A row may be mid-click: take it away now, delete it later.
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    if (m_store) {
        for (const AgentConfig &agent : m_store->agents()) {
            auto *row = new AgentRow(agent);
            // Captured by value: a click edits the agent as it was at the last rebuild, whatever
            // has happened to the store's list since.
            connect(row, &AgentRow::clicked, this, [this, agent] { edit(agent); });
            m_rows->addWidget(row);
        }
    }
    // Takes up the spare height, so that a short list stays at the top.
    m_rows->addStretch(1);
}

void AgentSettingsView::newAgent()
{
    AgentConfig agent(L("Nouvel agent"));
    agent.engine = QStringLiteral("apple");
    edit(agent);
}

void AgentSettingsView::edit(const AgentConfig &agent)
{
    if (m_editing && m_editing->id == agent.id)
        return;
    m_editing = agent;
    const QString identifier = editorIdentity(agent.id);
    // The callbacks below can run after this view or the store is destroyed, so both are held by
    // guarded pointers.
    QPointer<AgentSettingsView> self(this);
    QPointer<AssistantStore> store(m_store);
    const QUuid id = agent.id;
    ZefraWindows::open(
        identifier, ZefraWindows::titleSource(identifier), ZefraWindows::defaultSize,
        [self, id] {
            if (self)
                self->editorClosed(id);
        },
        [store, agent] { return new AgentEditor(store.data(), agent); });
}

void AgentSettingsView::editorClosed(const QUuid &id)
{
    // After opening A and then B, m_editing holds B; closing A must leave it alone, hence the
    // comparison.
    if (m_editing && m_editing->id == id)
        m_editing.reset();
}
