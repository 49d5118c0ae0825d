/*
 * Drives the Codex thread list window against a fake Codex home, from the first page to the import
 * of a clicked row. Each case fills a CodexHome, makes a store from a StoreFixture, opens the view
 * through ZefraWindows and waits for loading() to turn false before it reads the list. Holding the
 * CodexHome lock keeps a read pending, which lets a case look at the loading state, change the
 * toggle meanwhile or make the read fail. The environment variable and the window are shared by
 * all cases, so init() and cleanup() handle both around each one.
 */
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/transfer/widgets/CodexImportView.h"
#include "Tavrel/transfer/widgets/CodexThreadDelegate.h"
#include "tests/store/StoreFixture.h"
#include "tests/support/CodexHome.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTest>

namespace {

// The factory writes to the local `view` by reference, so it has to run inside open(), not later.
// The QPointer makes the result null, not dangling, if the view is already gone when open()
// returns.
CodexImportView *openCodexWindow(AssistantStore *store)
{
    QPointer<CodexImportView> view;
    ZefraWindows::open(QStringLiteral("CodexImportView"), QStringLiteral("Importer depuis Codex"), {660, 560}, {},
                       [store, &view] {
                           view = new CodexImportView(store);
                           return view.data();
                       });
    return view;
}

// Threads "t0" (oldest) to "t<count-1>" (newest).
void threads(CodexHome &codex, int count, bool archived = false, const QString &prefix = QStringLiteral("t"))
{
    // With a count of 0 the loop adds nothing, and this call alone sets up the home for the empty
    // history.
    codex.prepare();
    // The index is the number in the id and in the title, and also the rank by age: a count of 3
    // gives "t0" to "t2", and the window lists "t2" first.
    for (int index = 0; index < count; ++index)
        codex.thread(prefix + QString::number(index), QStringLiteral("Fil %1").arg(index), {}, index,
                     {{QStringLiteral("user"), QStringLiteral("Q")}}, archived);
}

} // namespace

class CodexImportViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { qputenv("TAVREL_CODEX_PATH", FAKE_CODEX_PATH); }
    // Qt Test calls this after each data row, failed ones included, so a window left open by one
    // row can't reach the next.
    void cleanup()
    {
        // Also reached after clickImportsAndCloses(), whose window is already closed, so close()
        // has to accept an identifier that isn't open.
        ZefraWindows::close(QStringLiteral("CodexImportView"));
        qunsetenv("TAVREL_CODEX_PATH");
    }

    // The rows sit on both sides of the page size of 100: 100 threads fill one page and leave
    // nothing to ask for, 101 leave one thread for a second page.
    void pages_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("firstPage");
        QTest::addColumn<bool>("more");
        QTest::newRow("empty history") << 0 << 0 << false;
        QTest::newRow("exactly one page") << 100 << 100 << false;
        QTest::newRow("one more") << 101 << 100 << true;
    }

    // With 101 threads the first page holds "t100" down to "t1"; the click then appends "t0", the
    // oldest, as the last entry.
    void pages()
    {
        QFETCH(int, count);
        QFETCH(int, firstPage);
        QFETCH(bool, more);
        StoreFixture world;
        CodexHome codex;
        threads(codex, count);
        auto store = world.makeStore();
        CodexImportView *view = openCodexWindow(store.get());
        QTRY_VERIFY(!view->loading());
        QCOMPARE(view->threads().size(), firstPage);
        // isVisibleTo() tells whether the button would show if the view did, so the check doesn't
        // depend on the window being on screen.
        QCOMPARE(view->moreButton()->isVisibleTo(view), more);
        QVERIFY(!view->errorLabel()->isVisibleTo(view));
        if (more) {
            // The database held, the next page stays in flight while it is
            // looked at: a quick reply may otherwise land before the click returns.
            codex.lock();
            QTest::mouseClick(view->moreButton(), Qt::LeftButton);
            // Checked without waiting: the click itself must start the read, and the loading label
            // takes the button's place until the reply is in.
            QVERIFY(view->loading());
            QVERIFY(view->loadingLabel()->isVisibleTo(view));
            QVERIFY(!view->moreButton()->isVisibleTo(view));
            codex.release();
            QTRY_VERIFY(!view->loading());
            QCOMPARE(view->threads().size(), count);
            QCOMPARE(view->threads().last().id, QStringLiteral("t0"));
            QVERIFY(!view->moreButton()->isVisibleTo(view));
        }
    }

    // Searching filters what is loaded, by title, case-insensitively with
    // accents counting, and sends nothing.
    void searchFiltersLoadedThreads()
    {
        StoreFixture world;
        CodexHome codex;
        codex.prepare();
        codex.thread(QStringLiteral("a"), QStringLiteral("Réunion budget"), {}, 1,
                     {{QStringLiteral("user"), QStringLiteral("Q")}});
        codex.thread(QStringLiteral("b"), QStringLiteral("Voyage"), {}, 2,
                     {{QStringLiteral("user"), QStringLiteral("Q")}});
        auto store = world.makeStore();
        CodexImportView *view = openCodexWindow(store.get());
        QTRY_VERIFY(!view->loading());
        // Matches "Réunion budget" although every letter but the first differs in case, "É"
        // against "é" included.
        view->searchField()->setText(QStringLiteral("RÉUNION"));
        // Still not loading right after the text changed, which shows that no new read was
        // started.
        QVERIFY(!view->loading());
        QCOMPARE(view->shownCount(), 1);
        view->searchField()->setText(QStringLiteral("reunion"));
        QCOMPARE(view->shownCount(), 0);
        view->searchField()->clear();
        QCOMPARE(view->shownCount(), 2);
        // threads() holds what was loaded and the filter leaves it alone; only shownCount()
        // follows the search.
        QCOMPARE(view->threads().size(), 2);
    }

    // The toggle changes while the first page waits on a locked database:
    // that page's late reply is dropped.
    void archivesToggleDropsTheLateReply()
    {
        StoreFixture world;
        CodexHome codex;
        threads(codex, 3);
        // The other prefix makes the ids tell which of the two lists a thread came from.
        threads(codex, 2, true, QStringLiteral("archived"));
        // Locked before the window opens, so the first read can't finish before the toggle
        // changes.
        codex.lock();
        auto store = world.makeStore();
        CodexImportView *view = openCodexWindow(store.get());
        QVERIFY(view->loading());
        view->archivesToggle()->setChecked(true);
        codex.release();
        QTRY_VERIFY(!view->loading());
        QStringList ids;
        for (const CodexThread &thread : view->threads())
            ids.append(thread.id);
        // Newest first, and archived threads only: a "t" id here would mean that the first page's
        // reply was taken after the toggle.
        QCOMPARE(ids, (QStringList{QStringLiteral("archived1"), QStringLiteral("archived0")}));
    }

    // A follow-up page that fails keeps what was listed and the cursor; the
    // next try asks for the same page.
    void failedFollowUpKeepsTheList()
    {
        StoreFixture world;
        CodexHome codex;
        threads(codex, 101);
        auto store = world.makeStore();
        CodexImportView *view = openCodexWindow(store.get());
        QTRY_VERIFY(!view->loading());
        // Copied before the failure, to compare with the view's cursor afterwards. It has a value
        // because 101 threads don't fit in one page.
        const std::optional<QString> cursor = view->cursor();
        QVERIFY(cursor);
        codex.lock(); // the read gives up after its busy time-out
        QTest::mouseClick(view->moreButton(), Qt::LeftButton);
        // The read has to wait out its busy time-out before it fails, so this allows 20 seconds
        // instead of the macro's default of 5.
        QTRY_VERIFY_WITH_TIMEOUT(!view->loading(), 20000);
        codex.release();
        QVERIFY(view->errorLabel()->isVisibleTo(view));
        QCOMPARE(view->threads().size(), 100);
        QCOMPARE(view->cursor(), cursor);
        QVERIFY(view->moreButton()->isVisibleTo(view));
        QTest::mouseClick(view->moreButton(), Qt::LeftButton);
        QTRY_VERIFY(!view->loading());
        // 100 kept plus 1 from the repeated request: a cleared list would end with fewer, a
        // restart from the first page would not add just one.
        QCOMPARE(view->threads().size(), 101);
        QVERIFY(!view->errorLabel()->isVisibleTo(view));
    }

    // A row: the title, then its preview, each on at most two lines.
    void rowsShowTitleAndPreviewOnTwoLinesAtMost()
    {
        StoreFixture world;
        CodexHome codex;
        codex.prepare();
        // Four characters, so the two long titles below have 240 and 1600.
        const QString words = QStringLiteral("mot ");
        // The numbers 3, 2 and 1 fix the order, newest first: the short title is row 0, the long
        // one row 1, the longer one row 2.
        codex.thread(QStringLiteral("short"), QStringLiteral("Court"), {}, 3, {});
        codex.thread(QStringLiteral("long"), words.repeated(60), {}, 2, {});
        codex.thread(QStringLiteral("longer"), words.repeated(400), {}, 1, {});
        auto store = world.makeStore();
        CodexImportView *view = openCodexWindow(store.get());
        QTRY_VERIFY(!view->loading());
        QCOMPARE(view->shownCount(), 3);
        QAbstractItemModel *model = view->list()->model();
        QCOMPARE(model->index(0, 0).data(CodexThreadDelegate::TitleRole).toString(), QStringLiteral("Court"));
        QCOMPARE(model->index(0, 0).data(CodexThreadDelegate::PreviewRole).toString(), QStringLiteral("Aperçu Court"));
        const int shortRow = view->list()->sizeHintForIndex(model->index(0, 0)).height();
        const int longRow = view->list()->sizeHintForIndex(model->index(1, 0)).height();
        const int longerRow = view->list()->sizeHintForIndex(model->index(2, 0)).height();
        QVERIFY(longRow > shortRow);
        // The cap itself: 1600 characters get no more height than 240.
        QCOMPARE(longerRow, longRow);
        // Painting the long rows must not spill into the next row.
        QVERIFY(view->list()->visualRect(model->index(1, 0)).bottom() <
                view->list()->visualRect(model->index(2, 0)).top());
    }

    void clickImportsAndCloses()
    {
        StoreFixture world;
        world.markMigrated();
        CodexHome codex;
        threads(codex, 2);
        auto store = world.makeStore();
        CodexImportView *view = openCodexWindow(store.get());
        QTRY_VERIFY(!view->loading());
        // The row's rectangle is read only once the window is exposed, when the list has its real
        // size.
        QVERIFY(QTest::qWaitForWindowExposed(view->window(), TAVREL_TEST_WAIT_MS));
        const QRect first = view->list()->visualRect(view->list()->model()->index(0, 0));
        // visualRect() is in viewport coordinates, so the click goes to the viewport and not to
        // the list widget.
        QTest::mouseClick(view->list()->viewport(), Qt::LeftButton, {}, first.center());
        // The window must be closed by the time the click returns, while the store may still be
        // importing; hence the wait on the store below and no further use of `view`.
        QVERIFY(!ZefraWindows::isOpen(QStringLiteral("CodexImportView")));
        QTRY_VERIFY(!store->importing());
        // Of the two threads "t1" is the newest, so it was the row clicked, and its id is kept as
        // the source identifier.
        QCOMPARE(store->conversations().first().sourceID, std::optional<QString>(QStringLiteral("t1")));
        QCOMPARE(store->conversations().first().title, QStringLiteral("Fil 1"));
    }
};

QTEST_MAIN(CodexImportViewTest)
#include "CodexImportViewTest.moc"
