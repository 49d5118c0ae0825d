/*
 * Drives the agents window and its per-agent editors by clicking and typing, then compares the
 * rows, the store and the saved library file. The tests fill the store of a fresh AgentsUiWorld
 * first; those that need the window then open it through agentsWindow and reach an editor by its
 * agent's id, since the editor's window identity is built from that id. An agent being edited is a
 * copy: the store changes when Save or Delete is pressed, not while typing. The last two tests
 * build AgentEditor directly and pass a callback where a window would otherwise handle the
 * dismissal.
 */
#include "AgentsUiFixture.h"
#include "Tavrel/agents/widgets/AgentEditor.h"
#include "Tavrel/agents/widgets/AgentRow.h"
#include "Tavrel/agents/widgets/AgentSettingsView.h"
#include "Tavrel/engines/widgets/EngineMark.h"
#include "Tavrel/library/Library.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

namespace {

// The id is left as AgentConfig sets it. Tests read it from the returned value to find the same
// agent's row, worker box or editor after the store has been given the list.
AgentConfig agentNamed(const QString &name, const QString &engine = QStringLiteral("claude"), bool orchestrator = false)
{
    AgentConfig agent(name);
    agent.engine = engine;
    agent.orchestrator = orchestrator;
    return agent;
}

// The window is looked up by identity after opening, so callers work with the one that is
// registered under it.
QWidget *agentsWindow(AssistantStore *store)
{
    AgentSettingsView::open(store);
    return AgentsUiWorld::windowOf(AgentSettingsView::identity());
}

// The order is that of the object tree, which listShowsAgentsInStoredOrder takes as the order of
// the list.
QList<AgentRow *> rowsOf(QWidget *window)
{
    QList<AgentRow *> rows;
    for (AgentRow *row : window->findChildren<AgentRow *>(QStringLiteral("agentRow")))
        if (row->parent())
            rows.append(row);
    return rows;
}

// A missing row ends the whole test process through qFatal, so callers can pass the result
// straight to mouseClick without a null check.
AgentRow *rowFor(QWidget *window, const QUuid &id)
{
    for (AgentRow *row : rowsOf(window))
        if (row->agentID() == id)
            return row;
    qFatal("no row");
    return nullptr;
}

// Null once that agent's editor is closed; orchestratorTakesAtMostThreeWorkers polls for exactly
// that.
QWidget *editorWindow(const QUuid &id)
{
    return AgentsUiWorld::windowOf(AgentSettingsView::editorIdentity(id));
}

// isVisibleTo asks whether a box would show if the editor were shown. A box that exists but is
// hidden is therefore left out, which lets tests expect an empty list while the orchestrator box
// is unticked.
QList<QCheckBox *> workerBoxes(QWidget *editor)
{
    QList<QCheckBox *> boxes;
    for (QCheckBox *box : editor->findChildren<QCheckBox *>(QStringLiteral("workerCheck")))
        if (box->parent() && box->isVisibleTo(editor))
            boxes.append(box);
    return boxes;
}

// Matches on the "agentID" property rather than the label, which has its "&" doubled. Null means
// the agent is not offered as a worker, and tests assert on that.
QCheckBox *workerBox(QWidget *editor, const QUuid &id)
{
    for (QCheckBox *box : workerBoxes(editor))
        if (box->property("agentID").toUuid() == id)
            return box;
    return nullptr;
}

// The agents as written in the library file.
QJsonArray storedAgents(AssistantStore &store)
{
    // Saving may still be under way when the store's list has already changed; reading without
    // this wait could give the previous list.
    store.waitForSaves();
    QFile file(store.historyPath());
    // An unreadable file gives an empty array, as does JSON without "agents". Callers expect one
    // or two agents, so either case fails their size check.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("agents")).toArray();
}

} // namespace

// Qt Test runs the private slots one by one. The class has no fields, so what a test needs is
// built inside its own slot.
class AgentsWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void listShowsAgentsInStoredOrder()
    {
        AgentsUiWorld world;
        AgentConfig worker = agentNamed(QStringLiteral("Rédacteur"), QStringLiteral("claude"));
        // An engine id the list has no display name for: the row shows the id itself, where
        // "claude" becomes "Claude".
        AgentConfig odd = agentNamed(QStringLiteral("Bizarre"), QStringLiteral("mistral"));
        AgentConfig lead = agentNamed(QStringLiteral("Chef"), QStringLiteral("gpt"), true);
        world.store->setAgents({worker, odd, lead});
        QWidget *window = agentsWindow(world.store.get());
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QStringLiteral("Agents"));

        const QList<AgentRow *> rows = rowsOf(window);
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows.at(0)->agentID(), worker.id);
        QCOMPARE(rows.at(0)->subtitleText(), QStringLiteral("Claude"));
        QCOMPARE(rows.at(0)->findChild<EngineMark *>()->engine(), QStringLiteral("claude"));
        QCOMPARE(rows.at(1)->subtitleText(), QStringLiteral("mistral"));
        // The role wins over the engine: this agent is stored with "gpt", yet neither the subtitle
        // nor the mark shows it.
        QCOMPARE(rows.at(2)->subtitleText(), QStringLiteral("Orchestrateur"));
        QCOMPARE(rows.at(2)->findChild<EngineMark *>()->engine(), QStringLiteral("orchestrator"));

        // The list follows the store.
        world.store->setAgents({lead});
        // Checked with no turn of the event loop in between, so the list has to update inside
        // setAgents. Old rows still under the window and merely waiting for deleteLater would be
        // counted here too.
        QCOMPARE(rowsOf(window).size(), 1);
        world.store->setAgents({});
        QVERIFY(rowsOf(window).isEmpty());
    }

    // Follows one agent from draft to deletion next to an existing one, so that each step can also
    // show that the other agent is left as it was.
    void createSaveEditAndDelete()
    {
        AgentsUiWorld world;
        AgentConfig first = agentNamed(QStringLiteral("Premier"));
        world.store->setAgents({first});
        QWidget *window = agentsWindow(world.store.get());
        auto *view = part<AgentSettingsView>(window, "agentSettings");

        // A new agent lives only in its editor until saved.
        QTest::mouseClick(part<QPushButton>(window, "newAgentButton"), Qt::LeftButton);
        QVERIFY(view->editing());
        // Taken now because editing() is empty again after the save, while the id is still needed
        // to find the stored agent and its window.
        const QUuid id = view->editing()->id;
        QWidget *editor = editorWindow(id);
        QVERIFY(editor);
        QCOMPARE(editor->windowTitle(), QStringLiteral("Agent"));
        QCOMPARE(world.store->agents().size(), 1);
        auto *name = part<QLineEdit>(editor, "agentName");
        QCOMPARE(name->text(), QStringLiteral("Nouvel agent"));
        QCOMPARE(part<QComboBox>(editor, "agentEngine")->currentData().toString(), QStringLiteral("apple"));
        // Delete is hidden while the store holds no agent with this id; further down, the editor
        // of a stored agent shows it.
        QVERIFY(!part<QPushButton>(editor, "deleteButton")->isVisibleTo(editor));

        auto *save = part<QPushButton>(editor, "saveButton");
        // Whitespace alone does not count as a name, so Save is disabled. The check ignores outer
        // spaces, but the saved name keeps them.
        name->setText(QStringLiteral(" \n  "));
        QVERIFY(!save->isEnabled());
        name->setText(QStringLiteral("  Traducteur "));
        QVERIFY(save->isEnabled());
        auto *engine = part<QComboBox>(editor, "agentEngine");
        engine->setCurrentIndex(engine->findData(QStringLiteral("deepseek")));
        // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so the
        // test sends it by hand to pass for a real pick.
        Q_EMIT engine->activated(engine->currentIndex());
        part<QPlainTextEdit>(editor, "agentInstructions")->setPlainText(QStringLiteral("Traduis en anglais."));
        QTest::mouseClick(save, Qt::LeftButton);

        QCOMPARE(world.store->agents().size(), 2);
        // A new agent goes to the end of the list, after "Premier", and keeps the id it had as a
        // draft.
        const AgentConfig saved = world.store->agents().last();
        QCOMPARE(saved.id, id);
        QCOMPARE(saved.name, QStringLiteral("  Traducteur ")); // stored as typed
        QCOMPARE(saved.engine, QStringLiteral("deepseek"));
        QCOMPARE(saved.instructions, QStringLiteral("Traduis en anglais."));
        QCOMPARE(storedAgents(*world.store).size(), 2);
        // Closing may need the event loop to run, so this polls instead of checking once.
        QTRY_VERIFY(!ZefraWindows::isOpen(AgentSettingsView::editorIdentity(id)));
        QVERIFY(!view->editing());
        QCOMPARE(rowsOf(window).size(), 2);

        // Editing an existing agent keeps its place in the list.
        QTest::mouseClick(rowFor(window, first.id), Qt::LeftButton);
        // The old pointer belonged to the draft's window, now closed; it has to be fetched again
        // for the other agent.
        editor = editorWindow(first.id);
        QVERIFY(editor);
        QVERIFY(part<QPushButton>(editor, "deleteButton")->isVisibleTo(editor));
        part<QLineEdit>(editor, "agentName")->setText(QStringLiteral("Premier bis"));
        QTest::mouseClick(part<QPushButton>(editor, "saveButton"), Qt::LeftButton);
        // Position and id are both checked: a save that removed and appended the agent would leave
        // the translator first.
        QCOMPARE(world.store->agents().first().id, first.id);
        QCOMPARE(world.store->agents().first().name, QStringLiteral("Premier bis"));
        QCOMPARE(storedAgents(*world.store).size(), 2);
        QTRY_VERIFY(!ZefraWindows::isOpen(AgentSettingsView::editorIdentity(first.id)));

        // Deleting removes it from the store and the file, without a question.
        QTest::mouseClick(rowFor(window, id), Qt::LeftButton);
        editor = editorWindow(id);
        QTest::mouseClick(part<QPushButton>(editor, "deleteButton"), Qt::LeftButton);
        QCOMPARE(world.store->agents().size(), 1);
        QCOMPARE(world.store->agents().first().id, first.id);
        // Read back from the file as well, so a deletion that changed only the store in memory
        // would be noticed.
        const QJsonArray onDisk = storedAgents(*world.store);
        QCOMPARE(onDisk.size(), 1);
        QCOMPARE(onDisk.first().toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Premier bis"));
        QTRY_VERIFY(!ZefraWindows::isOpen(AgentSettingsView::editorIdentity(id)));
    }

    // Covers two ways out of an editor, the Cancel button on a new agent and closing the window of
    // an existing one. Both must drop the typed name and clear editing().
    void cancelLeavesTheStoreAlone()
    {
        AgentsUiWorld world;
        AgentConfig kept = agentNamed(QStringLiteral("Gardé"));
        world.store->setAgents({kept});
        QWidget *window = agentsWindow(world.store.get());
        auto *view = part<AgentSettingsView>(window, "agentSettings");
        view->newAgent();
        const QUuid fresh = view->editing()->id;
        QWidget *editor = editorWindow(fresh);
        part<QLineEdit>(editor, "agentName")->setText(QStringLiteral("Jamais"));
        QTest::mouseClick(part<QPushButton>(editor, "cancelButton"), Qt::LeftButton);
        QTRY_VERIFY(!ZefraWindows::isOpen(AgentSettingsView::editorIdentity(fresh)));
        QVERIFY(!view->editing());

        QTest::mouseClick(rowFor(window, kept.id), Qt::LeftButton);
        editor = editorWindow(kept.id);
        part<QLineEdit>(editor, "agentName")->setText(QStringLiteral("Modifié"));
        ZefraWindows::close(AgentSettingsView::editorIdentity(kept.id)); // the close control
        // Deferred deletions normally wait for the event loop. Forcing them here makes sure that a
        // closed editor due for deletion is gone before the checks, so a write made while it is
        // destroyed would show.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Compares whole agents, so "Modifié" or a leftover "Jamais" would make the lists differ.
        QCOMPARE(world.store->agents(), QList<AgentConfig>{kept});
        QVERIFY(!view->editing());
    }

    void oneEditorPerAgent()
    {
        AgentsUiWorld world;
        AgentConfig a = agentNamed(QStringLiteral("A"));
        AgentConfig b = agentNamed(QStringLiteral("B"));
        world.store->setAgents({a, b});
        QWidget *window = agentsWindow(world.store.get());
        QTest::mouseClick(rowFor(window, a.id), Qt::LeftButton);
        // Unsaved text serves as the marker: an editor rebuilt from the store would show "A"
        // again.
        part<QLineEdit>(editorWindow(a.id), "agentName")->setText(QStringLiteral("A en cours"));
        // A second click on the same row keeps the open editor and its copy.
        QTest::mouseClick(rowFor(window, a.id), Qt::LeftButton);
        QCOMPARE(part<QLineEdit>(editorWindow(a.id), "agentName")->text(), QStringLiteral("A en cours"));
        QTest::mouseClick(rowFor(window, b.id), Qt::LeftButton);
        QVERIFY(editorWindow(a.id));
        QVERIFY(editorWindow(b.id));
        // Both windows are open, but editing() holds a single agent, the one opened last.
        QCOMPARE(part<AgentSettingsView>(window, "agentSettings")->editing()->id, b.id);
    }

    // An agent name is shown as typed: "&" is no mnemonic.
    void workerNamesAreShownAsTyped()
    {
        AgentsUiWorld world;
        AgentConfig research = agentNamed(QStringLiteral("R&D"));
        AgentConfig lead = agentNamed(QStringLiteral("Chef"), QStringLiteral("gpt"));
        world.store->setAgents({research, lead});
        QWidget *window = agentsWindow(world.store.get());
        QTest::mouseClick(rowFor(window, lead.id), Qt::LeftButton);
        QWidget *editor = editorWindow(lead.id);
        // Worker boxes are visible only while this box is ticked, so workerBox would find nothing
        // before the click.
        part<QCheckBox>(editor, "agentOrchestrator")->click();
        QCheckBox *box = workerBox(editor, research.id);
        QVERIFY(box);
        // Doubled, "&" is drawn as itself.
        QCOMPARE(box->text(), QStringLiteral("R&&D"));
    }

    // The limit is tested twice: with three workers that exist, then with one of the three deleted
    // from the store.
    void orchestratorTakesAtMostThreeWorkers()
    {
        AgentsUiWorld world;
        QList<AgentConfig> agents;
        for (const char *name : {"Un", "Deux", "Trois", "Quatre"})
            agents.append(agentNamed(QString::fromUtf8(name)));
        AgentConfig other = agentNamed(QStringLiteral("Autre chef"), QStringLiteral("gpt"), true);
        AgentConfig lead = agentNamed(QStringLiteral("Chef"), QStringLiteral("gpt"));
        // The edited agent goes last, so agents().last() still finds it after the save and after
        // the first agent is removed.
        world.store->setAgents(agents + QList<AgentConfig>{other, lead});
        QWidget *window = agentsWindow(world.store.get());
        QTest::mouseClick(rowFor(window, lead.id), Qt::LeftButton);
        QWidget *editor = editorWindow(lead.id);

        QVERIFY(workerBoxes(editor).isEmpty());
        part<QCheckBox>(editor, "agentOrchestrator")->click();
        // Neither itself nor another orchestrator is offered.
        QCOMPARE(workerBoxes(editor).size(), 4);
        // Six agents are stored; leaving out "Chef" itself and "Autre chef" gives the four boxes
        // counted above.
        QVERIFY(!workerBox(editor, other.id));
        QVERIFY(!workerBox(editor, lead.id));

        for (int index = 0; index < 3; ++index)
            workerBox(editor, agents.at(index).id)->click();
        QCheckBox *fourth = workerBox(editor, agents.at(3).id);
        // Three are ticked already, so this click must leave the box unticked and the worker list
        // unchanged.
        fourth->click();
        QVERIFY(!fourth->isChecked());
        auto *form = part<AgentEditor>(editor, "agentEditor");
        QCOMPARE(form->agent().workers, (QList<QUuid>{agents.at(0).id, agents.at(1).id, agents.at(2).id}));

        QTest::mouseClick(part<QPushButton>(editor, "saveButton"), Qt::LeftButton);
        const AgentConfig saved = world.store->agents().last();
        QVERIFY(saved.orchestrator);
        QCOMPARE(saved.workers.size(), 3);
        QTRY_VERIFY(!editorWindow(lead.id));

        // A deleted worker still counts: two ticked, and still no room.
        QList<AgentConfig> remaining = world.store->agents();
        // Removes "Un", the first ticked worker. The orchestrator still lists its id, so three
        // places are taken while only "Deux" and "Trois" have a ticked box.
        remaining.removeAt(0);
        world.store->setAgents(remaining);
        QTest::mouseClick(rowFor(window, lead.id), Qt::LeftButton);
        editor = editorWindow(lead.id);
        int ticked = 0;
        for (QCheckBox *box : workerBoxes(editor))
            ticked += box->isChecked() ? 1 : 0;
        QCOMPARE(ticked, 2);
        fourth = workerBox(editor, agents.at(3).id);
        fourth->click();
        QVERIFY(!fourth->isChecked());

        // Turning the orchestrator off keeps the workers; on again shows them.
        part<QCheckBox>(editor, "agentOrchestrator")->click();
        QVERIFY(workerBoxes(editor).isEmpty());
        QTest::mouseClick(part<QPushButton>(editor, "saveButton"), Qt::LeftButton);
        QVERIFY(!world.store->agents().last().orchestrator);
        // Still three, including the id of the deleted "Un": neither the role change nor the save
        // prunes the list.
        QCOMPARE(world.store->agents().last().workers.size(), 3);
    }

    void editorWithUnknownEngineShowsNoChoice()
    {
        AgentsUiWorld world;
        AgentConfig odd = agentNamed(QStringLiteral("Bizarre"), QStringLiteral("mistral"));
        world.store->setAgents({odd});
        AgentEditor editor(world.store.get(), odd, [] {});
        QCOMPARE(part<QComboBox>(&editor, "agentEngine")->currentIndex(), -1);
        // The combo box has no current item, so taking the engine from it would lose the stored
        // id. Saving must leave "mistral" in place.
        editor.save();
        QCOMPARE(world.store->agents().first().engine, QStringLiteral("mistral"));
    }

    void savingAnAgentRemovedMeanwhileAppendsIt()
    {
        AgentsUiWorld world;
        AgentConfig a = agentNamed(QStringLiteral("A"));
        AgentConfig b = agentNamed(QStringLiteral("B"));
        world.store->setAgents({a, b});
        int dismissed = 0;
        // The editor keeps its own copy of the agent, so it can still save after the store has
        // dropped it. The callback counts dismissals in a local declared earlier, which outlives
        // the editor.
        AgentEditor editor(world.store.get(), a, [&dismissed] { ++dismissed; });
        world.store->setAgents({b});
        QVERIFY(!part<QPushButton>(&editor, "deleteButton")->isVisibleTo(&editor));
        editor.save();
        // The agent comes back at the end, not at its former place: {a, b} became {b}, and the
        // save gives {b, a}.
        QCOMPARE(world.store->agents(), (QList<AgentConfig>{b, a}));
        QCOMPARE(dismissed, 1);
    }
};

// Supplies main() with a QApplication, which widgets need. The .moc file is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_MAIN(AgentsWindowTest)
#include "AgentsWindowTest.moc"
