// Windows on a short screen: 1366 by 700, as many laptops have, beside a
// smaller second monitor. Every window, its frame included, opens inside the
// screen's work area, so its title bar can be grabbed.
#include "PaneControls.h"
#include "RecordingServices.h"
#include "Tavrel/app/ZefraLifecycle.h"
#include "Tavrel/app/widgets/DetailPane.h"
#include "Tavrel/app/widgets/MainSidebar.h"
#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/app/widgets/MainWindow.h"
#include "Tavrel/host/widgets/MainViewParts.h"
#include "Tavrel/library/StoreTask.h"
#include "Tavrel/pane/widgets/ConversationPaneParts.h"
#include "Tavrel/settings/SettingsSection.h"
#include "Tavrel/settings/widgets/ZefraSettingsView.h"
#include "Tavrel/shell/ZefraWindowFrame.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "tests/store/StoreFixture.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {

// These must match the screens main() writes to its file. The second screen starts at x 1366,
// exactly where the first ends, so the two touch without overlapping.
const QRect laptop(0, 0, 1366, 700);
const QRect small(1366, 0, 1024, 540);

// QRect::contains accepts shared edges, so a frame flush with the area's border counts as inside.
bool inside(const QWidget *window, const QRect &area)
{
    return area.contains(window->frameGeometry());
}

} // namespace

class ShortScreenTest : public QObject {
    Q_OBJECT
    std::unique_ptr<StoreFixture> m_fixture;
    std::unique_ptr<RecordingServices> m_services;

    // Takes a copy of the identifiers first, since closing a window may change the map they come
    // from. Deferred deletions are then delivered by hand, so that objects waiting on
    // deleteLater() are gone before cleanup() resets the services and the store fixture.
    static void closeAll()
    {
        const QStringList open = ZefraWindows::controllers().keys();
        for (const QString &identifier : open)
            ZefraWindows::close(identifier);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private Q_SLOTS:
    // Guards the numbers the other tests rely on: if the platform ignored the screen file, this
    // fails first and explains the rest. It also shows that the work area is the whole laptop
    // screen, with nothing reserved for a panel.
    void screensAreAsConfigured()
    {
        QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry(), laptop);
        QCOMPARE(QGuiApplication::screens().size(), 2);
    }

    // Runs before every data row, not just once per test function, so a frame stored by one row
    // meets a new fixture in the next.
    void init()
    {
        m_fixture = std::make_unique<StoreFixture>();
        m_fixture->markMigrated();
        m_services = std::make_unique<RecordingServices>();
    }

    void cleanup()
    {
        // Windows go first, while the services and the fixture they may use are still there.
        closeAll();
        m_services.reset();
        m_fixture.reset();
    }

    // Settings asks for 1000 by 730 and at least 880 by 600.
    void settingsFitsTheScreen_data()
    {
        QTest::addColumn<std::optional<QRect>>("saved");
        QTest::addColumn<QRect>("area");
        QTest::newRow("first opening") << std::optional<QRect>() << laptop;
        QTest::newRow("remembered above the top") << std::optional<QRect>(QRect(100, -20, 1000, 730)) << laptop;
        QTest::newRow("remembered on a larger screen, now cut at the bottom")
            << std::optional<QRect>(QRect(200, 300, 1000, 730)) << laptop;
        QTest::newRow("remembered on the smaller monitor")
            << std::optional<QRect>(QRect(1400, 10, 1000, 730)) << small;
    }

    // Stores the remembered frame before opening, because it has to be there when the window
    // chooses its place. A row without one leaves the choice to the default placement.
    void settingsFitsTheScreen()
    {
        QFETCH(std::optional<QRect>, saved);
        QFETCH(QRect, area);
        if (saved)
            ZefraWindowFrame::store(QStringLiteral("settings"), *saved);
        auto store = m_fixture->makeStore();
        ZefraWindows::settings(store.get(), SettingsSection::general);
        QWidget *window = ZefraWindows::controller(QStringLiteral("settings"))->window();
        QVERIFY(QTest::qWaitForWindowExposed(window, TAVREL_TEST_WAIT_MS));
        // Polled, because exposure alone doesn't promise that the final frame position is already
        // known.
        QTRY_VERIFY2(inside(window, area), qPrintable(QStringLiteral("frame %1,%2 %3x%4")
                                                          .arg(window->frameGeometry().x())
                                                          .arg(window->frameGeometry().y())
                                                          .arg(window->frameGeometry().width())
                                                          .arg(window->frameGeometry().height())));
        // Where the screen is shorter than the documented minimum, the
        // minimum gives way; elsewhere it stays.
        QVERIFY(window->minimumHeight() <= area.height());
        // The minimum width holds on both screens, since even the smaller one is 1024 wide; only
        // the height can run short.
        QCOMPARE(window->minimumWidth(), 880);
        if (area == laptop)
            QCOMPARE(window->minimumHeight(), 600);
        // As wide as asked where it fits.
        QCOMPARE(window->width(), 1000);
    }

    void mainWindowFitsTheScreen_data()
    {
        QTest::addColumn<std::optional<QRect>>("saved");
        QTest::newRow("first opening") << std::optional<QRect>();
        // The saved content is 860 by 700, already the laptop's full height, so moving it down is
        // not enough: it must also shrink to leave room for a title bar.
        QTest::newRow("remembered with its frame above the top") << std::optional<QRect>(QRect(50, -20, 860, 700));
    }

    void mainWindowFitsTheScreen()
    {
        QFETCH(std::optional<QRect>, saved);
        if (saved)
            ZefraWindowFrame::store(QStringLiteral("main"), *saved);
        // Declared outside the block so that the task can still be asked whether it finished after
        // the window, the lifecycle and the store are destroyed, in that order.
        std::shared_ptr<StoreTask> schedules;
        {
            auto store = m_fixture->makeStore();
            ZefraLifecycle lifecycle;
            MainWindow window(*store, lifecycle);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
            schedules = store->scheduleTask();
            QTRY_VERIFY(inside(&window, laptop));
            QCOMPARE(window.width(), 860);
        }
        // The store cancels its schedule loop as it goes; the loop ends in a
        // later turn. The tests after this one run no event loop, so the
        // process would end with the loop asleep and its frames left behind.
        if (schedules)
            QTRY_VERIFY(schedules->isFinished());
    }

    // With the sidebar shown, the window at its smallest keeps the pane at
    // its own minimum beside the sidebar's, lowered only where the screen is
    // smaller: the composer's send button, the memory switch and the
    // messages' scroll bar stay inside it. Hidden again, the window may be
    // as narrow as the pane.
    void sidebarKeepsThePaneWhole_data()
    {
        QTest::addColumn<std::optional<QRect>>("saved");
        QTest::newRow("on the laptop") << std::optional<QRect>();
        QTest::newRow("on the smaller monitor") << std::optional<QRect>(QRect(1400, 30, 900, 480));
    }

    void sidebarKeepsThePaneWhole()
    {
        QFETCH(std::optional<QRect>, saved);
        if (saved)
            ZefraWindowFrame::store(QStringLiteral("main"), *saved);
        const Conversation conversation = PaneControls::longConversation();
        // Written before makeStore(), so that the store has the conversation to load.
        m_fixture->writeLibrary({conversation});
        // The application's own pane.
        ConversationPaneParts::install();
        // A failed check returns from the function at once; the destructor clears the shared parts
        // on that path too. Declared outside the inner block, it runs after the window is gone.
        struct PartsGo {
            ~PartsGo() { MainViewParts::shared().reset(); }
        } partsGo;
        std::shared_ptr<StoreTask> schedules;
        {
            auto store = m_fixture->makeStore();
            ZefraLifecycle lifecycle;
            MainWindow window(*store, lifecycle);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
            schedules = store->scheduleTask();
            // The conversation comes from the library on disk, so selecting it waits for loading
            // to end.
            QTRY_VERIFY(!store->loading());
            store->select(conversation.id);
            MainView *view = window.view();
            // With the sidebar not yet shown, the window's minimum is the pane's alone.
            QCOMPARE(window.minimumWidth(), 590);

            view->setSidebarVisible(true);
            // Asks for less than is allowed, so that Qt clamps the window to its minimum and the
            // checks below see the tightest layout.
            window.resize(1, 1);
            QCOMPARE(window.size(), window.minimumSize());
            // 225 for the sidebar and 590 for the pane make 815; anything beyond that is left to
            // the layout.
            QVERIFY(window.minimumWidth() >= 225 + 590);
            DetailPane *pane = view->detailPane();
            // Polled, since the new widths may arrive only with a later layout pass.
            QTRY_VERIFY(view->sidebar()->width() >= 225 && pane->width() >= 590);
            // The laptop holds the pane's whole height; the smaller monitor
            // does not, and its messages give way.
            QCOMPARE(pane->height() >= 560, !saved);
            // Checked at the smallest size, where a control would be cut off first.
            TAVREL_VERIFY_PANE_CONTROLS_WHOLE(pane);

            // Hiding the sidebar must give its share of the minimum back, or the window could
            // never be narrowed to the pane again.
            view->setSidebarVisible(false);
            QCOMPARE(window.minimumWidth(), 590);
        }
        if (schedules)
            QTRY_VERIFY(schedules->isFinished());
    }

    // Expected rectangles are content without the frame, which adds 24 above and 1 on each other
    // side. On the laptop that leaves 1364 by 675. The first row is cut from 730 to 675 high and
    // centred: (1366 - 1002) / 2 = 182, plus the left border gives 183. In the second, the frame
    // is 722 by 675, so the spare 25 in height halves to 12, and 12 + 24 gives y 36.
    void placementKeepsTheTitleBarInside_data()
    {
        QTest::addColumn<std::optional<QRect>>("saved");
        QTest::addColumn<QSize>("requested");
        QTest::addColumn<QRect>("expected");
        const QMargins frame(1, 24, 1, 1);
        QTest::newRow("too tall, centred, title bar at the top")
            << std::optional<QRect>() << QSize(1000, 730) << QRect(183, 24, 1000, 675);
        QTest::newRow("fits, centred with its frame")
            << std::optional<QRect>() << QSize(720, 650) << QRect(323, 36, 720, 650);
        // A remembered size wins over the requested one: 600 by 400 stays, and only y moves, from
        // -20 to 24.
        QTest::newRow("remembered above the top comes down")
            << std::optional<QRect>(QRect(40, -20, 600, 400)) << QSize(720, 650) << QRect(40, 24, 600, 400);
        // Of the 600 pixels across, 366 lie on the laptop and 234 on the small monitor. The laptop
        // wins, and x becomes 1366 - 1 - 600 = 765.
        QTest::newRow("remembered across both screens goes to the one holding most")
            << std::optional<QRect>(QRect(1000, 100, 600, 400)) << QSize(720, 650) << QRect(765, 100, 600, 400);
        // The small monitor ends at x 2390, so x becomes 2390 - 1 - 1000 = 1389, and the height
        // becomes 540 - 25 = 515.
        QTest::newRow("remembered on the small monitor stays there, shrunk to it")
            << std::optional<QRect>(QRect(1400, 10, 1000, 730)) << QSize(720, 650) << QRect(1389, 24, 1000, 515);
    }

    // Calls the placement calculation directly with a fixed frame, so no window is opened and the
    // result doesn't depend on the platform's own margins. The minimum of 480 by 360 is below
    // every expected size, so it doesn't decide any row.
    void placementKeepsTheTitleBarInside()
    {
        QFETCH(std::optional<QRect>, saved);
        QFETCH(QSize, requested);
        QFETCH(QRect, expected);
        const QMargins frame(1, 24, 1, 1);
        const QRect placed =
            ZefraWindowFrame::placement(saved, requested, QSize(480, 360), {laptop, small}, laptop, frame);
        QCOMPARE(placed, expected);
        // Adds the frame back and requires one screen to hold it all; a rectangle straddling both
        // fails.
        QVERIFY(laptop.contains(placed.marginsAdded(frame)) || small.contains(placed.marginsAdded(frame)));
    }

    // Each dimension is capped separately at the screen less the frame. The laptop leaves 1364 by
    // 675, so 880 by 600 stands. The small monitor leaves 1022 by 515: there the height drops to
    // 515, and the width drops only when 1100 is asked.
    void minimumGivesWayOnShortScreens()
    {
        const QMargins frame(1, 24, 1, 1);
        QCOMPARE(ZefraWindowFrame::fittedMinimum(QSize(880, 600), laptop, frame), QSize(880, 600));
        QCOMPARE(ZefraWindowFrame::fittedMinimum(QSize(880, 600), small, frame), QSize(880, 515));
        QCOMPARE(ZefraWindowFrame::fittedMinimum(QSize(1100, 600), small, frame), QSize(1022, 515));
    }
};

int main(int argc, char **argv)
{
    // The offscreen platform reads its screens from a file.
    QTemporaryDir folder;
    // The folder is a local of main(), so the file stays on disk until the application has been
    // destroyed.
    const QString path = folder.filePath(QStringLiteral("screens.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write(R"({"screens": [
        {"name": "laptop", "x": 0, "y": 0, "width": 1366, "height": 700, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
        {"name": "small", "x": 1366, "y": 0, "width": 1024, "height": 540, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}
    ]})");
    // Closing flushes the text to disk before the platform plugin reads it.
    file.close();
    // Must be set before QApplication is constructed, which is when Qt picks and loads its
    // platform. It replaces any platform chosen in the environment.
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + path.toLocal8Bit());
    QApplication application(argc, argv);
    ShortScreenTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ShortScreenTest.moc"
