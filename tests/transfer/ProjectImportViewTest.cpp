/*
 * Drives the project import window: what it lists, what it shows on failure, and what happens when
 * it is closed early or a row is clicked. Projects and threads are put in a CodexHome, the view
 * reads them on opening, and rows() gives back the labels of its list. A click hands the project
 * to the store, which goes on importing after the window has closed, so the end result is read
 * from the store and not from the view.
 */
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/transfer/widgets/ProjectImportView.h"
#include "tests/store/StoreFixture.h"
#include "tests/support/CodexHome.h"

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QProgressBar>
#include <QStandardItemModel>
#include <QTest>

namespace {

// As the factory fills the local `view` by reference, it must run before open() returns. The
// result is null if no view is left by then.
ProjectImportView *openWindow(AssistantStore *store)
{
    QPointer<ProjectImportView> view;
    ZefraWindows::open(QStringLiteral("ProjectImportView"), QStringLiteral("Importer un projet"), {480, 400}, {},
                       [store, &view] {
                           view = new ProjectImportView(store);
                           return view.data();
                       });
    return view;
}

// Reads the display role through the list's model, in row order, so the cases compare the text of
// the rows and not the data behind them.
QStringList rows(const ProjectImportView &view)
{
    QStringList labels;
    const QAbstractItemModel *model = view.list()->model();
    for (int row = 0; row < model->rowCount(); ++row)
        labels.append(model->index(row, 0).data().toString());
    return labels;
}

} // namespace

class ProjectImportViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { qputenv("TAVREL_CODEX_PATH", FAKE_CODEX_PATH); }
    void cleanup()
    {
        ZefraWindows::close(QStringLiteral("ProjectImportView"));
        qunsetenv("TAVREL_CODEX_PATH");
    }

    void emptyList()
    {
        StoreFixture world;
        CodexHome codex;
        // A home that can be read but has no projects: the list stays empty and no error shows,
        // unlike in failureIsShown().
        codex.prepare();
        auto store = world.makeStore();
        ProjectImportView *view = openWindow(store.get());
        QVERIFY(view);
        QTRY_VERIFY(!view->loading());
        QVERIFY(rows(*view).isEmpty());
        QVERIFY(!view->progress()->isVisibleTo(view));
        QVERIFY(!view->errorLabel()->isVisibleTo(view));
    }

    // Names as received, the same name twice, in the stored order.
    void projectsAsReceived()
    {
        StoreFixture world;
        CodexHome codex;
        // The last argument gives the order: "b" is added first with 1, "a" second with 0, so the
        // window must list "a", "b", "c".
        codex.project(QStringLiteral("b"), QStringLiteral("  Même nom"), 1);
        codex.project(QStringLiteral("a"), QStringLiteral("  Même nom"), 0);
        codex.project(QStringLiteral("c"), QStringLiteral("Проект <b>"), 2);
        auto store = world.makeStore();
        ProjectImportView *view = openWindow(store.get());
        QTRY_VERIFY(!view->loading());
        // The leading spaces stay, and "<b>" stays plain characters in the label.
        QCOMPARE(rows(*view), (QStringList{QStringLiteral("  Même nom"), QStringLiteral("  Même nom"),
                                           QStringLiteral("Проект <b>")}));
        // The first two labels are the same, so only the id tells that "a" comes before "b".
        QCOMPARE(view->projects().at(0).id, QStringLiteral("a"));
    }

    void failureIsShown()
    {
        StoreFixture world;
        // No CodexHome is made here, so the read fails. Loading must end all the same, with the
        // message in place of the rows.
        auto store = world.makeStore();
        ProjectImportView *view = openWindow(store.get());
        QTRY_VERIFY(!view->loading());
        QVERIFY(view->errorLabel()->isVisibleTo(view));
        QCOMPARE(view->errorLabel()->text(), QStringLiteral("Les projets Codex locaux sont indisponibles."));
        QVERIFY(rows(*view).isEmpty());
    }

    // Closed while the read waits on a locked database: nothing shown,
    // nothing imported.
    void closingWhileLoading()
    {
        StoreFixture world;
        CodexHome codex;
        codex.project(QStringLiteral("a"), QStringLiteral("Alpha"), 0);
        // Locked before the window opens, so the read is still pending when the window is closed.
        codex.lock();
        auto store = world.makeStore();
        // A QPointer, because the case goes on after the view is deleted: it turns null at that
        // moment.
        QPointer<ProjectImportView> view = openWindow(store.get());
        QVERIFY(view->loading());
        ZefraWindows::close(QStringLiteral("ProjectImportView"));
        // The deletion may come after close() returns, so it is waited for. Only then is the lock
        // released, so that the read can end with no view left to take its reply.
        QTRY_VERIFY(!view);
        codex.release();
        QVERIFY(store->projects().isEmpty());
        QVERIFY(!store->importing());
        // Closing early counts as a cancel, not as a failure: the store has no error to report.
        QCOMPARE(store->errorMessage(), std::nullopt);
    }

    void clickImportsAndCloses()
    {
        StoreFixture world;
        world.markMigrated();
        CodexHome codex;
        codex.project(QStringLiteral("a"), QStringLiteral("Alpha"), 0);
        // The third argument ties the thread to project "a", so importing the project must bring
        // this thread along.
        codex.thread(QStringLiteral("t1"), QStringLiteral("Un"), QStringLiteral("a"), 1,
                     {{QStringLiteral("user"), QStringLiteral("Q")}});
        auto store = world.makeStore();
        QPointer<ProjectImportView> view = openWindow(store.get());
        QTRY_VERIFY(!view->loading());
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view->window(), TAVREL_TEST_WAIT_MS));
        const QRect first = view->list()->visualRect(view->list()->model()->index(0, 0));
        // The rectangle is in viewport coordinates, so the viewport gets the click.
        QTest::mouseClick(view->list()->viewport(), Qt::LeftButton, {}, first.center());
        // Closed as soon as the click returns; the import itself may take longer, so the store is
        // waited for next.
        QVERIFY(!ZefraWindows::isOpen(QStringLiteral("ProjectImportView")));
        QTRY_VERIFY(!store->importing());
        QCOMPARE(store->projects().size(), 1);
        QCOMPARE(store->projects().first().name, QStringLiteral("Alpha"));
        // The project's thread arrives as a conversation that keeps the thread id as its source
        // identifier.
        QCOMPARE(store->conversations().first().sourceID, std::optional<QString>(QStringLiteral("t1")));
    }
};

QTEST_MAIN(ProjectImportViewTest)
#include "ProjectImportViewTest.moc"
