/*
 * Builds the form for one agent and keeps a working copy, m_agent, in step with it. Signals from
 * the controls write each edit straight into that copy, so save() needs to read no widget. Changes
 * in the store refresh the delete button and the worker boxes but leave the copy alone, so unsaved
 * edits survive them. Saving and deleting both take the store's list, change it, hand it back,
 * save and then close the editor.
 */
#include "Tavrel/shell/widgets/CentredColumn.h"
#include "Tavrel/agents/widgets/AgentEditor.h"

#include "Tavrel/shell/widgets/MainIcons.h"

#include "Tavrel/engines/widgets/EditorButtons.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

// The controls get their initial values before the signals are connected, so filling the form does
// not run the handlers. Whatever a handler would have set up is therefore done by hand at the end:
// the state of the save button and, through storeChanged(), the delete button and the worker rows.
AgentEditor::AgentEditor(AssistantStore *store, AgentConfig agent, std::function<void()> dismiss, QWidget *parent)
    : QWidget(parent), m_store(store), m_agent(std::move(agent)), m_dismiss(std::move(dismiss))
{
    setObjectName(QStringLiteral("agentEditor"));
    auto *layout = CentredColumn::install(this, contentWidth + 48);
    QWidget *column = layout->parentWidget();
    layout->setSpacing(14);

    auto *form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
    m_name = new QLineEdit(m_agent.name, column);
    m_name->setObjectName(QStringLiteral("agentName"));
    m_name->setPlaceholderText(L("Nom"));
    form->addRow(L("Nom"), m_name);

    m_engine = new QComboBox(column);
    m_engine->setObjectName(QStringLiteral("agentEngine"));
    // The item shows the engine's name and carries its raw value, which is what AgentConfig
    // stores.
    for (const AIEngine engine : AIEngine::allCases())
        m_engine->addItem(engine.name(), engine.rawValue());
    // An identifier that names no engine leaves the picker without a choice.
    m_engine->setCurrentIndex(m_engine->findData(m_agent.engine));
    form->addRow(L("Modèle"), m_engine);

    m_orchestrator = new QCheckBox(L("Orchestrateur"), column);
    m_orchestrator->setObjectName(QStringLiteral("agentOrchestrator"));
    m_orchestrator->setChecked(m_agent.orchestrator);
    form->addRow(QString(), m_orchestrator);
    layout->addLayout(form);

    m_instructions = new QPlainTextEdit(column);
    m_instructions->setObjectName(QStringLiteral("agentInstructions"));
    m_instructions->setPlainText(m_agent.instructions);
    QFont editorFont = font();
    editorFont.setPixelSize(13);
    m_instructions->setFont(editorFont);
    m_instructions->setFixedHeight(instructionsHeight);
    layout->addWidget(m_instructions);

    m_workerBox = new QWidget(column);
    m_workerBox->setObjectName(QStringLiteral("workerBox"));
    auto *workers = new QVBoxLayout(m_workerBox);
    workers->setContentsMargins(0, 0, 0, 0);
    workers->setSpacing(6);
    workers->addWidget(WindowText::note(L("Agents coordonnés (3 maximum)"), m_workerBox));
    m_workerRows = new QVBoxLayout;
    m_workerRows->setSpacing(4);
    workers->addLayout(m_workerRows);
    layout->addWidget(m_workerBox);

    const EditorButtons buttons(column);
    m_delete = buttons.remove;
    m_save = buttons.save;
    layout->addLayout(buttons.row);
    layout->addStretch(1);

    connect(m_name, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_agent.name = text;
        m_save->setEnabled(!text.trimmed().isEmpty());
    });
    // activated fires for a choice by the user, not for setCurrentIndex(). An unknown engine
    // identifier thus stays in the copy, and is saved unchanged, until the user picks another.
    connect(m_engine, &QComboBox::activated, this,
            [this](int index) { m_agent.engine = m_engine->itemData(index).toString(); });
    // Unticking hides the workers but does not clear m_agent.workers, so ticking again brings back
    // the same selection.
    connect(m_orchestrator, &QCheckBox::toggled, this, [this](bool on) {
        m_agent.orchestrator = on;
        rebuildWorkers();
    });
    connect(m_instructions, &QPlainTextEdit::textChanged, this,
            [this] { m_agent.instructions = m_instructions->toPlainText(); });
    connect(m_delete, &QPushButton::clicked, this, &AgentEditor::remove);
    connect(buttons.cancel, &QPushButton::clicked, this, &AgentEditor::cancel);
    connect(m_save, &QPushButton::clicked, this, &AgentEditor::save);
    if (m_store)
        connect(m_store, &AssistantStore::agentsChanged, this, &AgentEditor::storeChanged);

    m_save->setEnabled(!m_agent.name.trimmed().isEmpty());
    storeChanged();
}

QList<AgentConfig> AgentEditor::candidates() const
{
    QList<AgentConfig> list;
    if (!m_store)
        return list;
    for (const AgentConfig &other : m_store->agents()) {
        if (other.id != m_agent.id && !other.orchestrator)
            list.append(other);
    }
    return list;
}

// With A, B and C listed, turning D on is refused, while turning B on again succeeds and changes
// nothing. Turning B off and then D on gives A, C, D: a new worker goes to the end. The duplicate
// test must precede the limit test, or B would be refused as well.
bool AgentEditor::setWorker(const QUuid &id, bool on)
{
    if (!on) {
        m_agent.workers.removeAll(id);
        return true;
    }
    if (m_agent.workers.contains(id))
        return true;
    if (m_agent.workers.size() >= maximumWorkers)
        return false;
    m_agent.workers.append(id);
    return true;
}

bool AgentEditor::inStore() const
{
    if (!m_store)
        return false;
    for (const AgentConfig &stored : m_store->agents()) {
        if (stored.id == m_agent.id)
            return true;
    }
    return false;
}

// Another window may add, change or delete agents while this one is open, so both the delete
// button and the candidates are worked out afresh.
void AgentEditor::storeChanged()
{
    m_delete->setVisible(inStore());
    rebuildWorkers();
}

void AgentEditor::rebuildWorkers()
{
    // takeAt() passes the layout item to the caller, and deleting the item does not delete its
    // widget, so each is disposed of separately. The widget leaves m_workerBox at once but is
    // destroyed later, from the event loop, so a rebuild started from one of its own signals would
    // not destroy the sender.
    while (QLayoutItem *item = m_workerRows->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    m_workerBox->setVisible(m_agent.orchestrator);
    if (!m_agent.orchestrator)
        return;
    for (const AgentConfig &candidate : candidates()) {
        // A name is data: "&" is shown, never taken as a mnemonic.
        auto *box = new QCheckBox(MainIcons::menuText(candidate.name), m_workerBox);
        box->setObjectName(QStringLiteral("workerCheck"));
        box->setProperty("agentID", candidate.id);
        // Set before the connection below, so that showing an existing choice does not go through
        // setWorker(). An agent that arrives with more than three workers keeps them all ticked
        // until the user changes them.
        box->setChecked(m_agent.workers.contains(candidate.id));
        const QUuid id = candidate.id;
        connect(box, &QCheckBox::toggled, this, [this, box, id](bool on) {
            if (setWorker(id, on))
                return;
            // A fourth worker is refused without a word: the box stays off.
            const QSignalBlocker blocker(box);
            box->setChecked(false);
        });
        m_workerRows->addWidget(box);
        box->show();
    }
}

void AgentEditor::save()
{
    // The save button is disabled for a blank name, but save() is public and can be called without
    // it. With a blank name or no store nothing happens and the editor stays open.
    if (m_agent.name.trimmed().isEmpty() || !m_store)
        return;
    QList<AgentConfig> agents = m_store->agents();
    bool replaced = false;
    for (AgentConfig &stored : agents) {
        if (stored.id == m_agent.id) {
            stored = m_agent;
            replaced = true;
            break;
        }
    }
    // The agent is new, or was deleted elsewhere while being edited; saving then puts it back
    // under the same identifier.
    if (!replaced)
        agents.append(m_agent);
    m_store->setAgents(std::move(agents));
    m_store->save(true);
    closeEditor();
}

void AgentEditor::remove()
{
    if (!m_store)
        return;
    QList<AgentConfig> agents = m_store->agents();
    // Removing an agent that was never stored leaves the list as it was. Orchestrators that list
    // the identifier are not touched and keep it among their workers.
    agents.removeIf([this](const AgentConfig &stored) { return stored.id == m_agent.id; });
    m_store->setAgents(std::move(agents));
    m_store->save(true);
    closeEditor();
}

void AgentEditor::cancel()
{
    closeEditor();
}

// Callers do this last and touch no member afterwards, since the callback may dispose of the
// editor.
void AgentEditor::closeEditor()
{
    if (m_dismiss)
        m_dismiss();
    else
        zefraDismiss(this);
}
