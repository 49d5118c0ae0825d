/*
 * Checks how the store ties conversations to projects: the instructions it composes, the project
 * it reports as current, and what opening, creating, assigning and updating a project change.
 * Tests that load a library write it to a temporary world first and build the store afterwards, so
 * the store starts from known data. Saves run in the background, so a test calls waitForSaves
 * before it counts change signals or decodes the library file. The spies are created after the
 * setup steps, so that they count what the tested call does.
 */
#include "tests/conversations/OperationsFixture.h"

#include "Tavrel/sync/DataChangedNotifier.h"

#include <QSignalSpy>

using namespace Operations;

class ProjectsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void effectiveInstructions_data();
    void effectiveInstructions();
    void currentProjectIgnoresTheFilter();
    void openProjectKeepsOrChangesTheSelection_data();
    void openProjectKeepsOrChangesTheSelection();
    void openProjectWithoutConversationsCreatesOne();
    void createProjectKeepsNameAndSearch();
    void assignProjectRules();
    void updateProjectReplacesOnlyKnownProjects();
};

// Each row gives the exact text expected, since the separators matter as much as the parts: an
// empty part leaves no heading behind.
void ProjectsTest::effectiveInstructions_data()
{
    QTest::addColumn<QString>("instructions");
    QTest::addColumn<QString>("context");
    QTest::addColumn<bool>("inProject");
    QTest::addColumn<QString>("projectInstructions");
    QTest::addColumn<QString>("expected");
    QTest::newRow("instructions only") << "Sois bref."
                                       << "" << false << ""
                                       << "Sois bref.";
    QTest::newRow("everything empty") << ""
                                      << "" << false << ""
                                      << "";
    // Two spaces are not an empty context: the heading appears and the spaces follow it untrimmed.
    QTest::newRow("blank context counts")
        << "I"
        << "  " << false << "" << QStringLiteral("I\nContexte personnel global de l’utilisateur :\n  ");
    // Membership alone adds the project line, so empty instructions still leave "Projet : Vélo"
    // with its final newline.
    QTest::newRow("project with empty instructions") << "I"
                                                     << "" << true << ""
                                                     << "I\nProjet : Vélo\n";
    QTest::newRow("all three") << "I"
                               << "C" << true << "P"
                               << QStringLiteral("I\nContexte personnel global de l’utilisateur "
                                                 ":\nC\nProjet : Vélo\nP");
}

void ProjectsTest::effectiveInstructions()
{
    QFETCH(QString, instructions);
    QFETCH(QString, context);
    QFETCH(bool, inProject);
    QFETCH(QString, projectInstructions);
    QFETCH(QString, expected);
    StoreFixture world;
    world.markMigrated();
    Project project(QStringLiteral("Vélo"));
    project.instructions = projectInstructions;
    Conversation conversation = StoreFixture::conversation(QStringLiteral("c"));
    // The project is in the library on every row, so the rows outside it also prove that a project
    // adds nothing until the selected conversation belongs to it.
    if (inProject)
        conversation.projectID = project.id;
    world.writeLibrary({conversation}, {project});
    auto store = world.makeStore();
    store->setInstructions(instructions);
    store->setGlobalContext(context);
    QCOMPARE(store->effectiveInstructions(), expected);
    // Pins the separator by its UTF-8 size: 46 characters, of which the curly apostrophe takes
    // three bytes, give 48. A straight apostrophe would give 46.
    QCOMPARE(QStringLiteral("\nContexte personnel global de l’utilisateur :\n").toUtf8().size(), 48);
}

// The current project comes from the selected conversation, whatever the filter shows. It is empty
// when nothing is selected or when the conversation's project id matches no project.
void ProjectsTest::currentProjectIgnoresTheFilter()
{
    StoreFixture world;
    world.markMigrated();
    Project p(QStringLiteral("P"));
    Project other(QStringLiteral("Q"));
    Conversation inP = StoreFixture::conversation(QStringLiteral("dans P"));
    inP.projectID = p.id;
    Conversation orphan = StoreFixture::conversation(QStringLiteral("projet supprimé"));
    // A fresh id that no project in the library has, as after the project was deleted.
    orphan.projectID = QUuid::createUuid();
    orphan.updated = inP.updated - 10;
    world.writeLibrary({inP, orphan}, {p, other});
    auto store = world.makeStore();
    store->setProjectFilter(other.id);
    QCOMPARE(store->currentProject()->id, p.id);
    store->setSelectedID(orphan.id);
    QCOMPARE(store->currentProject(), std::nullopt);
    store->setSelectedID(std::nullopt);
    QCOMPARE(store->currentProject(), std::nullopt);
}

void ProjectsTest::openProjectKeepsOrChangesTheSelection_data()
{
    QTest::addColumn<QString>("selectedState");
    QTest::addColumn<bool>("keeps");
    QTest::newRow("active in P") << "active-P" << true;
    QTest::newRow("active elsewhere") << "active-other" << false;
    QTest::newRow("archived in P") << "archived-P" << false;
    QTest::newRow("trashed in P") << "trashed-P" << false;
}

// Opening a project keeps the selection only if that conversation is active and in the project.
// Otherwise the selection moves to an active conversation of the project, here the one updated at
// 500 rather than the chosen one at 100.
void ProjectsTest::openProjectKeepsOrChangesTheSelection()
{
    QFETCH(QString, selectedState);
    QFETCH(bool, keeps);
    StoreFixture world;
    world.markMigrated();
    Project p(QStringLiteral("P"));
    Project other(QStringLiteral("Autre"));
    Conversation newestInP = StoreFixture::conversation(QStringLiteral("première de P"));
    newestInP.projectID = p.id;
    newestInP.updated = 500;
    Conversation chosen = StoreFixture::conversation(QStringLiteral("choisie"));
    chosen.updated = 100;
    // The suffix of the row's state picks the project and its prefix the state: "archived-P" is
    // archived in P, while "active-other" belongs to the other project.
    chosen.projectID = selectedState.endsWith(QLatin1String("-P")) ? p.id : other.id;
    if (selectedState.startsWith(QLatin1String("archived")))
        chosen.archived = true;
    if (selectedState.startsWith(QLatin1String("trashed")))
        chosen.trashedAt = 100;
    world.writeLibrary({newestInP, chosen}, {p, other});
    auto store = world.makeStore();
    store->setSelectedID(chosen.id);
    // Mode and search start away from their defaults so that the resets checked below can be seen.
    store->setHistoryMode(QStringLiteral("trash"));
    store->setSearch(QStringLiteral("quelque chose"));
    QSignalSpy saves(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);

    store->openProject(p.id);
    QCOMPARE(store->projectFilter(), p.id);
    QCOMPARE(store->historyMode(), QStringLiteral("active"));
    QCOMPARE(store->search(), QString());
    QCOMPARE(store->selectedID(), keeps ? chosen.id : newestInP.id);
    // A save still under way would signal after the count, so wait first. Opening a project
    // changes the view, not the library.
    store->waitForSaves();
    QCOMPARE(saves.count(), 0);

    // All projects keeps any active selection.
    store->openProject(std::nullopt);
    QCOMPARE(store->projectFilter(), std::nullopt);
    QCOMPARE(store->selectedID(), keeps ? chosen.id : newestInP.id);
}

// A project with nothing to select gets a new conversation, which is selected and saved: one
// existing plus one created makes two, in memory and in the file.
void ProjectsTest::openProjectWithoutConversationsCreatesOne()
{
    StoreFixture world;
    world.markMigrated();
    Project empty(QStringLiteral("Vide"));
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("hors projet"))}, {empty});
    auto store = world.makeStore();
    store->openProject(empty.id);
    QCOMPARE(store->conversations().size(), 2);
    QCOMPARE(store->selected()->projectID, empty.id);
    store->waitForSaves();
    QCOMPARE(Library::decode(world.readFile(world.libraryPath())).conversations.size(), 2);
}

// The name is stored as given, spaces included. Creating a project filters on it and selects a
// conversation in it, but leaves the search alone, unlike openProject, which clears it.
void ProjectsTest::createProjectKeepsNameAndSearch()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))}, {Project(QStringLiteral("Premier"))});
    auto store = world.makeStore();
    store->setSearch(QStringLiteral("reste"));
    store->createProject(QStringLiteral("  Jardin  "), QStringLiteral("Parle de plantes."));
    QCOMPARE(store->projects().size(), 2);
    const Project created = store->projects().last();
    QCOMPARE(created.name, QStringLiteral("  Jardin  "));
    QCOMPARE(created.instructions, QStringLiteral("Parle de plantes."));
    QCOMPARE(created.sourceID, std::nullopt);
    QCOMPARE(store->projectFilter(), created.id);
    QCOMPARE(store->selected()->projectID, created.id);
    QCOMPARE(store->search(), QStringLiteral("reste"));
    store->waitForSaves();
    QCOMPARE(Library::decode(world.readFile(world.libraryPath())).projects.size(), 2);
}

// Assignment acts on the selected conversation. It is refused while that conversation is being
// answered, and does nothing without a selection; neither case may cause a save.
void ProjectsTest::assignProjectRules()
{
    StoreFixture world;
    world.markMigrated();
    Project p(QStringLiteral("P"));
    Conversation c = StoreFixture::conversation(QStringLiteral("c"));
    c.projectID = p.id;
    c.updated = 42;
    world.writeLibrary({c}, {p});
    auto store = world.makeStore();
    QSignalSpy saves(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);

    bool cancelled = false;
    auto task = startAnswer(*store, c.id, false, &cancelled);
    store->assignProject(std::nullopt);
    QCOMPARE(store->conversations().at(0).projectID, p.id);
    store->waitForSaves();
    QCOMPARE(saves.count(), 0);
    store->stopConversation(c.id);
    // The answer must have ended before the next assignment, which would otherwise be refused like
    // the first.
    QTRY_VERIFY(task->isFinished());

    // With the filter on the old project, the conversation leaves the visible list when it is
    // moved out, yet it stays selected.
    store->setProjectFilter(p.id);
    store->assignProject(std::nullopt);
    QCOMPARE(store->conversations().at(0).projectID, std::nullopt);
    // Moving a conversation is not activity: its time stays 42, so its place by date does not
    // change.
    QCOMPARE(store->conversations().at(0).updated, 42.0);
    QCOMPARE(store->selectedID(), c.id);
    QVERIFY(store->visibleConversations().isEmpty());
    store->waitForSaves();
    QCOMPARE(saves.count(), 1);

    store->setSelectedID(std::nullopt);
    store->assignProject(p.id);
    store->waitForSaves();
    QCOMPARE(saves.count(), 1);
}

// An unknown id changes nothing and saves nothing. For a known one, only the instructions are
// replaced, untrimmed; name and source id must survive.
void ProjectsTest::updateProjectReplacesOnlyKnownProjects()
{
    StoreFixture world;
    world.markMigrated();
    Project p(QStringLiteral("P"));
    p.sourceID = QStringLiteral("codex-project:1");
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))}, {p});
    auto store = world.makeStore();
    QSignalSpy saves(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);
    store->updateProject(QUuid::createUuid(), QStringLiteral("x"));
    store->waitForSaves();
    QCOMPARE(saves.count(), 0);
    store->updateProject(p.id, QStringLiteral("  nouvelles  "));
    store->waitForSaves();
    QCOMPARE(saves.count(), 1);
    QCOMPARE(store->projects().at(0).instructions, QStringLiteral("  nouvelles  "));
    QCOMPARE(store->projects().at(0).sourceID, p.sourceID);
    QCOMPARE(store->projects().at(0).name, QStringLiteral("P"));
}

// Runs without a display. The .moc include below is needed because the Q_OBJECT class is declared
// in this source file.
QTEST_GUILESS_MAIN(ProjectsTest)
#include "ProjectsTest.moc"
