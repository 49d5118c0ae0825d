/*
 * Opens the import windows at real sizes and measures their content, then checks that Escape
 * closes two of them without importing. A data row names a view, factoryFor() turns the name into
 * a builder, and ZefraWindows::open() runs it under that same name, which later finds the
 * controller and its window. The fixture is a member, made anew in init() and dropped in cleanup()
 * after the windows are closed.
 */
#include "Tavrel/shell/widgets/ZefraHostedContent.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/transfer/widgets/ArchiveImportView.h"
#include "Tavrel/transfer/widgets/CodexImportView.h"
#include "Tavrel/transfer/widgets/PasteImportView.h"
#include "Tavrel/transfer/widgets/ProjectImportView.h"
#include "tests/store/StoreFixture.h"

#include <QLayout>
#include <QTest>

#include <functional>

namespace {

using Factory = std::function<QWidget *(AssistantStore *)>;

// The last return has no test of its own: any name not matched above, a misspelt one included,
// gives a ProjectImportView. A new window needs a branch here as well as its data rows.
Factory factoryFor(const QString &view)
{
    if (view == QLatin1String("ArchiveImportView"))
        return [](AssistantStore *store) { return new ArchiveImportView(store); };
    if (view == QLatin1String("CodexImportView"))
        return [](AssistantStore *store) { return new CodexImportView(store); };
    if (view == QLatin1String("PasteImportView"))
        return [](AssistantStore *store) { return new PasteImportView(store); };
    return [](AssistantStore *store) { return new ProjectImportView(store); };
}

// The lowest edge of the content's visible parts.
int lowestEdge(const QWidget *content)
{
    // Content without a visible child gives 0, so its whole height then counts as empty.
    int lowest = 0;
    // Direct children only, because geometry() is relative to the parent: a grandchild's would be
    // in other coordinates. QRect::bottom() is the last row inside, hence the + 1: a child at y 10
    // with height 20 has bottom 29 and its edge at 30.
    for (const QWidget *child : content->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (child->isVisible())
            lowest = std::max(lowest, child->geometry().bottom() + 1);
    return lowest;
}

} // namespace

// Each import window's content fills its window, whatever its size: no
// band left empty beside or below it.
class ImportWindowsLayoutTest : public QObject {
    Q_OBJECT
    std::unique_ptr<StoreFixture> m_world;

private Q_SLOTS:
    void init()
    {
        qputenv("TAVREL_CODEX_PATH", FAKE_CODEX_PATH);
        m_world = std::make_unique<StoreFixture>();
        m_world->markMigrated();
    }
    void cleanup()
    {
        // keys() gives a list of its own, so closing a window can change the controllers while the
        // loop runs.
        for (const QString &identifier : ZefraWindows::controllers().keys())
            ZefraWindows::close(identifier);
        m_world.reset();
    }

    void contentFillsTheWindow_data()
    {
        QTest::addColumn<QString>("view");
        QTest::addColumn<QSize>("size");
        // Four views at two sizes make eight rows; the view's name is part of each row's name, so
        // a failure tells which window it is.
        for (const char *view : {"ArchiveImportView", "CodexImportView", "PasteImportView", "ProjectImportView"}) {
            QTest::addRow("%s, default size", view) << QString::fromLatin1(view) << ZefraWindows::defaultSize;
            QTest::addRow("%s, enlarged", view) << QString::fromLatin1(view) << QSize(900, 800);
        }
    }
    void contentFillsTheWindow()
    {
        QFETCH(QString, view);
        QFETCH(QSize, size);
        auto store = m_world->makeStore();
        const Factory factory = factoryFor(view);
        ZefraWindows::open(view, ZefraWindows::title(view), size, {},
                           [&factory, &store] { return factory(store.get()); });
        QWidget *window = ZefraWindows::controller(view)->window();
        QVERIFY(QTest::qWaitForWindowExposed(window, TAVREL_TEST_WAIT_MS));
        // Set again once the window is exposed, so the row's size applies whatever size the window
        // opened with.
        window->resize(size);
        auto *hosted = window->findChild<ZefraHostedContent *>();
        QVERIFY(hosted);
        QWidget *content = hosted->content();
        // The host passes its size on to the content through events, so the match is waited for.
        QTRY_COMPARE(content->size(), hosted->size());
        // Applies a pending layout at once; without it the children could still have the geometry
        // of the former size.
        content->layout()->activate();
        // With a content height of 800 and a lowest edge at 784 the band is 16, which passes if
        // the layout's bottom margin is at least 14.
        const int band = content->height() - lowestEdge(content);
        QVERIFY2(band <= content->layout()->contentsMargins().bottom() + 2,
                 qPrintable(QStringLiteral("%1 px empty below the content").arg(band)));
    }

    // An import window with "Annuler" closes on Escape, from whichever field
    // has the keyboard, as its button does: nothing is imported.
    void escapeCancels_data()
    {
        // `field` is the object name of the widget that gets the keys.
        QTest::addColumn<QString>("view");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::newRow("text import, from the text") << "PasteImportView" << "pasteText" << "Une question";
        QTest::newRow("ChatGPT import, from the search") << "ArchiveImportView" << "archiveSearch" << "jardin";
    }
    void escapeCancels()
    {
        QFETCH(QString, view);
        QFETCH(QString, field);
        QFETCH(QString, typed);
        auto store = m_world->makeStore();
        const Factory factory = factoryFor(view);
        ZefraWindows::open(view, ZefraWindows::title(view), ZefraWindows::defaultSize, {},
                           [&factory, &store] { return factory(store.get()); });
        QWidget *window = ZefraWindows::controller(view)->window();
        QVERIFY(QTest::qWaitForWindowExposed(window, TAVREL_TEST_WAIT_MS));
        // Taken before any key is sent, so the last check compares with the store as the window
        // found it.
        const qsizetype conversations = store->conversations().size();
        auto *input = window->findChild<QWidget *>(field);
        // Stops here if the view has no widget of that name, before the pointer is used.
        QVERIFY(input);
        input->setFocus();
        // Typed first, so that Escape meets a field with text in it: neither the text editor nor
        // the search may keep the key for itself.
        QTest::keyClicks(input, typed);
        QTest::keyClick(input, Qt::Key_Escape);
        QTRY_VERIFY(!ZefraWindows::isOpen(view));
        QCOMPARE(store->conversations().size(), conversations);
    }
};

QTEST_MAIN(ImportWindowsLayoutTest)
#include "ImportWindowsLayoutTest.moc"
