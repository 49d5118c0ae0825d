// The companion's menu: the tray item and the pet's secondary click.
#include "Tavrel/host/widgets/AppWindows.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/platform/ScriptedSessionEvents.h"
#include "Tavrel/platform/widgets/RecordingStatusItem.h"
#include "Tavrel/platform/widgets/ScriptedDesktopPresence.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/shell/WindowLocale.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A separator has no text of its own, so it is listed as a dash; comparing the lists then checks
// its position too.
QStringList titles(const QMenu *menu)
{
    QStringList list;
    for (const QAction *action : menu->actions())
        list.append(action->isSeparator() ? QStringLiteral("—") : action->text());
    return list;
}

// The title must match the whole text in the current interface language. The result is null when
// nothing matches, and the tests use it without a check.
QAction *entry(const QMenu *menu, const QString &title)
{
    for (QAction *action : menu->actions())
        if (action->text() == title)
            return action;
    return nullptr;
}

// The menu the pet's secondary click pops up, found among the windows.
QMenu *poppedMenu()
{
    // A QMenu counts as a top-level widget even while hidden, so visibility is what tells the
    // popped-up menu from others.
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *menu = qobject_cast<QMenu *>(widget); menu && menu->isVisible())
            return menu;
    return nullptr;
}

} // namespace

// Each test builds a companion with make(), attaches it, and works through its menu by triggering
// entries and reading titles back. The companion receives plain pointers to the fixture's
// preferences, privacy, session and desktop objects. It is a local variable in each test, so it is
// gone before init() or cleanup() replaces them.
class CompanionMenuTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void entriesFollowVisibleAndPaused_data();
    void entriesFollowVisibleAndPaused();
    void talkShowsAHiddenCompanion();
    void settingsAskForTheCompanionSection();
    void disableRemovesEverything();
    void oneItemOnly();
    void noTrayLeavesThePetMenu();
    void aDesktopWithoutX11SaysWhyInTheMenu();
    void theTrayMenuFollowsTheLanguage();

private:
    std::unique_ptr<TavrelCompanion> make();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<ScriptedDesktopPresence> m_desktop;
    std::unique_ptr<ScriptedSessionEvents> m_session;
    // Unlike the other helpers this one object serves all the tests, which is why init() sets its
    // lock state again.
    TavrelPrivacy m_privacy{TavrelPrivacy::Options{.monitor = false}};
    // Status items record here how many were made and how many are still alive, so the numbers can
    // be read after an item is destroyed.
    RecordingStatusItem::Counts m_counts;
    bool m_tray = true;
};

void CompanionMenuTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_preferences = std::make_unique<Preferences>(m_dir->filePath(QStringLiteral("preferences.json")));
    m_preferences->set(QStringLiteral("companionEnabled"), true);
    m_desktop = std::make_unique<ScriptedDesktopPresence>();
    m_session = std::make_unique<ScriptedSessionEvents>();
    m_privacy.setLocked(false);
    m_counts = {};
    m_tray = true;
}

void CompanionMenuTest::cleanup()
{
    // A check that fails returns from the test at once and can leave the pet's menu open.
    // cleanup() still runs then, and closes it before the next test searches the windows.
    if (QMenu *menu = poppedMenu())
        menu->close();
    // Objects waiting in deleteLater() are destroyed now, without an event loop and while the
    // scripted desktop still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_desktop.reset();
}

std::unique_ptr<TavrelCompanion> CompanionMenuTest::make()
{
    TavrelCompanion::Options options;
    options.preferences = m_preferences.get();
    options.memoryPath = m_dir->filePath(QStringLiteral("memory.json"));
    options.privacy = &m_privacy;
    options.sessionEvents = m_session.get();
    options.desktop = m_desktop.get();
    // m_tray is read when the companion asks for an item, not when make() runs. A null result
    // stands for a desktop without a tray.
    options.statusItems = [this]() -> std::unique_ptr<StatusItem> {
        if (!m_tray)
            return nullptr;
        return std::make_unique<RecordingStatusItem>(m_counts);
    };
    return std::make_unique<TavrelCompanion>(options);
}

void CompanionMenuTest::entriesFollowVisibleAndPaused_data()
{
    // Only the first and third entries depend on the state: visibility picks the first, pausing
    // the third. The four rows cover each combination.
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("third");
    QTest::newRow("shown, running") << true << false << "Masquer le compagnon"
                                    << "Mettre en pause";
    QTest::newRow("shown, paused") << true << true << "Masquer le compagnon"
                                   << "Reprendre";
    QTest::newRow("hidden, running") << false << false << "Afficher le compagnon"
                                     << "Mettre en pause";
    QTest::newRow("hidden, paused") << false << true << "Afficher le compagnon"
                                    << "Reprendre";
}

void CompanionMenuTest::entriesFollowVisibleAndPaused()
{
    QFETCH(bool, visible);
    QFETCH(bool, paused);
    QFETCH(QString, first);
    QFETCH(QString, third);
    const auto companion = make();
    companion->attach(nullptr);
    QVERIFY(companion->statusItem());
    // Pausing and hiding refresh the item's menu by themselves.
    companion->setPaused(paused);
    const QStringList expected{first,
                               QStringLiteral("Parler au compagnon"),
                               third,
                               QStringLiteral("—"),
                               QStringLiteral("Replacer le compagnon"),
                               QStringLiteral("Réglages du compagnon"),
                               QStringLiteral("Désactiver le compagnon")};
    if (visible) {
        // The pet's secondary click pops up the same menu.
        CompanionPetView *view = companion->petView();
        // sendEvent() delivers the event before it returns, so the menu must be on screen right
        // afterwards. A menu run with exec() would block here, and the checks below would not be
        // reached.
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(70, 90), view->mapToGlobal(QPoint(70, 90)));
        QCoreApplication::sendEvent(view, &event);
        QMenu *popped = poppedMenu();
        QVERIFY(popped);
        QCOMPARE(titles(popped), expected);
        popped->close();
    } else {
        companion->hide();
    }
    // Read only after the pause and any hiding, so this shows that the tray menu has followed both
    // without being asked to.
    QCOMPARE(titles(companion->statusItem()->menu()), expected);
    for (const QAction *action : companion->statusItem()->menu()->actions()) {
        QVERIFY(action->shortcut().isEmpty());
        QVERIFY(!action->isCheckable());
    }
    companion->stop();
}

void CompanionMenuTest::talkShowsAHiddenCompanion()
{
    // Must be set before attach(), which would otherwise show the companion and leave nothing for
    // the entry to do.
    m_preferences->set(QStringLiteral("companionLaunchAtOpen"), false);
    const auto companion = make();
    companion->attach(nullptr);
    QVERIFY(!companion->visible());
    QMenu *menu = companion->statusItem()->menu();
    entry(menu, QStringLiteral("Parler au compagnon"))->trigger();
    QVERIFY(companion->visible());
    QVERIFY(companion->petPanel()->isVisible());
    // The menu is fetched again rather than reused, because the change of visibility also changes
    // its first title.
    QCOMPARE(titles(companion->statusItem()->menu()).first(), QStringLiteral("Masquer le compagnon"));
    companion->stop();
}

void CompanionMenuTest::settingsAskForTheCompanionSection()
{
    QStringList asked;
    AppWindows &windows = AppWindows::shared();
    // The handler is shared by the whole process and the replacement refers to the local list, so
    // the old one is put back before that list goes away.
    const auto previous = windows.settings;
    windows.settings = [&asked](AssistantStore *store, const QString &section) {
        asked.append(store ? section : QStringLiteral("no store"));
    };
    const auto companion = make();
    companion->attach(nullptr);
    entry(companion->statusItem()->menu(), QStringLiteral("Réglages du compagnon"))->trigger();
    // Without a store the entry does nothing. Had the handler been called with a null store, the
    // list would hold "no store" instead of being empty.
    QVERIFY(asked.isEmpty());

    ScriptedModelAvailability availability;
    AssistantStore::Environment environment;
    environment.storageFolder = m_dir->filePath(QStringLiteral("data"));
    environment.preferences = m_preferences.get();
    environment.availability = &availability;
    AssistantStore store(environment);
    companion->attach(&store);
    entry(companion->statusItem()->menu(), QStringLiteral("Réglages du compagnon"))->trigger();
    QCOMPARE(asked, QStringList{QStringLiteral("companion")});
    // The store is declared after the companion and so is destroyed first; the companion is
    // stopped while its store still exists.
    companion->stop();
    windows.settings = previous;
}

void CompanionMenuTest::disableRemovesEverything()
{
    const auto companion = make();
    companion->attach(nullptr);
    QCOMPARE(m_counts.alive, 1);
    entry(companion->statusItem()->menu(), QStringLiteral("Désactiver le compagnon"))->trigger();
    // The test never enters an event loop, so pending deferred deletions are carried out here
    // before the live items are counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(m_counts.alive, 0);
    QVERIFY(!companion->statusItem());
    QVERIFY(!companion->enabled());
    QVERIFY(!companion->visible());
    QVERIFY(!companion->petPanel() || !companion->petPanel()->isVisible());
    // The stored value must be an explicit false. An absent preference would give an empty
    // optional and fail the comparison.
    QCOMPARE(m_preferences->boolean(QStringLiteral("companionEnabled")), std::optional<bool>(false));
    companion->stop();
}

void CompanionMenuTest::oneItemOnly()
{
    const auto companion = make();
    companion->attach(nullptr);
    companion->makeStatusItem();
    companion->setEnabled(true);
    // Both counts matter: an item destroyed and made again would leave one alive but two made.
    QCOMPARE(m_counts.made, 1);
    QCOMPARE(m_counts.alive, 1);
    companion->stop();
    QCOMPARE(m_counts.alive, 0);
}

void CompanionMenuTest::noTrayLeavesThePetMenu()
{
    m_tray = false;
    const auto companion = make();
    companion->attach(nullptr);
    QVERIFY(!companion->statusItem());
    // makeMenu() hands the menu to its caller, hence the unique_ptr. The seven actions are six
    // entries and one separator.
    std::unique_ptr<QMenu> menu(companion->makeMenu());
    QCOMPARE(menu->actions().size(), 7);
    // The item is made off screen and by monitor only.
    TavrelCompanion::Options quiet;
    quiet.preferences = m_preferences.get();
    quiet.memoryPath = m_dir->filePath(QStringLiteral("memory.json"));
    quiet.monitor = false;
    // This factory ignores m_tray and would always supply an item, so a count of zero proves that
    // it was not called, even by the explicit makeStatusItem().
    quiet.statusItems = [this] { return std::make_unique<RecordingStatusItem>(m_counts); };
    TavrelCompanion offscreen(quiet);
    offscreen.attach(nullptr);
    offscreen.makeStatusItem();
    QCOMPARE(m_counts.made, 0);
    companion->stop();
}

void CompanionMenuTest::aDesktopWithoutX11SaysWhyInTheMenu()
{
    m_desktop->reason = QStringLiteral("Le compagnon a besoin d’une session X11 & d’un bureau.");
    const auto companion = make();
    companion->attach(nullptr);
    QVERIFY(!companion->visible());
    QMenu *menu = companion->statusItem()->menu();
    QVERIFY(menu);
    const QList<QAction *> actions = menu->actions();
    // Qt reads a single & in an action's text as a mnemonic marker, so the one in the reason has
    // to be doubled to be displayed.
    QCOMPARE(actions.first()->text(), QStringLiteral("Le compagnon a besoin d’une session X11 && d’un bureau."));
    QVERIFY(!actions.first()->isEnabled());
    QVERIFY(actions.at(1)->isSeparator());
    // Nothing offers what cannot happen; the rest of the menu stays.
    QVERIFY(!entry(menu, QStringLiteral("Afficher le compagnon"))->isEnabled());
    QVERIFY(!entry(menu, QStringLiteral("Parler au compagnon"))->isEnabled());
    QVERIFY(!entry(menu, QStringLiteral("Mettre en pause"))->isEnabled());
    QVERIFY(!entry(menu, QStringLiteral("Replacer le compagnon"))->isEnabled());
    QVERIFY(entry(menu, QStringLiteral("Réglages du compagnon"))->isEnabled());
    QVERIFY(entry(menu, QStringLiteral("Désactiver le compagnon"))->isEnabled());
    // Once X11 is there, the menu offers the companion again.
    m_desktop->reason.clear();
    // The menu is expected to change after show(), so it is fetched again below; the reason and
    // its separator are gone and the first entry is back in front.
    companion->show();
    QVERIFY(companion->visible());
    menu = companion->statusItem()->menu();
    QCOMPARE(menu->actions().first()->text(), QStringLiteral("Masquer le compagnon"));
    QVERIFY(menu->actions().first()->isEnabled());
    companion->stop();
}

void CompanionMenuTest::theTrayMenuFollowsTheLanguage()
{
    // The language is read from the shared preferences, not from the fixture's own. Each change is
    // followed by advance(), and the same companion must then give new titles without being
    // attached again.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    WindowLocale::shared().advance();
    const auto companion = make();
    companion->attach(nullptr);
    QVERIFY(companion->visible());
    QCOMPARE(titles(companion->statusItem()->menu()).first(), QStringLiteral("Masquer le compagnon"));

    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
    WindowLocale::shared().advance();
    const QStringList english = titles(companion->statusItem()->menu());
    QCOMPARE(english.first(), QStringLiteral("Hide the companion"));
    QCOMPARE(english.at(1), QStringLiteral("Talk to the companion"));

    // Switching back checks the other direction and also leaves French, which the titles in the
    // other tests rely on, in the shared preferences.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    WindowLocale::shared().advance();
    QCOMPARE(titles(companion->statusItem()->menu()).first(), QStringLiteral("Masquer le compagnon"));
    companion->stop();
}

QTEST_MAIN(CompanionMenuTest)
#include "CompanionMenuTest.moc"
