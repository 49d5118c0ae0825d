/*
 * Drives the settings window as a user would: it opens sections, clicks sidebar rows and checks
 * which page is shown. Before each test, init registers a small stub page per section, named after
 * it, so a page's object name tells which section is open; home is left out on purpose. The last
 * two tests drop the stubs and install the application's own pages. The page registry is shared by
 * the process, so cleanup empties it after each test.
 */
#include "Tavrel/host/widgets/AppWindows.h"
#include "Tavrel/app/widgets/WindowRegistrations.h"
#include "Tavrel/engines/widgets/ConnectionsView.h"
#include "Tavrel/computer/widgets/ComputerActionsSettings.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/settings/SettingsSelection.h"
#include "Tavrel/settings/widgets/SettingsPages.h"
#include "Tavrel/settings/widgets/ZefraSettingsView.h"
#include "Tavrel/shell/widgets/TavrelSurface.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "Tavrel/usage/widgets/UsageActivityCard.h"
#include "Tavrel/usage/widgets/UsageDashboardView.h"
#include "Tavrel/usage/widgets/UsageSummaryTiles.h"
#include "tests/support/StyleChanges.h"
#include "tests/windows/WindowsFixture.h"

#include <QLineEdit>
#include <QListWidget>
#include <QScrollArea>
#include <QComboBox>
#include <QGuiApplication>
#include <QHash>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QVBoxLayout>

namespace {

const QString identifier = QStringLiteral("settings");

// A page with one editable line, named for its section.
QWidget *namedPage(const QString &name)
{
    auto *page = new QWidget;
    page->setObjectName(name);
    auto *layout = new QVBoxLayout(page);
    auto *edit = new QLineEdit;
    edit->setObjectName(QStringLiteral("edit"));
    layout->addWidget(edit);
    return page;
}

// Looks the view up anew on each call, through the controller registered for the window. Null when
// no window is open or it holds no settings view.
ZefraSettingsView *openView()
{
    ZefraWindowController *controller = ZefraWindows::controller(identifier);
    return controller ? controller->window()->findChild<ZefraSettingsView *>() : nullptr;
}

// Each row carries its section's raw value in Qt::UserRole, so a row is found whatever language
// its label is in. Null when no row matches.
QListWidgetItem *row(QListWidget *list, SettingsSection section)
{
    for (int index = 0; index < list->count(); ++index)
        if (list->item(index)->data(Qt::UserRole).toString() == SettingsSections::rawValue(section))
            return list->item(index);
    return nullptr;
}

// Clicks the middle of the section's row as a mouse would. The click goes to the viewport because
// visualItemRect is given in its coordinates and a list takes its mouse events there. Going
// through the widget also means that a disabled sidebar ignores the click, which the reset test
// relies on. The section needs a row in the list.
void choose(ZefraSettingsView *view, SettingsSection section)
{
    QListWidget *list = view->sidebar();
    const QRect rect = list->visualItemRect(row(list, section));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
}


} // namespace

class SettingsWindowTest : public QObject {
    Q_OBJECT
    std::unique_ptr<WindowsFixture> m_world;

private Q_SLOTS:
    void init()
    {
        m_world = std::make_unique<WindowsFixture>();
        SettingsPages::clear();
        for (SettingsSection section : SettingsSections::allCases()) {
            if (section == SettingsSection::home)
                continue; // left without a page
            const QString name = SettingsSections::rawValue(section) + QStringLiteral("Page");
            // The name is captured by value because the page is made later, when the loop's string
            // is gone.
            SettingsPages::registerPage(section, [name](AssistantStore *) { return namedPage(name); });
        }
    }
    void cleanup()
    {
        m_world.reset();
        SettingsPages::clear();
        AppWindows::shared().reset();
    }

    void openingSwitchesTheOneWindow()
    {
        ZefraWindows::settings(m_world->store.get());
        ZefraWindowController *first = ZefraWindows::controller(identifier);
        QVERIFY(first);
        QCOMPARE(openView()->page()->objectName(), QStringLiteral("generalPage"));
        // The documented minimum, lowered only as far as the test screen
        // (frame included) needs.
        const QSize minimum = first->window()->minimumSize();
        const QSize room = QGuiApplication::primaryScreen()->availableGeometry().size();
        // boundedTo takes the smaller value of each side, so this holds only when the minimum is
        // nowhere above 880 by 600.
        QCOMPARE(minimum.boundedTo(QSize(880, 600)), minimum);
        // A smaller minimum is accepted only when the screen forces it, with 16 pixels of slack:
        // on a screen with 800 usable pixels the width must be at least 784.
        QVERIFY(minimum.width() == 880 || minimum.width() >= room.width() - 16);
        QVERIFY(minimum.height() == 600 || minimum.height() >= room.height() - 64);
        QCOMPARE(first->title(), QStringLiteral("Paramètres"));

        // Someone made the window smaller than it may be: the next opening
        // sets the limit again.
        first->window()->setMinimumSize(100, 100);
        ZefraWindows::settings(m_world->store.get(), SettingsSection::updates);
        QCOMPARE(ZefraWindows::controllers().size(), 1);
        QCOMPARE(ZefraWindows::controller(identifier), first);
        QCOMPARE(openView()->page()->objectName(), QStringLiteral("updatesPage"));
        QCOMPARE(openView()->sidebar()->currentItem(), row(openView()->sidebar(), SettingsSection::updates));
        QCOMPARE(first->window()->minimumSize(), minimum);
    }

    void defaultSectionIsGeneral()
    {
        // One section is asked for and then another one clicked, so that general at the next
        // opening can come neither from the last request nor from the last choice.
        ZefraWindows::settings(m_world->store.get(), SettingsSection::connections);
        choose(openView(), SettingsSection::legal);
        QCOMPARE(openView()->page()->objectName(), QStringLiteral("legalPage"));
        ZefraWindows::close(identifier);
        QVERIFY(!ZefraWindows::isOpen(identifier));

        ZefraWindows::settings(m_world->store.get());
        QCOMPARE(openView()->section(), SettingsSection::general);
        QCOMPARE(openView()->page()->objectName(), QStringLiteral("generalPage"));
    }

    void sidebarHasTwoGroups()
    {
        ZefraWindows::settings(m_world->store.get());
        QListWidget *list = openView()->sidebar();
        // Starts with one empty group; an item without flags, the gap, opens the next one, so the
        // gap itself is not counted as a row.
        QList<QStringList> groups{{}};
        for (int index = 0; index < list->count(); ++index) {
            QListWidgetItem *item = list->item(index);
            if (item->flags() == Qt::NoItemFlags)
                groups.append(QStringList());
            else
                groups.last() << item->text();
        }
        QCOMPARE(groups.size(), 2);
        // Ten rows here and three below make up the thirteen sections, home included although it
        // has no page in this test.
        QCOMPARE(groups[0].size(), 10);
        QCOMPARE(groups[0].first(), QStringLiteral("Général"));
        QCOMPARE(groups[0].last(), QStringLiteral("Mises à jour"));
        QCOMPARE(groups[1], (QStringList{"À propos", "Nouveautés", "Confidentialité"}));
        QCOMPARE(list->width(), ZefraSettingsView::sidebarWidth - 16);
    }

    // Clicking the gap between the groups changes nothing.
    void gapTakesNoClick()
    {
        ZefraWindows::settings(m_world->store.get(), SettingsSection::updates);
        QListWidget *list = openView()->sidebar();
        // Rows 0 to 9 are the first group, so index 10 is the gap. Updates, chosen above, is row
        // 9, its direct neighbour.
        const QRect gap = list->visualItemRect(list->item(10));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, gap.center());
        QCOMPARE(SettingsSelection::shared().section(), SettingsSection::updates);
    }

    void resetDisablesTheSidebarOnly()
    {
        ZefraWindows::settings(m_world->store.get(), SettingsSection::behavior);
        ZefraSettingsView *view = openView();
        QWidget *page = view->page();
        // Blocks until the store has finished preparing, so the resetting state is in place before
        // the sidebar is checked.
        Async::waitFor(m_world->store->prepareForReset());
        QVERIFY(m_world->store->resetting());
        QVERIFY(!view->sidebar()->isEnabled());
        // The click lands on a disabled list, so the very same page object has to stay.
        choose(view, SettingsSection::about);
        QCOMPARE(view->page(), page);
        QVERIFY(page->isEnabled());
        QCOMPARE(page->objectName(), QStringLiteral("behaviorPage"));
    }

    void pageStartsAfreshWhenChosenAgain()
    {
        ZefraWindows::settings(m_world->store.get(), SettingsSection::behavior);
        ZefraSettingsView *view = openView();
        // A guarded pointer, which turns null once the page is destroyed; the last check depends
        // on that.
        QPointer<QWidget> first = view->page();
        first->findChild<QLineEdit *>(QStringLiteral("edit"))->setText(QStringLiteral("à moitié écrit"));
        choose(view, SettingsSection::connections);
        QCOMPARE(view->page()->objectName(), QStringLiteral("connectionsPage"));
        choose(view, SettingsSection::behavior);
        QCOMPARE(view->page()->objectName(), QStringLiteral("behaviorPage"));
        QVERIFY(view->page() != first);
        QVERIFY(view->page()->findChild<QLineEdit *>(QStringLiteral("edit"))->text().isEmpty());
        // A page dropped with deleteLater goes only when deferred deletions are processed, and the
        // test function has not returned to the event loop, so they are flushed here. The check
        // after it then shows that the old page is really gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!first);
    }

    void sectionWithoutPageShowsCanvas()
    {
        ZefraWindows::settings(m_world->store.get(), SettingsSection::home);
        QCOMPARE(openView()->page()->objectName(), QStringLiteral("settingsPlaceholder"));
        QVERIFY(openView()->page()->children().isEmpty());
    }

    // The application's own registrations: every caller reaches the window
    // through AppWindows, the actions page in a scroll area, the connections
    // page as the connections section.
    void applicationRegistrations()
    {
        // Drops the stubs from init so that the application's own pages are the ones found.
        SettingsPages::clear();
        WindowRegistrations::install();
        AppWindows::shared().showSettings(m_world->store.get(), QStringLiteral("actions"));
        auto *scroll = qobject_cast<QScrollArea *>(openView()->page());
        QVERIFY(scroll);
        QVERIFY(qobject_cast<ComputerActionsSettings *>(scroll->widget()));

        AppWindows::shared().showSettings(m_world->store.get(), QStringLiteral("connections"));
        QVERIFY(qobject_cast<ConnectionsView *>(openView()->page()));
        // Text that names no section falls back to general and still uses the one window.
        AppWindows::shared().showSettings(m_world->store.get(), QStringLiteral("nonsense"));
        QCOMPARE(openView()->section(), SettingsSection::general);
        QCOMPARE(ZefraWindows::controllers().size(), 1);
    }

    void theViewTakesItsStyleOnce_data()
    {
        QTest::addColumn<QString>("section");
        // Pickers made where they stay: styled as they are made only.
        QTest::addColumn<bool>("pickersInPlace");
        // Whether the section has group boxes, drawn as cards by the
        // surface's style sheet; a section without goes without the sheet.
        QTest::addColumn<bool>("cards");
        QTest::newRow("general") << QStringLiteral("general") << false << true;
        QTest::newRow("statistics") << QStringLiteral("statistics") << true << false;
    }

    // The surface's style sheet reaches every widget of the view as it joins
    // the window; the whole tree styled a second time made each opening
    // slower.
    void theViewTakesItsStyleOnce()
    {
        QFETCH(QString, section);
        QFETCH(bool, pickersInPlace);
        QFETCH(bool, cards);
        SettingsPages::clear();
        WindowRegistrations::install();
        // Watches the whole application and is installed before the window opens, because the
        // styling to count happens while widgets are made and joined to it.
        StyleChanges changes;
        qApp->installEventFilter(&changes);
        AppWindows::shared().showSettings(m_world->store.get(), section);
        ZefraSettingsView *view = openView();
        QVERIFY(view);
        // A page made in steps: every part counts.
        if (auto *dashboard = view->findChild<UsageDashboardView *>())
            QTRY_VERIFY_WITH_TIMEOUT(dashboard->isBuilt(), TAVREL_TEST_WAIT_MS);
        qApp->removeEventFilter(&changes);
        auto *surface = view->window()->findChild<TavrelSurface *>();
        QVERIFY(surface);
        QCOMPARE(!surface->styleSheet().isEmpty(), cards);
        // value gives 0 for a widget not in the table: with cards the sheet must reach the view
        // exactly once, without them not at all.
        QCOMPARE(changes.counts.value(view), cards ? 1 : 0);
        const QList<QWidget *> widgets = StyleChanges::countable(view);
        QVERIFY(widgets.size() > 20);
        // Names the widgets styled more than once and is empty when there are none; the text
        // doubles as the failure message.
        const QString twice = changes.styledTwice(widgets);
        QVERIFY2(twice.isEmpty(), qPrintable(twice));
        if (pickersInPlace) {
            // The page's pickers, its tiles and its chart card's header.
            auto *dashboard = view->findChild<UsageDashboardView *>();
            QVERIFY(dashboard);
            QList<const QWidget *> parts;
            for (const QComboBox *picker : view->findChildren<QComboBox *>())
                parts += picker;
            QCOMPARE(parts.size(), 3);
            const QWidget *tiles = dashboard->tiles();
            parts += tiles;
            for (const QWidget *part : tiles->findChildren<QWidget *>())
                parts += part;
            QVERIFY(parts.size() > 15);
            // The header is found from the inside out: it is the grandparent of the chart card's
            // picker.
            QWidget *header = dashboard->activityCard()->findChild<QComboBox *>()->parentWidget()->parentWidget();
            for (const QWidget *part : header->findChildren<QWidget *>())
                parts += part;
            for (const QWidget *part : std::as_const(parts)) {
                if (changes.restyledWhole.contains(part))
                    QFAIL(qPrintable(QStringLiteral("%1 \"%2\" styled again after it was made")
                                         .arg(QString::fromLatin1(part->metaObject()->className()), part->objectName())));
            }
        }
    }
};

QTEST_MAIN(SettingsWindowTest)
#include "SettingsWindowTest.moc"
