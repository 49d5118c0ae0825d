/*
 * Tests the form that creates a project, the editor of a project's instructions and the document
 * windows. Windows are looked up by a string identifier, and opening one that is already open
 * keeps the existing window with its contents. The form writes to the store only through its
 * create button, and the editor writes to the project it had when it was opened. Opening windows
 * from the store, by navigate or showDocument, is tested after ConversationWindows::install has
 * been called on that store.
 */
#include "Tavrel/conversations/TavrelSearchHit.h"
#include "Tavrel/conversations/widgets/ConversationWindows.h"
#include "Tavrel/conversations/widgets/ProjectPromptView.h"
#include "Tavrel/conversations/widgets/ProjectSheet.h"
#include "Tavrel/conversations/widgets/TavrelDocumentView.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "WindowsFixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

namespace {

// Null means that no window is registered under this identifier; the tests use it to check that
// one was opened.
QWidget *windowOf(const QString &identifier)
{
    ZefraWindowController *controller = ZefraWindows::controller(identifier);
    return controller ? controller->window() : nullptr;
}

// Searches all descendants of the window, so callers need not know which view or layout holds the
// control. A missing one stops the run instead of returning null.
template <typename T> T *projectPart(QWidget *root, const char *name)
{
    T *found = root->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no %s", name);
    return found;
}

// A project with one conversation in it, selected.
QUuid seedProject(AssistantStore &store, const QString &name, const QString &instructions)
{
    Project project(name);
    project.instructions = instructions;
    store.setProjects({project});
    Conversation conversation;
    conversation.title = QStringLiteral("Dans le projet");
    // This link together with the selection below makes the project the current one, which is how
    // the editor finds it when given only a store.
    conversation.projectID = project.id;
    store.setConversations({conversation});
    store.select(conversation.id);
    return project.id;
}

} // namespace

class ProjectWindowsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void formCreatesAndSelectsAProject()
    {
        WindowsFixture world;
        ProjectSheet::open(world.store.get());
        QWidget *window = windowOf(QStringLiteral("new-project"));
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QStringLiteral("Nouveau projet"));
        auto *name = projectPart<QLineEdit>(window, "projectName");
        auto *create = projectPart<QPushButton>(window, "createButton");
        QVERIFY(!create->isEnabled());
        QTest::keyClicks(name, QStringLiteral("   "));
        // Three blanks are not a name: the button looks at the trimmed text.
        QVERIFY(!create->isEnabled());
        QTest::keyClick(name, Qt::Key_Return); // no submit action
        QVERIFY(world.store->projects().isEmpty());

        name->clear();
        QTest::keyClicks(name, QStringLiteral("  Voyage  "));
        QVERIFY(create->isEnabled());
        // Even with a valid name, Return creates nothing; only the click on the button below does.
        QTest::keyClick(name, Qt::Key_Return);
        QVERIFY(world.store->projects().isEmpty());
        // The outer blanks and the line break are there to show the difference: the name is stored
        // trimmed, as "Voyage", the instructions exactly as typed.
        projectPart<QPlainTextEdit>(window, "projectInstructions")->setPlainText(QStringLiteral("  Budget serré\n"));
        QTest::mouseClick(create, Qt::LeftButton);

        QCOMPARE(world.store->projects().size(), 1);
        const Project project = world.store->projects().first();
        QCOMPARE(project.name, QStringLiteral("Voyage"));
        QCOMPARE(project.instructions, QStringLiteral("  Budget serré\n"));
        // Creating a project also makes it the filter and leaves a conversation of that project
        // selected, so currentProject agrees with both.
        QCOMPARE(world.store->projectFilter(), std::optional<QUuid>(project.id));
        QVERIFY(world.store->selected());
        QCOMPARE(world.store->selected()->projectID, std::optional<QUuid>(project.id));
        QCOMPARE(world.store->currentProject()->id, project.id);
        QTRY_VERIFY(!ZefraWindows::isOpen(QStringLiteral("new-project")));
    }

    // One column, 16 between rows, as high as its content: the window's
    // default height leaves the room below the buttons empty.
    void formIsOneColumnAsHighAsItsContent()
    {
        WindowsFixture world;
        ProjectSheet::open(world.store.get());
        QWidget *window = windowOf(QStringLiteral("new-project"));
        window->show();
        // Positions and sizes are settled only once the window is on screen, so nothing is
        // measured before this.
        QVERIFY(QTest::qWaitForWindowExposed(window, TAVREL_TEST_WAIT_MS));
        auto *sheet = window->findChild<ProjectSheet *>();
        QWidget *name = projectPart<QLineEdit>(window, "projectName");
        QWidget *instructions = projectPart<QPlainTextEdit>(window, "projectInstructions");
        QWidget *cancel = projectPart<QPushButton>(window, "cancelButton");
        // Both helpers convert to the sheet's coordinates, since the controls may have different
        // parents and their own y values could not be compared.
        const auto top = [sheet](QWidget *w) { return w->mapTo(sheet, QPoint(0, 0)).y(); };
        // Uses y = height, the first row below the widget, so top minus bottom is exactly the gap
        // between two controls.
        const auto bottom = [sheet](QWidget *w) { return w->mapTo(sheet, QPoint(0, w->height())).y(); };
        QCOMPARE(top(instructions) - bottom(name) > 16, true); // the label between them
        // Accepts a gap from 14 to 18.
        QVERIFY(qAbs(top(cancel) - bottom(instructions) - 16) <= 2); // the style's button margin
        QCOMPARE(instructions->height(), 180);
        // The form is 500 wide with 24 on each side, which leaves 452 for the editor.
        QCOMPARE(instructions->width(), 500 - 2 * 24);
        // The form ends 24 below its buttons, well above the window's bottom.
        QVERIFY(bottom(cancel) + 24 < window->height() - 100);
    }

    void cancelStoresNothing()
    {
        WindowsFixture world;
        ProjectSheet::open(world.store.get());
        QWidget *window = windowOf(QStringLiteral("new-project"));
        QTest::keyClicks(projectPart<QLineEdit>(window, "projectName"), QStringLiteral("Rien"));
        QTest::mouseClick(projectPart<QPushButton>(window, "cancelButton"), Qt::LeftButton);
        QTRY_VERIFY(!ZefraWindows::isOpen(QStringLiteral("new-project")));
        // Looked at after the window has gone, so a project stored while closing would be noticed
        // too.
        QVERIFY(world.store->projects().isEmpty());
    }

    // Escape cancels the form, as its cancel button does.
    void escapeCancelsTheForm()
    {
        WindowsFixture world;
        ProjectSheet::open(world.store.get());
        QWidget *window = windowOf(QStringLiteral("new-project"));
        auto *name = projectPart<QLineEdit>(window, "projectName");
        QTest::keyClicks(name, QStringLiteral("Rien"));
        // Sent to the name field, where the focus is while typing, so the key has to travel up
        // from the child to the form.
        QTest::keyClick(name, Qt::Key_Escape);
        QTRY_VERIFY(!ZefraWindows::isOpen(QStringLiteral("new-project")));
        QVERIFY(world.store->projects().isEmpty());
    }

    void editorWritesTheProjectItCaptured()
    {
        WindowsFixture world;
        const QUuid id = seedProject(*world.store, QStringLiteral("Jardin"), QStringLiteral("Plantes"));
        // The view is built inside open, so the project must be seeded and selected before this
        // call.
        ZefraWindows::open(QStringLiteral("ProjectPromptView"), QStringLiteral("Instructions du projet"),
                           [store = world.store.get()] { return new ProjectPromptView(store); });
        QWidget *window = windowOf(QStringLiteral("ProjectPromptView"));
        QCOMPARE(projectPart<QLabel>(window, "projectHeading")->text(), QStringLiteral("Jardin"));
        auto *editor = projectPart<QPlainTextEdit>(window, "projectInstructions");
        QCOMPARE(editor->toPlainText(), QStringLiteral("Plantes"));

        // The selection moves away; the captured project is still written.
        world.store->newConversation();
        // An empty text is a valid value: saving it clears the instructions and does not keep the
        // old ones.
        editor->setPlainText(QString());
        QTest::mouseClick(projectPart<QPushButton>(window, "saveButton"), Qt::LeftButton);
        QCOMPARE(world.store->projects().first().id, id);
        QCOMPARE(world.store->projects().first().instructions, QString());
        QTRY_VERIFY(!ZefraWindows::isOpen(QStringLiteral("ProjectPromptView")));
    }

    void editorWithoutProjectOnlyCloses()
    {
        WindowsFixture world;
        ZefraWindows::open(QStringLiteral("ProjectPromptView"), QStringLiteral("Instructions du projet"),
                           [store = world.store.get()] { return new ProjectPromptView(store); });
        QWidget *window = windowOf(QStringLiteral("ProjectPromptView"));
        // With no current project, the heading falls back to a general word and the editor starts
        // empty.
        QCOMPARE(projectPart<QLabel>(window, "projectHeading")->text(), QStringLiteral("Projet"));
        QCOMPARE(projectPart<QPlainTextEdit>(window, "projectInstructions")->toPlainText(), QString());
        // Saving is still allowed in this state; it closes the window and must not create a
        // project.
        QTest::mouseClick(projectPart<QPushButton>(window, "saveButton"), Qt::LeftButton);
        QTRY_VERIFY(!ZefraWindows::isOpen(QStringLiteral("ProjectPromptView")));
        QVERIFY(world.store->projects().isEmpty());
    }

    void projectHitOpensOneEditorPerProject()
    {
        WindowsFixture world;
        ConversationWindows::install(world.store.get());
        const QUuid id = seedProject(*world.store, QStringLiteral("Cuisine"), QStringLiteral("Recettes"));
        // With no conversation left to select, the project has to come from the hit itself.
        world.store->setConversations({});
        TavrelSearchHit hit;
        hit.id = QStringLiteral("p-") + id.toString(QUuid::WithoutBraces).toUpper();
        hit.title = QStringLiteral("Cuisine");
        // Only the project id is set, with no conversation or document, which makes this a project
        // hit.
        hit.projectID = id;
        world.store->navigate(hit);
        const QString identifier = ProjectPromptView::searchWindowIdentifier(id);
        // The project's id is part of the identifier, so each project gets an editor window of its
        // own.
        QCOMPARE(identifier, QStringLiteral("project-search-") + id.toString(QUuid::WithoutBraces).toUpper());
        QWidget *window = windowOf(identifier);
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QStringLiteral("Instructions du projet"));
        auto *editor = projectPart<QPlainTextEdit>(window, "projectInstructions");
        QCOMPARE(editor->toPlainText(), QStringLiteral("Recettes"));
        // Unsaved text as a marker: navigating again must bring back this window without reloading
        // the stored instructions.
        editor->setPlainText(QStringLiteral("Tapé"));

        world.store->navigate(hit);
        QCOMPARE(windowOf(identifier), window);
        QCOMPARE(projectPart<QPlainTextEdit>(window, "projectInstructions")->toPlainText(), QStringLiteral("Tapé"));
        // The count shows that the second navigation left no extra window under another
        // identifier.
        QCOMPARE(ZefraWindows::controllers().size(), 1);
    }

    void documentWindowIsOnePerDocument()
    {
        WindowsFixture world;
        ConversationWindows::install(world.store.get());
        const TavrelDocument first(QStringLiteral("notes.txt"), QStringLiteral("Première ligne\nDeuxième"));
        const TavrelDocument second(QStringLiteral("rapport.pdf"), QStringLiteral("Rapport"));
        world.store->showDocument(first);
        // Same object and so the same id, which is what the window's identifier is made from; the
        // second call must reuse the window.
        world.store->showDocument(first);
        QCOMPARE(ZefraWindows::controllers().size(), 1);
        world.store->showDocument(second);
        QCOMPARE(ZefraWindows::controllers().size(), 2);

        QWidget *window = windowOf(TavrelDocumentView::windowIdentifier(first.id));
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QStringLiteral("notes.txt"));
        auto *text = window->findChild<TavrelDocumentView *>();
        QVERIFY(text);
        QCOMPARE(text->toPlainText(), first.text);
        QVERIFY(text->isReadOnly());
        // Read-only, yet the text can still be selected with the mouse, so it can be copied.
        QVERIFY(text->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(windowOf(TavrelDocumentView::windowIdentifier(second.id))->windowTitle(),
                 QStringLiteral("rapport.pdf"));
    }
};

// QTEST_MAIN runs the private slots one after another in a single process, so each test builds its
// own fixture and store.
QTEST_MAIN(ProjectWindowsTest)
#include "ProjectWindowsTest.moc"
