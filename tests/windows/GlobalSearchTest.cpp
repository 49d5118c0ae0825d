/*
 * Tests the global search window, from typing to the hits it shows and the windows a chosen hit
 * opens. A change of the query or of the trash box waits out the debounce, then searchStarted is
 * emitted with the query and the trash flag, and the search runs on the shared background pool.
 * Its hits come back to the main thread and are announced by hitsChanged, unless a newer search
 * has overtaken them. The face follows the query at once, while hits arrive later, so checks on
 * hits poll and several checks on the face do not.
 */
#include "Tavrel/conversations/TavrelSearchIndex.h"
#include "Tavrel/conversations/widgets/ConversationWindows.h"
#include "Tavrel/conversations/widgets/TavrelDocumentView.h"
#include "Tavrel/conversations/widgets/TavrelGlobalSearchView.h"
#include "Tavrel/conversations/widgets/TavrelSearchHitRow.h"
#include "Tavrel/platform/BackgroundPool.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "WindowsFixture.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QLabel>
#include <QMutex>
#include <QStackedWidget>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <atomic>

namespace {

// Gives null when the window is not registered, so a caller can check it with QVERIFY. With the
// window already open, it returns the view that is there.
TavrelGlobalSearchView *openSearch(AssistantStore *store)
{
    TavrelGlobalSearchView::open(store);
    ZefraWindowController *controller = ZefraWindows::controller(QStringLiteral("global-search"));
    return controller ? controller->window()->findChild<TavrelGlobalSearchView *>() : nullptr;
}

// A hit inside a conversation, with no document, project or excerpt; tests add those fields to get
// the other kinds.
TavrelSearchHit hitNamed(const QString &title)
{
    TavrelSearchHit hit;
    hit.id = title;
    hit.title = title;
    hit.location = QStringLiteral("Conversations");
    hit.conversationID = QUuid::createUuid();
    return hit;
}

// A library with a conversation, a message, a document and a project.
struct SearchWorld : WindowsFixture {
    // Kept as members so that tests can compare the ids of hits and windows with the seeded ones.
    Conversation conversation;
    TavrelDocument document{QStringLiteral("plan.txt"), QStringLiteral("Le plan du jardin potager")};

    // The base fixture is built first, so the store exists here. The word "jardin" is spread over
    // the project, the message, the document and the other two conversations, while "potager"
    // occurs only in the first conversation's title and its document.
    SearchWorld()
    {
        Project project(QStringLiteral("Jardin"));
        project.instructions = QStringLiteral("Tout sur le jardin");
        store->setProjects({project});
        conversation.title = QStringLiteral("Potager d’été");
        conversation.projectID = project.id;
        conversation.messages = {
            ChatMessage(QStringLiteral("user"), QStringLiteral("Quand planter les tomates du jardin ?"))};
        conversation.documents = QList<TavrelDocument>{document};
        Conversation archived;
        archived.title = QStringLiteral("Ancien jardin");
        archived.archived = true;
        Conversation trashed;
        trashed.title = QStringLiteral("Jardin jeté");
        // Having a value here is what puts the conversation in the trash; the tests never look at
        // the time itself.
        trashed.trashedAt = 800000000.0;
        store->setConversations({conversation, archived, trashed});
    }
};

} // namespace

class GlobalSearchTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void openingTwiceKeepsTheSameView()
    {
        SearchWorld world;
        TavrelGlobalSearchView *view = openSearch(world.store.get());
        QVERIFY(view);
        QCOMPARE(view->debounce(), std::chrono::milliseconds(180));
        QCOMPARE(view->window()->windowTitle(), QStringLiteral("Recherche globale"));
        // Typed text serves as a marker: a view built anew by the second opening would have lost
        // it.
        QTest::keyClicks(view->findChild<QLineEdit *>(QStringLiteral("searchField")), QStringLiteral("jar"));
        QCOMPARE(openSearch(world.store.get()), view);
        QCOMPARE(view->query(), QStringLiteral("jar"));
        QCOMPARE(ZefraWindows::controllers().size(), 1);
    }

    void burstOfKeystrokesStartsOneSearch()
    {
        SearchWorld world;
        TavrelGlobalSearchView *view = openSearch(world.store.get());
        // Long enough that 50 ms gaps never reach it, even on a slow machine.
        view->setDebounce(std::chrono::milliseconds(1500));
        // Attached after the window is opened and still in time, because the opening search starts
        // from the event loop and not inside open.
        QSignalSpy started(view, &TavrelGlobalSearchView::searchStarted);
        QSignalSpy changed(view, &TavrelGlobalSearchView::hitsChanged);
        QTRY_COMPARE(started.size(), 1); // the opening search of the empty query
        QCOMPARE(started.at(0).at(0).toString(), QString());

        auto *field = view->findChild<QLineEdit *>(QStringLiteral("searchField"));
        // Five letters 50 ms apart take about 250 ms, and each one restarts the 1500 ms wait, so
        // no search may start within the loop.
        for (const QChar letter : QStringLiteral("jardi")) {
            QTest::keyClick(field, letter.toLatin1());
            QTest::qWait(50);
        }
        QCOMPARE(started.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(started.size(), 2, 10000);
        // Leaves time for a surplus search to show up before the count is checked again.
        QTest::qWait(50);
        QCOMPARE(started.size(), 2);
        QCOMPARE(started.at(1).at(0).toString(), QStringLiteral("jardi"));
        QCOMPARE(started.at(1).at(1).toBool(), false);
        QTRY_VERIFY(!view->hits().isEmpty());
        QCOMPARE(view->face(), TavrelGlobalSearchView::Face::results);
        // The trashed conversation is searched only on request.
        for (const TavrelSearchHit &hit : view->hits())
            QVERIFY(hit.title != QStringLiteral("Jardin jeté"));

        view->setDebounce(std::chrono::milliseconds(10));
        auto *trash = view->findChild<QCheckBox *>(QStringLiteral("includeTrash"));
        // Clicks near the left edge, where the box is drawn. The default centre of the widget can
        // lie beyond the label when the layout stretches it, and such a click would not toggle
        // anything.
        QTest::mouseClick(trash, Qt::LeftButton, {}, QPoint(8, trash->height() / 2));
        // Ticking the box is enough to search again with the same query; no key is pressed.
        QTRY_COMPARE(started.size(), 3);
        QCOMPARE(started.last().at(1).toBool(), true);
        QTRY_VERIFY(std::any_of(view->hits().cbegin(), view->hits().cend(), [](const TavrelSearchHit &hit) {
            return hit.location == QStringLiteral("Corbeille");
        }));
    }

    void slowEarlierResultNeverReplacesANewerOne()
    {
        SearchWorld world;
        TavrelGlobalSearchView *view = openSearch(world.store.get());
        view->setDebounce(std::chrono::milliseconds(1));
        // Shared ownership, since the search function may still be running on a pool thread after
        // this test has returned and its locals are gone.
        auto release = std::make_shared<QSemaphore>();
        auto slowEnded = std::make_shared<std::atomic<bool>>(false);
        // The newer search runs while the slow one holds a thread: on a
        // machine of one core the pool has only that one. A failed check must
        // not leave it held either, or every later search would queue behind it.
        QThreadPool &pool = BackgroundPool::shared();
        const int threads = pool.maxThreadCount();
        pool.setMaxThreadCount(std::max(threads, 2));
        // Runs on every way out, including a failed check. The large count lets through any search
        // still waiting on the semaphore, then the pool gets its former size back.
        const auto restore = qScopeGuard([&pool, threads, release] {
            release->release(1000);
            pool.setMaxThreadCount(threads);
        });
        // Stands in for the real search and runs on a pool thread, so it touches only its
        // arguments and the two shared objects. "lent" blocks until released, the empty query
        // finds nothing, and other queries answer at once.
        view->setSearch([release, slowEnded](const QString &query, const QList<Conversation> &, const QList<Project> &,
                                             bool) -> QList<TavrelSearchHit> {
            if (query == QLatin1String("lent")) {
                release->acquire();
                *slowEnded = true;
                return {hitNamed(QStringLiteral("ancien"))};
            }
            if (query.isEmpty())
                return {};
            return {hitNamed(QStringLiteral("récent"))};
        });
        QSignalSpy started(view, &TavrelGlobalSearchView::searchStarted);
        QSignalSpy changed(view, &TavrelGlobalSearchView::hitsChanged);
        auto *field = view->findChild<QLineEdit *>(QStringLiteral("searchField"));

        field->setText(QStringLiteral("lent"));
        // Waits until the slow search has really started. Changing the text earlier would only
        // restart the debounce, and "lent" would never run.
        QTRY_VERIFY(std::any_of(started.cbegin(), started.cend(), [](const QList<QVariant> &args) {
            return args.at(0).toString() == QLatin1String("lent");
        }));
        field->setText(QStringLiteral("vite"));
        // "lent" is still blocked and the empty query gives no hits, so a single hit can come only
        // from "vite".
        QTRY_COMPARE(view->hits().size(), 1);
        QCOMPARE(view->hits().first().title, QStringLiteral("récent"));
        const int shownChanges = int(changed.size());

        release->release();
        // The flag is set just before the slow search returns, so at this point its result may not
        // have been delivered yet.
        QTRY_VERIFY(slowEnded->load());
        // Let the late result reach the main thread, where it must be dropped.
        QTest::qWait(50);
        QCoreApplication::processEvents();
        QCOMPARE(view->hits().first().title, QStringLiteral("récent"));
        // An overtaken result must not even be announced: the number of hitsChanged signals stays
        // the same, not just the title.
        QCOMPARE(int(changed.size()), shownChanges);
    }

    void facesFollowTheQuery()
    {
        SearchWorld world;
        TavrelGlobalSearchView *view = openSearch(world.store.get());
        view->setDebounce(std::chrono::milliseconds(1));
        auto *field = view->findChild<QLineEdit *>(QStringLiteral("searchField"));
        QCOMPARE(view->face(), TavrelGlobalSearchView::Face::introduction);
        // A query of blanks counts as empty and keeps the introduction.
        field->setText(QStringLiteral("  \t "));
        QCOMPARE(view->face(), TavrelGlobalSearchView::Face::introduction);
        field->setText(QStringLiteral("introuvable"));
        // Checked without waiting: a query with text and no hits in hand shows this face even
        // before its search has run.
        QCOMPARE(view->face(), TavrelGlobalSearchView::Face::noResults);
        field->setText(QStringLiteral("potager"));
        QTRY_COMPARE(view->face(), TavrelGlobalSearchView::Face::results);
        // Cleared: the introduction at once, although the old hits remain.
        field->clear();
        QCOMPARE(view->face(), TavrelGlobalSearchView::Face::introduction);
        QVERIFY(!view->hits().isEmpty());
    }

    void aSearchDuringTheLoadWaitsForTheLibrary()
    {
        WindowsFixture world;
        // Holds the decoding of the library back until gate.open(), which keeps the store loading
        // for as long as the checks need.
        WindowsFixture::HeldDecode gate;
        const Conversation potager = world.loadingStoreWith(QStringLiteral("Potager d’été"),
                                                            QStringLiteral("Quand planter les tomates ?"), gate);
        QVERIFY(world.store->loading());

        TavrelGlobalSearchView *view = openSearch(world.store.get());
        view->setDebounce(std::chrono::milliseconds(1));
        QSignalSpy started(view, &TavrelGlobalSearchView::searchStarted);
        QList<bool> startedWhileLoading;
        // Records the loading state at the moment each search starts; looking at the store
        // afterwards could not tell whether one had started too early.
        connect(view, &TavrelGlobalSearchView::searchStarted, this,
                [&] { startedWhileLoading.append(world.store->loading()); });
        view->findChild<QLineEdit *>(QStringLiteral("searchField"))->setText(QStringLiteral("potager"));
        // A quiet face, and no search over the part of the library in memory.
        QCOMPARE(view->face(), TavrelGlobalSearchView::Face::loading);
        auto *faces = view->findChild<QStackedWidget *>(QStringLiteral("results"));
        // Looks only in the page on show, so a placeholder title on a hidden page cannot satisfy
        // the check.
        QCOMPARE(faces->currentWidget()->findChild<QLabel *>(QStringLiteral("placeholderTitle"))->text(),
                 QStringLiteral("Chargement de la bibliothèque…"));

        gate.open();
        QTRY_VERIFY_WITH_TIMEOUT(!world.store->loading(), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(view->face(), TavrelGlobalSearchView::Face::results, 60000);
        // The query typed during the load is searched once loading ends, without another
        // keystroke.
        QCOMPARE(started.last().at(0).toString(), QStringLiteral("potager"));
        QVERIFY(!startedWhileLoading.contains(true));
        QCOMPARE(view->hits().first().conversationID, std::optional<QUuid>(potager.id));
        QCOMPARE(view->hits().first().title, potager.title);
    }

    void rowIconsFollowTheKindOfHit()
    {
        TavrelSearchHit project;
        project.projectID = QUuid::createUuid();
        QCOMPARE(TavrelSearchHitRow::symbolFor(project), QStringLiteral("folder"));
        TavrelSearchHit message = hitNamed(QStringLiteral("m"));
        QCOMPARE(TavrelSearchHitRow::symbolFor(message), QStringLiteral("tavrel-bubble"));
        TavrelSearchHit document = message;
        // The copy still has its conversation id, so this shows that a document id takes
        // precedence when the icon is chosen.
        document.documentID = QUuid::createUuid();
        QCOMPARE(TavrelSearchHitRow::symbolFor(document), QStringLiteral("text-x-generic"));

        TavrelSearchHit bare = hitNamed(QStringLiteral("Titre"));
        TavrelSearchHitRow twoLines(bare);
        QVERIFY(twoLines.excerptLines(400).isEmpty());
        TavrelSearchHit wordy = bare;
        // Puts a space after every nine letters, giving 222 groups and two letters left over, so
        // the excerpt can wrap between words and is far too long for three lines.
        wordy.excerpt =
            QString(2000, u'a').replace(QRegularExpression(QStringLiteral("(a{9})")), QStringLiteral("\\1 "));
        TavrelSearchHitRow three(wordy);
        const QStringList lines = three.excerptLines(300);
        QCOMPARE(lines.size(), 3);
        // 0x2026 is the ellipsis character, which marks that the excerpt was cut at the third
        // line.
        QVERIFY(lines.last().endsWith(QChar(0x2026)));
        QVERIFY(three.heightForWidth(300) > twoLines.heightForWidth(300));
    }

    void choosingAHitNavigatesAndCloses()
    {
        SearchWorld world;
        ConversationWindows::install(world.store.get());
        // Moves the selection to another conversation, so that the selectedID check below proves
        // the click changed it.
        world.store->newConversation();
        TavrelGlobalSearchView *view = openSearch(world.store.get());
        view->setDebounce(std::chrono::milliseconds(1));
        view->findChild<QLineEdit *>(QStringLiteral("searchField"))->setText(QStringLiteral("potager"));
        // QUuid prints lower-case digits and object names are matched case-sensitively, hence
        // toUpper.
        const QString rowName = QStringLiteral("hit-") + world.document.id.toString(QUuid::WithoutBraces).toUpper();
        QTRY_VERIFY(view->findChild<TavrelSearchHitRow *>(rowName));
        auto *row = view->findChild<TavrelSearchHitRow *>(rowName);
        QTest::mouseClick(row, Qt::LeftButton);

        QCOMPARE(world.store->selectedID(), std::optional<QUuid>(world.conversation.id));
        QVERIFY(world.store->searchNavigation());
        QCOMPARE(world.store->searchNavigation()->conversationID, world.conversation.id);
        QVERIFY(ZefraWindows::isOpen(TavrelDocumentView::windowIdentifier(world.document.id)));
        QTRY_VERIFY(!ZefraWindows::isOpen(QStringLiteral("global-search")));

        // Unlike opening twice, closing drops the state: the new view starts with no query and the
        // trash box unticked.
        TavrelGlobalSearchView *again = openSearch(world.store.get());
        QCOMPARE(again->query(), QString());
        QVERIFY(!again->includeTrash());
    }
};

// Expands to a main that creates the QApplication before any test runs; widgets cannot be built
// without one.
QTEST_MAIN(GlobalSearchTest)
#include "GlobalSearchTest.moc"
