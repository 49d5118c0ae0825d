/*
 * Edits a private copy of one scheduled task and writes it to the task file only on save. Widget
 * handlers copy each change into `m_task`, and those that affect validity then refresh the save
 * button. Changes in the store's agents, connections or availability rebuild the two lists without
 * touching the copy. Saving merges the copy into the stored task with the same id, so runs claimed
 * while the form was open are not undone. Widgets get their first values before their signals are
 * connected, so that filling the form does not count as an edit.
 */
#include "Tavrel/shell/widgets/CentredColumn.h"
#include "Tavrel/schedule/widgets/ScheduleEditor.h"

#include "Tavrel/engines/widgets/EditorButtons.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/routing/CodexModelCatalog.h"
#include "Tavrel/schedule/ScheduleRepository.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

// `store` may be null: the form still shows the task, but its lists hold no engine or agent and it
// cannot be saved.
ScheduleEditor::ScheduleEditor(AssistantStore *store, ScheduledTask task, std::function<void()> dismiss,
                               QWidget *parent)
    : QWidget(parent), m_store(store), m_task(std::move(task)), m_dismiss(std::move(dismiss))
{
    setObjectName(QStringLiteral("scheduleEditor"));
    auto *layout = CentredColumn::install(this, contentWidth + 48);
    QWidget *column = layout->parentWidget();
    layout->setSpacing(14);

    // One form, so every label shares one column; the question spans both.
    auto *form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setVerticalSpacing(14);
    m_name = new QLineEdit(m_task.name, column);
    m_name->setObjectName(QStringLiteral("taskName"));
    m_name->setPlaceholderText(L("Nom"));
    form->addRow(L("Nom"), m_name);

    m_prompt = new QPlainTextEdit(column);
    m_prompt->setObjectName(QStringLiteral("taskPrompt"));
    m_prompt->setPlainText(m_task.prompt);
    m_prompt->setFixedHeight(promptHeight);
    QFont promptFont = m_prompt->font();
    promptFont.setPixelSize(13);
    m_prompt->setFont(promptFont);
    form->addRow(m_prompt);

    m_engine = new QComboBox(column);
    m_engine->setObjectName(QStringLiteral("taskEngine"));
    form->addRow(L("Modèle"), m_engine);
    m_agent = new QComboBox(column);
    m_agent->setObjectName(QStringLiteral("taskAgent"));
    form->addRow(L("Agent"), m_agent);
    m_date = new QDateTimeEdit(column);
    m_date->setObjectName(QStringLiteral("taskNextRun"));
    m_date->setCalendarPopup(true);
    m_date->setTimeSpec(Qt::LocalTime);
    // The locale shapes the date only; the time is shown on a 24-hour clock everywhere.
    m_date->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat) + QStringLiteral(" HH:mm"));
    form->addRow(L("Première exécution"), m_date);
    m_recurrence = new QComboBox(column);
    m_recurrence->setObjectName(QStringLiteral("taskRecurrence"));
    // The label is translated, the item data is the text stored in the task. ScheduledTask::claim
    // compares that text, so it must not be translated or renamed here alone.
    m_recurrence->addItem(L("Une fois"), QStringLiteral("once"));
    m_recurrence->addItem(L("Chaque heure"), QStringLiteral("hourly"));
    m_recurrence->addItem(L("Chaque jour"), QStringLiteral("daily"));
    m_recurrence->addItem(L("Chaque semaine"), QStringLiteral("weekly"));
    // Another stored text matches no option and is kept until one is chosen.
    m_recurrence->setCurrentIndex(m_recurrence->findData(m_task.recurrence));
    form->addRow(L("Répétition"), m_recurrence);
    layout->addLayout(form);

    m_actions = new QCheckBox(L("Cette tâche agit sur l’ordinateur"), column);
    m_actions->setObjectName(QStringLiteral("taskActions"));
    m_actions->setChecked(m_task.actions);
    layout->addWidget(m_actions);

    m_error = WindowText::label(QString(), WindowText::Style::caption, column);
    m_error->setObjectName(QStringLiteral("taskError"));
    m_error->setWordWrap(true);
    WindowText::failure(m_error);
    // Hidden until `fail` has a message to show.
    m_error->hide();
    layout->addWidget(m_error);

    const EditorButtons buttons(column);
    m_save = buttons.save;
    layout->addLayout(buttons.row);
    layout->addStretch(1);

    {
        // The stored date goes in before the lower bound is set: the bound is derived from the
        // date shown, and a bound at the present moment would push a past date forward.
        const QSignalBlocker blocker(m_date);
        m_date->setDateTime(RecordDate::toDateTime(m_task.nextRun).toLocalTime());
    }
    renewLowerBound();
    // Renewed every 30 s so that the bound follows the clock while the form stays open.
    m_boundTimer = new QTimer(this);
    m_boundTimer->setInterval(30000);
    connect(m_boundTimer, &QTimer::timeout, this, &ScheduleEditor::renewLowerBound);
    m_boundTimer->start();

    connect(m_name, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_task.name = text;
        refreshSave();
    });
    connect(m_prompt, &QPlainTextEdit::textChanged, this, [this] {
        m_task.prompt = m_prompt->toPlainText();
        refreshSave();
    });
    // `activated` fires on a user's choice and not on setCurrentIndex, so rebuilding a list cannot
    // overwrite the copy. The agent and recurrence lists rely on the same.
    connect(m_engine, &QComboBox::activated, this, [this](int index) {
        m_task.engine = m_engine->itemData(index).toString();
        refreshSave();
    });
    connect(m_agent, &QComboBox::activated, this, &ScheduleEditor::agentChosen);
    // The flag tells `save` that the date is the user's. Code that moves the bound or the date
    // must block this signal, or an untouched date would be written back.
    connect(m_date, &QDateTimeEdit::dateTimeChanged, this, [this](const QDateTime &value) {
        m_dateEdited = true;
        m_task.nextRun = RecordDate::fromDateTime(value);
    });
    connect(m_recurrence, &QComboBox::activated, this,
            [this](int index) { m_task.recurrence = m_recurrence->itemData(index).toString(); });
    connect(m_actions, &QCheckBox::toggled, this, [this](bool on) { m_task.actions = on; });
    connect(buttons.remove, &QPushButton::clicked, this, &ScheduleEditor::remove);
    connect(buttons.cancel, &QPushButton::clicked, this, &ScheduleEditor::cancel);
    connect(m_save, &QPushButton::clicked, this, &ScheduleEditor::save);
    if (m_store) {
        connect(m_store, &AssistantStore::agentsChanged, this, &ScheduleEditor::rebuildChoices);
        connect(m_store, &AssistantStore::connectionsChanged, this, &ScheduleEditor::rebuildChoices);
        connect(m_store, &AssistantStore::availabilityChanged, this, &ScheduleEditor::rebuildChoices);
    }
    // Last, because it fills the lists and then sets the save button, so every widget must exist
    // by now.
    rebuildChoices();
}

// Reads the copy and not the widgets, so a handler must update `m_task` before it calls
// `refreshSave`. The engine has to be connected: a disconnected one blocks saving even when the
// texts are filled in.
bool ScheduleEditor::canSave() const
{
    // A name of blanks counts as given; a question of blanks does not.
    return !m_task.name.isEmpty() && !m_task.prompt.trimmed().isEmpty() && m_store &&
           m_store->isConnected(m_task.engine);
}

void ScheduleEditor::refreshSave()
{
    m_save->setEnabled(canSave());
}

// Only engines and agents that can answer now are offered; a stored value
// that none carries stays in the copy until the user picks an option.
void ScheduleEditor::rebuildChoices()
{
    {
        const QSignalBlocker blocker(m_engine);
        m_engine->clear();
        if (m_store) {
            for (const AIEngine engine : m_store->availableEngines())
                m_engine->addItem(engine.name(), engine.rawValue());
        }
        // findData gives -1 for an engine not on offer, which leaves the box blank while the copy
        // keeps its value.
        m_engine->setCurrentIndex(m_engine->findData(m_task.engine));
    }
    {
        const QSignalBlocker blocker(m_agent);
        m_agent->clear();
        m_agent->addItem(L("Aucun"), QString());
        if (m_store) {
            for (const AgentConfig &agent : m_store->agents()) {
                // An agent whose engine is not connected is left out. A task that already uses it
                // then shows a blank choice, not "none", and keeps its agent on save.
                if (m_store->isConnected(agent.engine))
                    m_agent->addItem(agent.name, agent.id.toString(QUuid::WithoutBraces));
            }
        }
        // Both sides write the id without braces; findData compares these texts, so the two
        // formats must stay the same.
        m_agent->setCurrentIndex(m_task.agentID ? m_agent->findData(m_task.agentID->toString(QUuid::WithoutBraces))
                                                : 0);
    }
    refreshSave();
}

// Choosing an agent also takes over its engine, while choosing none leaves the engine as it was.
// The user may pick another engine afterwards without losing the agent.
void ScheduleEditor::agentChosen(int index)
{
    const QString chosen = m_agent->itemData(index).toString();
    if (chosen.isEmpty()) {
        m_task.agentID.reset();
        refreshSave();
        return;
    }
    const QUuid id(chosen);
    m_task.agentID = id;
    if (m_store) {
        for (const AgentConfig &agent : m_store->agents()) {
            if (agent.id == id) {
                m_task.engine = agent.engine;
                const QSignalBlocker blocker(m_engine);
                m_engine->setCurrentIndex(m_engine->findData(agent.engine));
                break;
            }
        }
    }
    refreshSave();
}

// The offered dates start now; a stored date already past stays shown as it
// is (the bound then sits at it), so nothing moves it but the user.
void ScheduleEditor::renewLowerBound()
{
    // Raising the minimum can change the value and emit dateTimeChanged, which would mark the date
    // as edited.
    const QSignalBlocker blocker(m_date);
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime shown = m_date->dateTime();
    // At 10:00, a shown date of 12:00 gives a bound of 10:00, and a shown date of 09:00 gives
    // 09:00. The bound is thus never later than the date shown and cannot move it.
    m_date->setMinimumDateTime(shown < now ? shown : now);
}

void ScheduleEditor::save()
{
    // Checked again because the store's connections may differ from when the button was last
    // refreshed.
    if (!canSave())
        return;
    const std::optional<AIEngine> engine = AIEngine::fromRawValue(m_task.engine);
    // The model is not chosen in this form: it is taken at save time from the store's setting for
    // the engine. An unknown engine gives an empty model.
    m_task.model = engine && m_store ? m_store->model(*engine) : QString();
    // Only this engine renews the settings; for any other the copy keeps those it came with.
    if (m_task.engine == QLatin1String("codex") && m_store)
        m_task.codexSettings = CodexModelCatalog::shared().resolved(m_store->codexSettings());
    const ScheduledTask copy = m_task;
    const bool dateEdited = m_dateEdited;
    try {
        ScheduleRepository::update([&](QList<ScheduledTask> &tasks) {
            for (ScheduledTask &stored : tasks) {
                if (stored.id != copy.id)
                    continue;
                // The run fields stay as stored: a run claimed while the form
                // was open keeps its state, and a one-time task does not come
                // back on with its past date.
                stored.name = copy.name;
                stored.prompt = copy.prompt;
                stored.engine = copy.engine;
                stored.model = copy.model;
                stored.codexSettings = copy.codexSettings;
                stored.agentID = copy.agentID;
                stored.recurrence = copy.recurrence;
                stored.actions = copy.actions;
                // An untouched date stays as stored. If a daily task opened at 08:59 is claimed at
                // 09:00, its stored date is already tomorrow; writing back the form's 09:00 would
                // make it due again today.
                if (dateEdited)
                    stored.nextRun = copy.nextRun;
                return;
            }
            // No stored task has this id, as for a new one: the copy is added whole, run fields
            // included.
            tasks.append(copy);
        });
    } catch (const BridgeError &error) {
        // The form stays open with its edits, so the user can try again.
        fail(error.message());
        return;
    }
    closeEditor();
}

// Matches by id. A task that was never saved matches nothing, and the form simply closes.
void ScheduleEditor::remove()
{
    const QUuid id = m_task.id;
    try {
        ScheduleRepository::update([id](QList<ScheduledTask> &tasks) {
            tasks.removeIf([id](const ScheduledTask &task) { return task.id == id; });
        });
    } catch (const BridgeError &error) {
        fail(error.message());
        return;
    }
    closeEditor();
}

// Drops the copy; nothing has been written before `save`.
void ScheduleEditor::cancel()
{
    closeEditor();
}

void ScheduleEditor::fail(const QString &message)
{
    m_error->setText(message);
    m_error->show();
}

// The callback given at construction decides how the form goes away; without one the form asks its
// host to dismiss it. Callers make this their last step.
void ScheduleEditor::closeEditor()
{
    if (m_dismiss)
        m_dismiss();
    else
        zefraDismiss(this);
}
