/*
 * Drives the main window and its parts (menus, links, trash, detail pane, sidebar) against a real
 * store over a temporary library. Most checks write a library file first, make a store from the
 * fixture, build a MainView or a whole MainWindow over it, then act on the store or the widgets
 * and compare both. Recording services, a preset alert presenter and a scripted window activation
 * stand where the desktop or the user would answer, and are installed before the action and taken
 * out afterwards. Much of the interface updates on later turns of the event loop, so checks that
 * wait and retry are used wherever a change is not immediate. The later checks count paints,
 * measurements and style changes, and first let pending events run so that only the step under
 * test is counted.
 */
#include "Tavrel/app/widgets/MainWindow.h"
#include "RecordingServices.h"
#include "Tavrel/store/StoreCommands.h"
#include "Tavrel/app/ZefraLifecycle.h"
#include "Tavrel/host/widgets/AlertPresenter.h"
#include "Tavrel/host/widgets/AppWindows.h"
#include "Tavrel/app/widgets/DetailPane.h"
#include "Tavrel/app/widgets/MainMenuCommands.h"
#include "Tavrel/platform/ScriptedWindowActivation.h"
#include "Tavrel/app/widgets/ConversationListModel.h"
#include "Tavrel/app/widgets/MainSidebar.h"
#include "Tavrel/app/widgets/MainToolbar.h"
#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/app/widgets/SidebarDelegates.h"
#include "Tavrel/app/widgets/WindowRegistrations.h"
#include "Tavrel/engines/CompletionNotifier.h"
#include "Tavrel/computer/widgets/TavrelActionHistoryView.h"
#include "Tavrel/settings/widgets/ZefraSettingsView.h"
#include "Tavrel/shell/widgets/TavrelSurface.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/LibraryPreload.h"
#include "Tavrel/host/widgets/MainViewParts.h"
#include "Tavrel/pane/widgets/ConversationArea.h"
#include "Tavrel/pane/widgets/ConversationPaneParts.h"
#include "Tavrel/pane/widgets/MessageColumnView.h"
#include "Tavrel/pane/widgets/MessageListModel.h"
#include "Tavrel/schedule/ConversationLink.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/shell/widgets/ZefraWindowPresentation.h"
#include "tests/store/LoadingStore.h"
#include "tests/store/StoreFixture.h"
#include "tests/support/StyleChanges.h"

#include <QAction>
#include <QBackingStore>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QPromise>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace {

// Answers every confirmation with what the test decides, and keeps the
// requests.
class PresetAlertPresenter : public AlertPresenter {
public:
    // Returns the index of the chosen button. Until a test replaces it, each request is answered
    // with its own default button.
    std::function<int(const AlertRequest &)> answer = [](const AlertRequest &request) { return request.defaultButton; };
    QList<AlertRequest> requests;
    int present(QWidget *, const AlertRequest &request) override
    {
        // Recorded before the answer is worked out, so the request is kept whatever the answer
        // does to the store.
        requests.append(request);
        return answer(request);
    }
};

// Makes a conversation with one user message, so that it is not an empty one, which the trash
// check below leaves out of its count. The flags combine: a conversation may be both archived and
// trashed.
Conversation conversation(const QString &title, bool archived = false, bool trashed = false,
                          std::optional<QUuid> project = std::nullopt)
{
    Conversation c = StoreFixture::conversation(title);
    c.messages.append(ChatMessage(QStringLiteral("user"), title + QStringLiteral(" ?")));
    if (archived)
        c.archived = true;
    // The presence of a date is what marks a conversation as trashed. Its value plays no part in
    // these tests.
    if (trashed)
        c.trashedAt = 1000;
    c.projectID = project;
    return c;
}

// Looks a conversation up by identifier and gives null when the store no longer has it. Callers
// use the pointer at once and search again after a change, since the list's elements may move.
const Conversation *find(const AssistantStore &store, const QUuid &id)
{
    for (const Conversation &c : store.conversations()) {
        if (c.id == id)
            return &c;
    }
    return nullptr;
}

// Names the pieces the pane shows. The names come out in the order of the table here, so a
// comparison tells which pieces are shown, not how the pane stacks them.
QStringList shownSlots(const DetailPane &pane)
{
    using S = DetailPane::Slot;
    const QList<QPair<S, QString>> names{{S::projectBar, "projectBar"},
                                         {S::historyHeader, "historyHeader"},
                                         {S::attachments, "attachments"},
                                         {S::messages, "messages"},
                                         {S::errorBanner, "error"},
                                         {S::infoBanner, "info"},
                                         {S::availabilityNotice, "availability"},
                                         {S::trashedNotice, "trashed"},
                                         {S::approvalBanner, "approval"},
                                         {S::composer, "composer"}};
    QStringList shown;
    for (const auto &[slot, name] : names) {
        if (pane.isShown(slot))
            shown.append(name);
    }
    return shown;
}

// The sidebar's row delegate, counting the rows it measures.
// The sizes a list takes in turn: its width, and whether its font is bold.
using RowSteps = QList<std::pair<int, bool>>;

// A list of a short, a middling and a long title, with the sidebar's delegate.
ConversationRowDelegate *listOfThreeTitles(QStandardItemModel &model, QListView &list)
{
    for (const QString &title :
         {QStringLiteral("Court"), QStringLiteral("Un titre de longueur moyenne pour la colonne"),
          QStringLiteral("Un titre assez long pour tenir sur deux lignes dans la colonne des conversations")})
        model.appendRow(new QStandardItem(title));
    list.setModel(&model);
    // Parented to the list because a view does not take ownership of its delegate. The model is
    // not owned either: it belongs to the caller, who declares it before the list.
    auto *delegate = new ConversationRowDelegate(&list);
    list.setItemDelegate(delegate);
    return delegate;
}

// Adds a count to the sidebar's own delegate and changes nothing in what it answers, so a test can
// tell whether the view asked for any row height.
class MeasuringRowDelegate : public ConversationRowDelegate {
public:
    using ConversationRowDelegate::ConversationRowDelegate;
    // Mutable because the view asks for sizes through a const method.
    mutable int measured = 0;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        ++measured;
        return ConversationRowDelegate::sizeHint(option, index);
    }
};

} // namespace

// Qt Test runs init and cleanup around each row of each check, so a check starts with its own
// fixture, services and alerts. The order of the slots carries no meaning.
class MainWindowTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void menuEnabling_data();
    void menuEnabling();
    void newConversationShortcutHasOneOwner();
    void deepLinks_data();
    void deepLinks();
    void laterLaunchesActivateWithTheirToken_data();
    void laterLaunchesActivateWithTheirToken();
    void emptyTrashCancelIsDefault();
    void emptyTrashKeepsWhatWasRestored();
    void emptyTrashFailureKeepsEverything();
    void emptyTrashDuringTheLoad_data();
    void emptyTrashDuringTheLoad();
    void detailPaneSlots_data();
    void detailPaneSlots();
    void seldomNoticesMadeWhenFirstShown();
    void sidebarMadeWhenFirstShown();
    void notificationOpensHoldingView();
    void archiveEntriesSetTheirState();
    void dataTextsStayPlain();
    void sidebarRows();
    void sidebarRowHeightsFollowTheirTitles();
    void rowHeightsFollowTheListsWidthAndFont_data();
    void repaintedRowsWrapTheirTitlesOnce_data();
    void repaintedRowsWrapTheirTitlesOnce();
    void rowHeightsFollowTheListsWidthAndFont();
    void closedSidebarIsLaidOutWhenItShows_data();
    void closedSidebarIsLaidOutWhenItShows();
    void languageChangeRebuildsView();
    void theViewTakesItsStyleOnce_data();
    void theViewTakesItsStyleOnce();
    void notificationClickRaisesTheMainWindow();
    void losingActivationRepaintsWhatChangesOnly();
    void exportMenuOffersWhatIsBuilt();
    void activitySectionOpensTheActionHistory();
    void menuBarHasTheLinuxPlaces();
    void sidebarScrollsAsAWhole();
    void largeListRowsTakeTheHeightsOfTheirTitles();
    void sidebarGrowingBelowTheViewRedoesNothingInView();
    void sidebarShrinkingShowsWhatItDraws();
    void sidebarScrolledFromCodeShowsWhatItDraws_data();
    void sidebarScrolledFromCodeShowsWhatItDraws();
    void newSelectionRedrawsTheRowsItChanges_data();
    void newSelectionRedrawsTheRowsItChanges();
    void largeSidebarReachesItsLastConversation_data();
    void largeSidebarReachesItsLastConversation();
    void sidebarShowsAConversationSelectedFarDown_data();
    void sidebarShowsAConversationSelectedFarDown();
    void closeWindowClosesTheActiveWindow();
    void composerIsCentredUnderTheMessages_data();
    void composerIsCentredUnderTheMessages();
    void aStartDuringTheLoadSettlesOnTheLastConversation_data();
    void aStartDuringTheLoadSettlesOnTheLastConversation();

private:
    // Made anew in init and released in cleanup. Stores come from this fixture and are locals of
    // the checks, so they are gone before it is.
    std::unique_ptr<StoreFixture> m_fixture;
    std::unique_ptr<RecordingServices> m_services;
    // A plain member whose address is handed to the application in init, so it must stay in place
    // until cleanup takes it out again.
    PresetAlertPresenter m_alerts;
    // Sections of the settings window that were asked for, in order. No settings window opens
    // while the recording hook of init is in place.
    QStringList m_sections;
};

// The fixture comes first, since the stores are made from it. The alert presenter and the settings
// hook are shared by the whole process and are therefore set again for each row.
void MainWindowTest::init()
{
    m_fixture = std::make_unique<StoreFixture>();
    m_fixture->markMigrated();
    m_services = std::make_unique<RecordingServices>();
    // Drops the requests and the answer left by the previous row. That answer may be a closure
    // over locals which no longer exist.
    m_alerts = PresetAlertPresenter();
    AlertPresenter::install(&m_alerts);
    m_sections.clear();
    AppWindows::shared().settings = [this](AssistantStore *, const QString &section) { m_sections.append(section); };
}

// The shared hooks go first, as they point into this object. Services and fixture follow, and a
// short wait lets cancelled work finish before the next row builds its own.
void MainWindowTest::cleanup()
{
    AppWindows::shared().reset();
    AlertPresenter::install(nullptr);
    m_services.reset();
    m_fixture.reset();
    // A cancelled store loop ends on the event loop's next turns.
    QTest::qWait(20);
}

// The lock item is enabled only when the lock is on and not engaged. The other commands follow the
// locked state alone, whatever the setting says.
void MainWindowTest::menuEnabling_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("locked");
    QTest::addColumn<bool>("lockItem");
    QTest::addColumn<bool>("others");
    QTest::newRow("lock off") << false << false << false << true;
    QTest::newRow("lock on, open") << true << false << true << true;
    QTest::newRow("lock on, locked") << true << true << false << false;
    // An unusual pair: locked while the setting is off. The locked state still wins and disables
    // the commands.
    QTest::newRow("lock off, locked") << false << true << false << false;
}

// Builds the menu commands before the privacy state changes, then checks enabling, shortcuts and
// effects. The about item and quick access stay enabled in every row.
void MainWindowTest::menuEnabling()
{
    QFETCH(bool, enabled);
    QFETCH(bool, locked);
    QFETCH(bool, lockItem);
    QFETCH(bool, others);
    auto store = m_fixture->makeStore();
    MainMenuCommands commands(*store, *m_services->privacy);
    // The state changes after the menus exist: they follow it at once.
    m_services->privacy->set(enabled, locked);
    using C = MainMenuCommands::Command;
    QVERIFY(commands.action(C::about)->isEnabled());
    QVERIFY(commands.action(C::quickAccess)->isEnabled());
    QCOMPARE(commands.action(C::lock)->isEnabled(), lockItem);
    for (C command :
         {C::checkForUpdates, C::settings, C::newConversation, C::companion, C::quickActions, C::globalSearch})
        QCOMPARE(commands.action(command)->isEnabled(), others);

    // The shortcuts, with Ctrl in place of Command.
    QCOMPARE(commands.action(C::settings)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    QCOMPARE(commands.action(C::lock)->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
    QCOMPARE(commands.action(C::newConversation)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N));
    QCOMPARE(commands.action(C::quickActions)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_K));
    QCOMPARE(commands.action(C::globalSearch)->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));

    if (!others) {
        // A disabled command does nothing, even triggered directly.
        const qsizetype count = store->conversations().size();
        // QAction ignores a trigger while it is disabled, so the number of conversations must not
        // move.
        commands.action(C::newConversation)->trigger();
        QCOMPARE(store->conversations().size(), count);
        // Quick access is the exception: it still reaches its service while the application is
        // locked.
        commands.action(C::quickAccess)->trigger();
        QVERIFY(m_services->log.entries().contains(QStringLiteral("quickAccess.show")));
    } else {
        commands.action(C::checkForUpdates)->trigger();
        QVERIFY(m_services->log.entries().contains(QStringLiteral("updates.show.checkNow")));
        commands.action(C::companion)->trigger();
        // The companion command asks for a section of the settings, which the hook set in init
        // records instead of opening a window.
        QCOMPARE(m_sections, QStringList{"companion"});
    }
    if (lockItem) {
        // Locking from the menu must come back to the menu: the service becomes locked, and its
        // change then disables the settings and the lock item itself.
        commands.action(C::lock)->trigger();
        QVERIFY(m_services->privacy->locked());
        QVERIFY(!commands.action(C::settings)->isEnabled());
        QVERIFY(!commands.action(C::lock)->isEnabled());
        QVERIFY(commands.action(C::about)->isEnabled());
        QVERIFY(commands.action(C::quickAccess)->isEnabled());
    }
}

// When two actions of a window hold the same shortcut, Qt calls it ambiguous and triggers neither.
// Both the count of owners and a real key press are checked.
void MainWindowTest::newConversationShortcutHasOneOwner()
{
    m_fixture->writeLibrary({conversation(QStringLiteral("Ancienne"))});
    auto store = m_fixture->makeStore();
    ZefraLifecycle lifecycle;
    // Watches from before the window exists, so a refresh that ends early is not missed.
    QSignalSpy refreshed(&lifecycle, &ZefraLifecycle::schedulerRefreshed);
    MainWindow window(*store, lifecycle);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    QApplication::setActiveWindow(&window);

    int owners = 0;
    // Searches the whole tree under the window, so an action added by any of its parts counts, not
    // only those of the menu bar.
    for (QAction *action : window.findChildren<QAction *>()) {
        if (action->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_N))
            ++owners;
    }
    QCOMPARE(owners, 1);

    const qsizetype count = store->conversations().size();
    QTest::keyClick(&window, Qt::Key_N, Qt::ControlModifier);
    // One key press makes one conversation. It goes to the head of the list and becomes the
    // selected one.
    QCOMPARE(store->conversations().size(), count + 1);
    QCOMPARE(store->selectedID(), std::optional<QUuid>(store->conversations().first().id));
    QWidget *composer = window.view()->detailPane()->piece(DetailPane::Slot::composer);
    // The composer is a container, so the keyboard may be with a field inside it rather than with
    // the piece itself.
    QTRY_VERIFY(composer->hasFocus() || composer->isAncestorOf(QApplication::focusWidget()));
    // The wiring ran when the content came on screen, before the view's own
    // handlers, the scheduler's refresh last, on a worker; the sync, whose
    // first capture encodes the whole library, once the window was drawn.
    QTRY_VERIFY(!refreshed.isEmpty());
    const QStringList entries = m_services->log.entries();
    // The first four entries are compared exactly, because this is the order in which the window
    // must attach its services at start.
    QCOMPARE(entries.mid(0, 4), (QStringList{"quickAccess.attach", "companion.attach", "onboarding", "updates.start"}));
    // At least 4 places the refresh behind the four entries above. It also fails if the refresh is
    // missing, since indexOf then gives -1.
    QVERIFY2(entries.indexOf(QStringLiteral("scheduler.refresh")) >= 4, qPrintable(entries.join(u' ')));
    QTRY_COMPARE(m_services->log.entries().count(QStringLiteral("sync.attach")), 1);
}

// Each row states what one link may do: make a conversation, ask for a section of the settings, or
// neither. The reset rows repeat links that work otherwise and expect no effect at all.
void MainWindowTest::deepLinks_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("resetting");
    QTest::addColumn<bool>("creates");
    QTest::addColumn<QStringList>("sections");
    QTest::newRow("new") << "tavrel://widget/new" << false << true << QStringList();
    QTest::newRow("zefra new") << "zefra://widget/new" << false << true << QStringList();
    QTest::newRow("home") << "tavrel://widget/home" << false << false << QStringList{"home"};
    QTest::newRow("statistics") << "zefra://widget/statistics" << false << false << QStringList{"statistics"};
    // This route makes nothing and asks for no section. For a view already on screen, the store
    // and the selection stay as they were.
    QTest::newRow("open") << "tavrel://widget/open" << false << false << QStringList();
    QTest::newRow("other host") << "tavrel://app/new" << false << false << QStringList();
    QTest::newRow("query") << "tavrel://widget/new?x" << false << false << QStringList();
    QTest::newRow("new during reset") << "tavrel://widget/new" << true << false << QStringList();
    QTest::newRow("home during reset") << "tavrel://widget/home" << true << false << QStringList();
}

// Works on the view alone, without a main window around it. The count and the selection are noted
// just before the link is opened, so anything the start itself did is left out.
void MainWindowTest::deepLinks()
{
    QFETCH(QString, link);
    QFETCH(bool, resetting);
    QFETCH(bool, creates);
    QFETCH(QStringList, sections);
    m_fixture->writeLibrary({conversation(QStringLiteral("Ancienne"))});
    auto store = m_fixture->makeStore();
    MainView view(*store, nullptr);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, TAVREL_TEST_WAIT_MS));
    QApplication::setActiveWindow(&view);
    if (resetting) {
        // The reset is started and not awaited. The store is already resetting when the call
        // returns, and the view is disabled with it.
        Async::detach(store->prepareForReset());
        QVERIFY(store->resetting());
        QVERIFY(!view.isEnabled());
    }
    const qsizetype count = store->conversations().size();
    const std::optional<QUuid> selected = store->selectedID();
    view.openLink(link);
    QCOMPARE(store->conversations().size(), count + (creates ? 1 : 0));
    if (creates) {
        // The new conversation must be both first in the list and selected, so that what is typed
        // next goes into it.
        QCOMPARE(store->selectedID(), std::optional<QUuid>(store->conversations().first().id));
        QWidget *composer = view.detailPane()->piece(DetailPane::Slot::composer);
        // The view was made the active window above, without which the composer could not take the
        // keyboard.
        QTRY_VERIFY(composer->hasFocus());
    } else {
        QCOMPARE(store->selectedID(), selected);
    }
    QCOMPARE(m_sections, sections);
}

// A later launch's window comes forward with the launch's activation
// token; the quick-access link brings the quick panel alone, never the main
// window, and is no widget route.
void MainWindowTest::laterLaunchesActivateWithTheirToken_data()
{
    // The last two columns tell which windows must come forward. A launch with both kinds of link
    // brings both, and one without links brings the main window.
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<bool>("mainWindow");
    QTest::addColumn<bool>("quickPanel");
    QTest::newRow("a plain launch") << QStringList() << true << false;
    QTest::newRow("a widget link") << QStringList{"tavrel://widget/open"} << true << false;
    QTest::newRow("the quick-access link") << QStringList{"tavrel://quick-access"} << false << true;
    QTest::newRow("both") << QStringList{"tavrel://quick-access", "tavrel://widget/new"} << true << true;
}

// Plays a second launch reaching the running window: its links and its activation token arrive in
// one call. The checks follow where the token went and whether a conversation was made.
void MainWindowTest::laterLaunchesActivateWithTheirToken()
{
    QFETCH(QStringList, links);
    QFETCH(bool, mainWindow);
    QFETCH(bool, quickPanel);
    auto store = m_fixture->makeStore();
    ZefraLifecycle lifecycle;
    MainWindow window(*store, lifecycle);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    ScriptedWindowActivation activation;
    WindowActivation::setShared(&activation);
    // Declared after the activation object, so it runs before that object is destroyed, also when
    // a failed check leaves the function early. The shared pointer is thus not left dangling.
    const auto restore = qScopeGuard([] { WindowActivation::setShared(nullptr); });
    const qsizetype count = store->conversations().size();
    // Starting the window has already filled the log. Emptied here, it holds only what the launch
    // causes.
    m_services->log.clear();

    window.activate(links, QStringLiteral("launch-token_TIME42"));
    const QStringList entries = m_services->log.entries();
    QCOMPARE(entries.contains(QStringLiteral("quickAccess.showFromLink launch-token_TIME42")), quickPanel);
    QCOMPARE(activation.requests.size(), mainWindow ? 1 : 0);
    if (mainWindow) {
        QCOMPARE(activation.requests.first().window.data(), window.windowHandle());
        // The token went to one window only.
        QCOMPARE(activation.requests.first().token, quickPanel ? QString() : QStringLiteral("launch-token_TIME42"));
    }
    // The widget link makes its conversation even when the quick panel was asked for in the same
    // launch. The quick-access link adds none.
    QCOMPARE(store->conversations().size(), count + (links.contains(QStringLiteral("tavrel://widget/new")) ? 1 : 0));
}

// Follows a refused request from the question to the message box, and checks that the trash and
// the view's state are as before.
void MainWindowTest::emptyTrashCancelIsDefault()
{
    const Conversation a = conversation(QStringLiteral("A"), false, true);
    m_fixture->writeLibrary({conversation(QStringLiteral("Vivante")), a});
    auto store = m_fixture->makeStore();
    MainView view(*store, nullptr);

    bool wasConfirming = false;
    // The answer runs while the question is open, the only moment at which the view should say
    // that it is confirming. The value is noted here and checked after the call.
    m_alerts.answer = [&](const AlertRequest &request) {
        wasConfirming = view.confirmEmptyTrash();
        return request.defaultButton;
    };
    view.requestEmptyTrash();
    QCOMPARE(m_alerts.requests.size(), 1);
    const AlertRequest request = m_alerts.requests.first();
    QVERIFY(wasConfirming);
    QCOMPARE(request.title, L("Vider la corbeille ?"));
    // With a single conversation in the trash the text is in the singular. The plural form is
    // checked in the next test.
    QCOMPARE(request.text, L("Cette conversation sera définitivement supprimée. "
                             "Cette action est irréversible."));
    // Return and Escape both lead to the harmless button, and the destructive one is a different
    // button.
    QCOMPARE(request.buttons.value(request.defaultButton), L("Annuler"));
    QCOMPARE(request.buttons.value(request.cancelButton), L("Annuler"));
    QCOMPARE(request.buttons.value(request.destructiveButton), L("Vider la corbeille"));
    QVERIFY(find(*store, a.id));
    // A refusal clears the list of conversations to delete as well as the flag, so a later request
    // starts afresh.
    QVERIFY(view.pendingTrashIDs().isEmpty());
    QVERIFY(!view.confirmEmptyTrash());

    // The message box shown to the user: Return chooses "Annuler".
    std::unique_ptr<QMessageBox> box(MessageBoxAlertPresenter::makeBox(nullptr, request));
    QCOMPARE(box->defaultButton()->text(), L("Annuler"));
    QCOMPARE(box->escapeButton()->text(), L("Annuler"));
    // Plain text, so that characters of markup in a message are displayed and not interpreted.
    QCOMPARE(box->textFormat(), Qt::PlainText);
    QCOMPARE(box->text(), request.title);
    QCOMPARE(box->informativeText(), request.informativeText.isEmpty()
                                         ? request.text
                                         : request.text + QStringLiteral("\n\n") + request.informativeText);

    // With nothing in the trash, nothing is asked.
    StoreCommands::restoreConversation(*store, a.id);
    // The trash is empty after the restoring above, so the number of requests stays at one.
    view.requestEmptyTrash();
    QCOMPARE(m_alerts.requests.size(), 1);
}

// The confirmation covers what was in the trash when the question was asked, less what has left it
// since. It does not cover what was put there while the dialog was open.
void MainWindowTest::emptyTrashKeepsWhatWasRestored()
{
    const Conversation a = conversation(QStringLiteral("A"), false, true);
    const Conversation b = conversation(QStringLiteral("B"), false, true);
    const Conversation c = conversation(QStringLiteral("C"), true, true);
    const Conversation d = conversation(QStringLiteral("D"));
    m_fixture->writeLibrary({a, b, c, d});
    auto store = m_fixture->makeStore();
    MainView view(*store, nullptr);

    m_alerts.answer = [&](const AlertRequest &) {
        // While the dialog is open: one comes back, another one goes in.
        StoreCommands::restoreConversation(*store, b.id);
        StoreCommands::trashConversation(*store, d.id);
        // The index of the destructive button, which confirms.
        return 1;
    };
    view.requestEmptyTrash();
    // The three are A, B and C, counted when the question opens. C is archived as well as trashed
    // and still belongs to the trash.
    QCOMPARE(m_alerts.requests.first().text, L("Ces %d conversations seront définitivement supprimées. Cette "
                                               "action est irréversible.",
                                               3));
    // A and C were in the trash all along and go. B was restored meanwhile and stays alive, and D
    // was trashed too late, so it stays in the trash.
    QVERIFY(!find(*store, a.id));
    QVERIFY(!find(*store, c.id));
    QVERIFY(find(*store, b.id) && !find(*store, b.id)->isTrashed());
    QVERIFY(find(*store, d.id) && find(*store, d.id)->isTrashed());
    QVERIFY(view.pendingTrashIDs().isEmpty());

    // The file says the same.
    const Library saved = Library::decode(m_fixture->readFile(m_fixture->libraryPath()));
    // Identifiers found in the saved file. Reading it back shows that the deletion went to the
    // disk and not just to memory.
    QSet<QUuid> ids;
    for (const Conversation &conversation : saved.conversations)
        ids.insert(conversation.id);
    QVERIFY(ids.contains(b.id) && ids.contains(d.id) && !ids.contains(a.id) && !ids.contains(c.id));
}

// A deletion that cannot be written must not happen in memory either: the conversation stays, the
// user is told, and the view forgets the request.
void MainWindowTest::emptyTrashFailureKeepsEverything()
{
    const Conversation a = conversation(QStringLiteral("A"), false, true);
    m_fixture->writeLibrary({conversation(QStringLiteral("Vivante")), a});
    auto store = m_fixture->makeStore();
    MainView view(*store, nullptr);
    // The library file cannot be replaced: a folder took its name.
    QVERIFY(QFile::remove(m_fixture->libraryPath()));
    // A folder under the library's own name makes the next save fail. It replaces the file only
    // after the store has been made from it.
    QVERIFY(QDir().mkpath(m_fixture->libraryPath()));
    m_alerts.answer = [](const AlertRequest &) { return 1; };
    view.requestEmptyTrash();
    QVERIFY(find(*store, a.id));
    // The message says two things, that the trash was not emptied and that nothing was lost.
    QCOMPARE(store->errorMessage(), std::optional<QString>(L("La corbeille n’a pas pu être vidée. Vos "
                                                             "conversations sont conservées.")));
    QVERIFY(view.pendingTrashIDs().isEmpty());
}

// The number is the button the preset presenter answers with: 1 confirms and 0 cancels.
void MainWindowTest::emptyTrashDuringTheLoad_data()
{
    QTest::addColumn<int>("answer");
    QTest::newRow("confirmed") << 1;
    QTest::newRow("cancelled") << 0;
}

// A request made while the library is still loading has to wait, because the trash on disk is not
// known yet. It must then count both the loaded conversations and the one trashed meanwhile.
void MainWindowTest::emptyTrashDuringTheLoad()
{
    QFETCH(int, answer);
    const Conversation kept = conversation(QStringLiteral("Vivante"));
    const Conversation a = conversation(QStringLiteral("A"), false, true);
    const Conversation b = conversation(QStringLiteral("B"), true, true);
    m_fixture->writeSavedLibrary({kept, a, b});
    // Keeps the decoding of the library back until it is opened, so the test decides how long the
    // store goes on loading.
    HeldLibraryDecode held;
    auto store = makeLoadingStore(*m_fixture, held);
    QVERIFY(store->loading());
    MainView view(*store, nullptr);
    // One more goes to the trash meanwhile.
    const QUuid meanwhile = *store->selectedID();
    // Given a message, as an empty conversation would not count among the saved ones at the end.
    // The update must succeed even before the library has come in.
    QVERIFY(store->updateConversation(meanwhile, [](Conversation &made) {
        made.messages.append(ChatMessage(QStringLiteral("user"), QStringLiteral("Entre-temps ?")));
    }));
    StoreCommands::trashConversation(*store, meanwhile);
    // Stays empty until the question is asked, which tells a question that has not come from one
    // that came after the load.
    std::optional<bool> askedWhileLoading;
    m_alerts.answer = [&](const AlertRequest &) {
        askedWhileLoading = store->loading();
        // Should the confirmation come now, what follows must not hang.
        held.open();
        return answer;
    };

    // Asked twice: one confirmation, for the whole trash, once it is known.
    view.requestEmptyTrash();
    // The second request joins the first, which is still waiting. The single alert checked below
    // proves it.
    view.requestEmptyTrash();
    QVERIFY(!askedWhileLoading.has_value());
    QVERIFY(store->loading());
    held.open();
    QTRY_VERIFY_WITH_TIMEOUT(askedWhileLoading.has_value(), 60000);
    // The question came when the store was no longer loading, so its count could include the whole
    // trash.
    QCOMPARE(*askedWhileLoading, false);
    QCOMPARE(m_alerts.requests.size(), 1);
    // Three again: A and B from the file, and the conversation trashed during the load.
    QCOMPARE(m_alerts.requests.first().text, L("Ces %d conversations seront définitivement supprimées. Cette "
                                               "action est irréversible.",
                                               3));
    QVERIFY(view.pendingTrashIDs().isEmpty());
    QVERIFY(!view.confirmEmptyTrash());
    const QSet<QUuid> trash{a.id, b.id, meanwhile};
    // Confirmed, the trash is empty. Cancelled, it holds exactly the same three conversations.
    QCOMPARE(store->trashedConversationIDs(), answer == 1 ? QSet<QUuid>() : trash);
    QVERIFY(find(*store, kept.id));
    QVERIFY(!store->errorMessage());
    // Runs what may still be queued, so a second question that was merely late would show up in
    // the count.
    QCoreApplication::processEvents();
    QCOMPARE(m_alerts.requests.size(), 1);
    store->save();
    // Saving ends in the background, so the file is read only once the pending saves are over.
    store->waitForSaves();
    const Library saved = Library::decode(m_fixture->readFile(m_fixture->libraryPath()));
    QSet<QUuid> ids;
    // The new conversation shown once the selected one went is not counted.
    for (const Conversation &each : saved.conversations) {
        if (!each.messages.isEmpty())
            ids.insert(each.id);
    }
    // The living conversation is there either way, and the trashed ones only when the request was
    // refused.
    QSet<QUuid> expected{kept.id};
    if (answer != 1)
        expected += trash;
    QCOMPARE(ids, expected);
}

// Each row combines a view, a selection, messages and engines with the exact pieces the pane must
// show. The archive and the trash show a header and the attachments in place of the project bar
// and composer.
void MainWindowTest::detailPaneSlots_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("selection"); // none, live, trashed, approval
    QTest::addColumn<bool>("error");
    QTest::addColumn<bool>("info");
    QTest::addColumn<bool>("localModel");
    QTest::addColumn<bool>("gpt");
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QStringList>("shown");
    // What the active view shows when there is nothing to report. Several rows below expect just
    // this.
    const QStringList activePlain{"projectBar", "messages", "composer"};
    QTest::newRow("active, nothing selected") << "active"
                                              << "none" << false << false << true << false << "apple" << activePlain;
    QTest::newRow("active, live") << "active"
                                  << "live" << false << false << true << false << "apple" << activePlain;
    QTest::newRow("archive, nothing selected") << "archive"
                                               << "none" << false << false << true << false << "apple"
                                               << QStringList{"historyHeader", "attachments", "messages"};
    QTest::newRow("trash, trashed selected") << "trash"
                                             << "trashed" << false << false << true << false << "apple"
                                             << QStringList{"historyHeader", "attachments", "messages", "trashed"};
    // A trashed conversation selected from the active view gets its notice, and the composer stays
    // in place.
    QTest::newRow("active, trashed selected") << "active"
                                              << "trashed" << false << false << true << false << "apple"
                                              << QStringList{"projectBar", "messages", "trashed", "composer"};
    QTest::newRow("error above info") << "active"
                                      << "live" << true << true << true << false << "apple"
                                      << QStringList{"projectBar", "messages", "error", "info", "composer"};
    // The local model is missing and it is the chosen engine, so the notice appears although
    // another engine is connected.
    QTest::newRow("local model missing, apple engine")
        << "active"
        << "live" << false << false << false << true << "apple"
        << QStringList{"projectBar", "messages", "availability", "composer"};
    // The chosen engine is connected, so the missing local model does not matter here and no
    // notice appears.
    QTest::newRow("local model missing, other engine")
        << "active"
        << "live" << false << false << false << true << "gpt" << activePlain;
    // The chosen engine is not connected and there is no local model to fall back on, which brings
    // the notice back.
    QTest::newRow("local model missing, no engine at all")
        << "active"
        << "live" << false << false << false << false << "gpt"
        << QStringList{"projectBar", "messages", "availability", "composer"};
    // The view wins over the state of the engines: without a composer there is nothing to warn
    // about.
    QTest::newRow("local model missing, archive") << "archive"
                                                  << "none" << false << false << false << false << "apple"
                                                  << QStringList{"historyHeader", "attachments", "messages"};
    QTest::newRow("approval waiting") << "active"
                                      << "approval" << false << false << true << false << "apple"
                                      << QStringList{"projectBar", "messages", "approval", "composer"};
    // An approval is offered in the active view only. The same waiting conversation shows no
    // banner from the archive.
    QTest::newRow("approval in archive") << "archive"
                                         << "approval" << false << false << true << false << "apple"
                                         << QStringList{"historyHeader", "attachments", "messages"};
}

// Writes the same three conversations for each row, brings the store into the row's state after
// the view exists, and reads the pieces at once. The pane therefore has to follow the store
// without a turn of the event loop.
void MainWindowTest::detailPaneSlots()
{
    QFETCH(QString, mode);
    QFETCH(QString, selection);
    QFETCH(bool, error);
    QFETCH(bool, info);
    QFETCH(bool, localModel);
    QFETCH(bool, gpt);
    QFETCH(QString, engine);
    QFETCH(QStringList, shown);
    Conversation live = conversation(QStringLiteral("Vivante"));
    Conversation trashed = conversation(QStringLiteral("Jetée"), false, true);
    Conversation waiting = conversation(QStringLiteral("En attente"));
    waiting.pendingComputerApproval = true;
    m_fixture->writeLibrary({live, trashed, waiting});
    if (gpt)
        m_fixture->connect(QStringLiteral("gpt"));
    m_fixture->availability.setStatus(localModel ? ModelAvailability::Status::available
                                                 : ModelAvailability::Status::notEligible);
    auto store = m_fixture->makeStore();
    MainView view(*store, nullptr);
    // The view is set before the selection and the selection before the engine, so that what the
    // row asks for last is what stands when the pieces are read.
    store->setHistoryMode(mode);
    if (selection == QLatin1String("none"))
        store->setSelectedID(std::nullopt);
    else
        store->select(selection == QLatin1String("live")      ? live.id
                      : selection == QLatin1String("trashed") ? trashed.id
                                                              : waiting.id);
    store->setEngine(engine);
    // The error holds a tag, as a text from outside might. Null clears the message, and with it
    // the banner.
    store->setErrorMessage(error ? std::optional<QString>(QStringLiteral("Erreur <b>")) : std::nullopt);
    store->setInfoMessage(info ? std::optional<QString>(QStringLiteral("Info")) : std::nullopt);
    QCOMPARE(shownSlots(*view.detailPane()), shown);
    if (selection == QLatin1String("approval") && mode == QLatin1String("active")) {
        // Its answer running, or its engine not connected: the button waits.
        QPushButton *runNow = view.detailPane()->runNowButton();
        QCOMPARE(runNow->isEnabled(), localModel);
        // An answer in progress disables the button, so the same request cannot be started twice.
        // It is ended again below, before the store goes away.
        store->beginAnswer(waiting.id, false);
        QVERIFY(!runNow->isEnabled());
        store->endAnswer(waiting.id);
    }
}

// The pane builds its two rare notices only when a conversation first needs them. Until then the
// accessors give null, which callers must expect.
void MainWindowTest::seldomNoticesMadeWhenFirstShown()
{
    Conversation live = conversation(QStringLiteral("Vivante"));
    Conversation trashed = conversation(QStringLiteral("Jetée"), false, true);
    Conversation waiting = conversation(QStringLiteral("En attente"));
    waiting.pendingComputerApproval = true;
    m_fixture->writeLibrary({live, trashed, waiting});
    m_fixture->availability.setStatus(ModelAvailability::Status::available);
    auto store = m_fixture->makeStore();
    MainView view(*store, nullptr);
    view.resize(900, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, TAVREL_TEST_WAIT_MS));
    store->select(live.id);
    DetailPane *pane = view.detailPane();
    using S = DetailPane::Slot;
    // Null here means not made yet, which is different from made and hidden. The buttons inside
    // the notices are missing along with them.
    QVERIFY(!pane->piece(S::trashedNotice));
    QVERIFY(!pane->piece(S::approvalBanner));
    QVERIFY(!pane->restoreButton());
    QVERIFY(!pane->runNowButton());

    store->select(trashed.id);
    QVERIFY(pane->isShown(S::trashedNotice));
    // Visible on screen, beyond being marked as shown: a piece made late has to be put into the
    // layout and displayed.
    QVERIFY(pane->piece(S::trashedNotice)->isVisible());
    QPushButton *restore = pane->restoreButton();
    QVERIFY(restore && restore->isVisible());
    QCOMPARE(restore->text(), QStringLiteral("Restaurer"));
    const QList<QLabel *> labels = pane->piece(S::trashedNotice)->findChildren<QLabel *>();
    // The notice has more than one possible label, so it is enough that one visible label carries
    // the sentence.
    QVERIFY(std::any_of(labels.cbegin(), labels.cend(), [](const QLabel *label) {
        return label->isVisible() && label->text() == QStringLiteral("Cette conversation est dans la corbeille.");
    }));
    // A real click, so the late button must also be connected: it restores the conversation, and
    // the store's change then hides the notice.
    QTest::mouseClick(restore, Qt::LeftButton);
    QVERIFY(!find(*store, trashed.id)->isTrashed());
    QVERIFY(!pane->isShown(S::trashedNotice));

    store->select(waiting.id);
    QVERIFY(pane->isShown(S::approvalBanner));
    QPushButton *runNow = pane->runNowButton();
    QVERIFY(runNow && runNow->isVisible());
    QCOMPARE(runNow->text(), QStringLiteral("Exécuter maintenant"));
    QVERIFY(runNow->isEnabled());
    // Made once: a second showing finds the same pieces.
    store->select(live.id);
    QVERIFY(!pane->isShown(S::approvalBanner));
    store->select(waiting.id);
    // The same pointer as before: the banner was hidden in between and not rebuilt.
    QCOMPARE(pane->runNowButton(), runNow);
}

// The sidebar is made at its first opening. Coming late, it must still take its place in the
// layout, show the store's current state and enter the tab order where it would have been from the
// start.
void MainWindowTest::sidebarMadeWhenFirstShown()
{
    const Conversation first = conversation(QStringLiteral("Première"));
    const Conversation second = conversation(QStringLiteral("Seconde"));
    m_fixture->writeLibrary({first, second});
    auto store = m_fixture->makeStore();
    ZefraLifecycle lifecycle;
    MainWindow window(*store, lifecycle);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    QTRY_VERIFY(!store->loading());
    MainView *view = window.view();
    // Searches the tree rather than asking the view for its sidebar. Other tests get one from that
    // accessor while it is closed, so asking would defeat this check.
    QVERIFY(!view->findChild<MainSidebar *>());
    QVERIFY(!view->sidebarVisible());
    // Set while there is no sidebar to hear the change, so the field can only show it by reading
    // the store when it is made.
    store->setSearch(QStringLiteral("Sec"));

    view->setSidebarVisible(true);
    MainSidebar *sidebar = view->sidebar();
    QVERIFY(sidebar->isVisible());
    QCOMPARE(view->findChild<MainSidebar *>(), sidebar);
    // On the left of the pane.
    QTRY_VERIFY(sidebar->width() > 0);
    // Both positions are taken in the window, and the sidebar must end where the pane begins or
    // before it.
    QVERIFY(sidebar->mapTo(&window, QPoint()).x() + sidebar->width() <= view->detailPane()->mapTo(&window, QPoint()).x());
    // It shows the store as it is now.
    QCOMPARE(sidebar->searchField()->text(), QStringLiteral("Sec"));
    QCOMPARE(sidebar->conversationModel()->rowCount(), store->visibleConversations().size());
    // In the tab order, before the pane, as if it had been made with it.
    QWidget *composer = view->detailPane()->piece(DetailPane::Slot::composer);
    // Walks the focus chain from the search field towards the composer. The chain is a ring that
    // also passes through the window, so meeting the window first would mean that the composer
    // comes too late.
    QWidget *each = sidebar->searchField();
    int steps = 0;
    // The limit of 1000 steps ends the walk if the ring holds neither the composer nor the window.
    while (each != composer && !composer->isAncestorOf(each) && each != &window && steps < 1000) {
        each = each->nextInFocusChain();
        ++steps;
    }
    QVERIFY(each != &window && steps < 1000);
    // The other half of the ring, from the composer round to the window, must not contain the
    // search field. Together the two walks put it between the window and the composer.
    for (each = composer; each != &window; each = each->nextInFocusChain())
        QVERIFY(each != sidebar->searchField());

    view->setSidebarVisible(false);
    QVERIFY(!sidebar->isVisible());
    view->setSidebarVisible(true);
    // Closing only hides it: the second opening finds the same object.
    QCOMPARE(view->sidebar(), sidebar);
    store->setSearch(QString());
}

// Opening a conversation from a notification moves the store to the view that holds it, and drops
// a search or project filter that could hide it.
void MainWindowTest::notificationOpensHoldingView()
{
    const QUuid project = QUuid::createUuid();
    const Conversation live = conversation(QStringLiteral("Vivante"), false, false, project);
    const Conversation archived = conversation(QStringLiteral("Rangée"), true);
    const Conversation trashed = conversation(QStringLiteral("Jetée"), false, true);
    m_fixture->writeLibrary({live, archived, trashed});
    auto store = m_fixture->makeStore();

    // A conversation deleted since the notification: nothing moves.
    store->select(live.id);
    store->setProjectFilter(project);
    store->setSearch(QStringLiteral("viv"));
    // The unknown identifier is refused with false, and selection, filter and search stay as the
    // user had them.
    QVERIFY(!StoreCommands::openNotifiedConversation(*store, QUuid::createUuid()));
    QCOMPARE(store->selectedID(), std::optional<QUuid>(live.id));
    QCOMPARE(store->projectFilter(), std::optional<QUuid>(project));
    QCOMPARE(store->search(), QStringLiteral("viv"));

    QVERIFY(StoreCommands::openNotifiedConversation(*store, archived.id));
    // The archived conversation lies outside the active view, the project and the search set
    // above, so all three have to change for it to be visible.
    QCOMPARE(store->historyMode(), QStringLiteral("archive"));
    QCOMPARE(store->selectedID(), std::optional<QUuid>(archived.id));
    QCOMPARE(store->projectFilter(), std::nullopt);
    QCOMPARE(store->search(), QString());
    QVERIFY(store->visibleConversations().first().id == archived.id);

    // From the archive to the trash, then back to the active conversations: the view follows the
    // state of the conversation each time.
    QVERIFY(StoreCommands::openNotifiedConversation(*store, trashed.id));
    QCOMPARE(store->historyMode(), QStringLiteral("trash"));
    QVERIFY(StoreCommands::openNotifiedConversation(*store, live.id));
    QCOMPARE(store->historyMode(), QStringLiteral("active"));
    QCOMPARE(store->selectedID(), std::optional<QUuid>(live.id));
}

// A menu entry carries the state it announces and does not flip the current one. If the
// conversation changes while the menu is open, the entry still does what it says.
void MainWindowTest::archiveEntriesSetTheirState()
{
    const Conversation live = conversation(QStringLiteral("Vivante"));
    const Conversation other = conversation(QStringLiteral("Autre"));
    m_fixture->writeLibrary({live, other});
    auto store = m_fixture->makeStore();
    MainView view(*store, nullptr);
    // Finds an entry by its displayed text and gives null when the menu has none, which the checks
    // below test before using it.
    const auto entry = [](QMenu *menu, const QString &text) -> QAction * {
        for (QAction *action : menu->actions()) {
            if (action->text() == text)
                return action;
        }
        return nullptr;
    };

    // A menu built while the conversation was live, used after it was archived.
    std::unique_ptr<QMenu> menu(view.sidebar()->conversationMenu(live.id, nullptr));
    QAction *archive = entry(menu.get(), L("Archiver"));
    QVERIFY(archive);
    StoreCommands::setArchived(*store, live.id, true);
    // The conversation is archived already when the entry fires. An entry that toggled would take
    // it out of the archive again.
    archive->trigger();
    QVERIFY(find(*store, live.id)->isArchived());

    std::unique_ptr<QMenu> archivedMenu(view.sidebar()->conversationMenu(live.id, nullptr));
    QAction *unarchive = entry(archivedMenu.get(), L("Désarchiver"));
    QVERIFY(unarchive);
    StoreCommands::setArchived(*store, live.id, false);
    unarchive->trigger();
    QVERIFY(!find(*store, live.id)->isArchived());
    // A second use changes nothing, as the requested state is already reached.
    unarchive->trigger();
    QVERIFY(!find(*store, live.id)->isArchived());

    // Trashed: only "Restaurer".
    StoreCommands::trashConversation(*store, other.id);
    // Made without a parent, so the test owns the menu. A conversation in the trash is offered a
    // single way out.
    std::unique_ptr<QMenu> trashedMenu(view.sidebar()->conversationMenu(other.id, nullptr));
    QCOMPARE(trashedMenu->actions().size(), 1);
    QCOMPARE(trashedMenu->actions().first()->text(), L("Restaurer"));
}

// Names and messages come from the user, so tags and ampersands in them must be displayed as
// typed, in menus and in labels.
void MainWindowTest::dataTextsStayPlain()
{
    Project project(QStringLiteral("R&D <b>gras</b>"));
    Conversation live = conversation(QStringLiteral("<i>titre</i> & co"));
    m_fixture->writeLibrary({live}, {project});
    auto store = m_fixture->makeStore();
    MainView view(*store, nullptr);
    std::unique_ptr<QMenu> menu(view.sidebar()->conversationMenu(live.id, nullptr));
    // The first entry of the menu opens the submenu of projects, where a project's name serves as
    // the text of an action.
    QMenu *move = menu->actions().first()->menu();
    QVERIFY(move);
    // In the text of an action a single ampersand marks a shortcut letter. Doubled, it is
    // displayed as one, so the user reads the name as written.
    QCOMPARE(move->actions().at(1)->text(), QStringLiteral("R&&D <b>gras</b>"));
    // The project row reads as written.
    QCOMPARE(view.sidebar()->historyList()->item(3)->text(), project.name);
    // Labels that show store texts never interpret markup.
    store->setErrorMessage(QStringLiteral("<b>x</b>&<img src=x>"));
    // Whichever labels display the message are checked, without naming the widget in charge of it.
    for (QLabel *label : view.findChildren<QLabel *>()) {
        if (label->text() == QStringLiteral("<b>x</b>&<img src=x>"))
            QCOMPARE(label->textFormat(), Qt::PlainText);
    }
}

// Follows a click on a sidebar row into the store, and back from the store to the rows, the
// toolbar and the window's title.
void MainWindowTest::sidebarRows()
{
    const QUuid projectID = QUuid::createUuid();
    Project project(QStringLiteral("Maison"), projectID);
    const Conversation live = conversation(QStringLiteral("Vivante"), false, false, projectID);
    const Conversation archived = conversation(QStringLiteral("Rangée"), true);
    m_fixture->writeLibrary({live, archived}, {project});
    auto store = m_fixture->makeStore();
    MainView view(*store, nullptr);
    MainSidebar *sidebar = view.sidebar();
    QVERIFY(!view.sidebarVisible());
    // Three rows for the views of the history and one for the project, which therefore has index
    // 3.
    QCOMPARE(sidebar->historyList()->count(), 4);

    sidebar->activateHistoryRow(1);
    QCOMPARE(store->historyMode(), QStringLiteral("archive"));
    QCOMPARE(sidebar->sectionTitle()->text(), L("Archives"));
    // The row just activated carries the mark. A project row uses a second role for its own, as
    // checked further down.
    QVERIFY(sidebar->historyList()->item(1)->data(Qt::UserRole + 41).toBool());
    QCOMPARE(store->selectedID(), std::optional<QUuid>(archived.id));
    // The toolbar may follow on a later turn, so this waits. The title text of the view is right
    // by then.
    QTRY_COMPARE(view.toolbar()->viewName()->text(), L("Archives"));
    QCOMPARE(view.windowTitleText(), L("Archives"));

    sidebar->activateHistoryRow(3);
    QCOMPARE(store->historyMode(), QStringLiteral("active"));
    QCOMPARE(store->projectFilter(), std::optional<QUuid>(projectID));
    QCOMPARE(store->selectedID(), std::optional<QUuid>(live.id));
    QVERIFY(sidebar->historyList()->item(3)->data(Qt::UserRole + 42).toBool());
    // With a project chosen the store is back in its active mode, yet the first row is not marked:
    // the project's row has the mark instead.
    QVERIFY(!sidebar->historyList()->item(0)->data(Qt::UserRole + 41).toBool());

    // The new-project button waits while the selected answer runs.
    store->beginAnswer(live.id, false);
    QVERIFY(!sidebar->newProjectButton()->isEnabled());
    // Ends the answer and expects the button back, so the state follows the answer in both
    // directions.
    store->endAnswer(live.id);
    QVERIFY(sidebar->newProjectButton()->isEnabled());

    // Without a registered window, the flag falls back at once.
    view.present(MainView::Sheet::projectSheet);
    QVERIFY(!view.flag(MainView::Sheet::projectSheet)->value());
}

// Checks real rows in a visible sidebar: their heights come from the wrapped titles, they follow
// each other without gaps, and a renamed row is measured again.
void MainWindowTest::sidebarRowHeightsFollowTheirTitles()
{
    const Conversation shortTitle = conversation(QStringLiteral("Court"));
    // Ends with spaces and a line break. Neither may count as a second line, so this row must be
    // as tall as the short one.
    const Conversation spaced = conversation(QStringLiteral("Fin avec espaces   \n"));
    const Conversation longTitle = conversation(
        QStringLiteral("Un titre assez long pour tenir sur deux lignes dans la colonne des conversations"));
    m_fixture->writeLibrary({shortTitle, spaced, longTitle});
    auto store = m_fixture->makeStore();
    MainView view(*store, nullptr);
    view.resize(1000, 700);
    view.setSidebarVisible(true);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, TAVREL_TEST_WAIT_MS));
    QListView *list = view.sidebar()->conversationList();
    QAbstractItemModel *model = list->model();
    // The model decides the order of the rows, so each is found by the first five letters of its
    // title, which differ between the three.
    const auto rowOf = [model](const QString &title) {
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row, 0).data(Qt::DisplayRole).toString().startsWith(title.left(5)))
                return model->index(row, 0);
        return QModelIndex();
    };
    const QModelIndex one = rowOf(shortTitle.title);
    const QModelIndex trailing = rowOf(spaced.title);
    const QModelIndex two = rowOf(longTitle.title);
    QVERIFY(one.isValid() && trailing.isValid() && two.isValid());
    // Reads the heights anew at each call, which lets the waiting check below see the layout
    // change.
    const auto heights = [&] {
        return QList<int>{list->visualRect(one).height(), list->visualRect(trailing).height(),
                          list->visualRect(two).height()};
    };
    // One-line titles share one height; a two-line title is taller.
    QTRY_COMPARE(heights().at(1), heights().at(0));
    QVERIFY(heights().at(2) > heights().at(0));
    // A one-line row is as tall as the delegate asks at the list's width.
    QStyleOptionViewItem option;
    // Gives the option the list's rectangle and font metrics, so the delegate answers for the same
    // width that the view had.
    option.initFrom(list);
    option.widget = list;
    QCOMPARE(list->visualRect(one).height(), list->itemDelegate()->sizeHint(option, one).height());
    // The rows follow one another without gaps.
    for (int row = 1; row < model->rowCount(); ++row) {
        // QRect's bottom is the last row of pixels inside, so touching rows give 1: a row from 0
        // with height 30 ends at 29, and the next begins at 30.
        const int gap =
            list->visualRect(model->index(row, 0)).top() - list->visualRect(model->index(row - 1, 0)).bottom();
        QVERIFY(gap <= 1 + list->spacing());
    }
    // Renamed in place: the row takes the height of its new title, and the
    // rows below make room.
    store->updateConversation(shortTitle.id, [&longTitle](Conversation &c) { c.title = longTitle.title; });
    // Found by identifier this time, since two conversations now have the same title.
    const QModelIndex renamed = model->index(view.sidebar()->conversationModel()->rowOf(shortTitle.id), 0);
    QCOMPARE(renamed.data(Qt::DisplayRole).toString(), longTitle.title);
    QTRY_COMPARE(list->visualRect(renamed).height(), list->visualRect(two).height());
    for (int row = 1; row < model->rowCount(); ++row)
        QVERIFY(list->visualRect(model->index(row, 0)).top() > list->visualRect(model->index(row - 1, 0)).bottom());
}

// A width of 0 is replaced in the test by one that just holds the middle title, which no fixed
// number could give for every font.
void MainWindowTest::rowHeightsFollowTheListsWidthAndFont_data()
{
    // Each step: the list's width, and whether its font is bold.
    QTest::addColumn<RowSteps>("steps");
    // Whether the middle title takes one line at one step and two at another.
    QTest::addColumn<bool>("rewraps");
    // At 420 the middle title fits on one line and at 190 it needs two. Going back to 420 must
    // bring the first height back, not the last one measured.
    QTest::newRow("narrower, then wider again") << RowSteps{{420, false}, {190, false}, {420, false}} << true;
    QTest::newRow("wider, then narrower again") << RowSteps{{190, false}, {420, false}, {190, false}} << true;
    // 0: just wide enough for the middle title in the plain font.
    QTest::newRow("bold, then plain again") << RowSteps{{0, false}, {0, true}, {0, false}} << true;
}

// The first row changes nothing, so it checks plain repaints. The others change the width or the
// weight, which must lead to new wrapping, once.
void MainWindowTest::repaintedRowsWrapTheirTitlesOnce_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("bold");
    QTest::newRow("the same") << 420 << false;
    QTest::newRow("narrower") << 190 << false;
    QTest::newRow("bold") << 420 << true;
}

void MainWindowTest::repaintedRowsWrapTheirTitlesOnce()
{
    // A list repaints whole at each batch of rows and each new selection:
    // the titles it shows are wrapped once for a width and a font, and what
    // it paints is what a fresh delegate paints.
    QFETCH(int, width);
    QFETCH(bool, bold);
    QStandardItemModel model;
    QListView list;
    ConversationRowDelegate *delegate = listOfThreeTitles(model, list);
    list.resize(420, 300);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    // Waits for the first paint, after which each of the three titles has been wrapped at least
    // once at the starting width.
    QTRY_VERIFY(delegate->titlesWrappedForPaint() >= model.rowCount());
    list.resize(width, 300);
    QFont font = list.font();
    font.setBold(bold);
    list.setFont(font);
    // Paints at once with the new width and font, so any new wrapping is done before the count is
    // noted.
    list.viewport()->repaint();
    // Two more repaints follow with nothing changed, and the number has to stay the same.
    const int wrapped = delegate->titlesWrappedForPaint();
    list.viewport()->repaint();
    list.viewport()->repaint();
    QCOMPARE(delegate->titlesWrappedForPaint(), wrapped);

    // A second list on the same model, with a delegate that holds nothing from earlier sizes. It
    // shows what the first list ought to look like.
    QListView fresh;
    fresh.setModel(&model);
    fresh.setItemDelegate(new ConversationRowDelegate(&fresh));
    fresh.setFont(list.font());
    fresh.resize(list.size());
    fresh.show();
    QVERIFY(QTest::qWaitForWindowExposed(&fresh));
    // The pictures are comparable only at equal size, and the new window may take its final size a
    // little later.
    QTRY_COMPARE(fresh.viewport()->size(), list.viewport()->size());
    QCOMPARE(list.viewport()->grab().toImage(), fresh.viewport()->grab().toImage());
}

// Puts one delegate through several widths and fonts, and compares its answer at each step with
// that of a new delegate.
void MainWindowTest::rowHeightsFollowTheListsWidthAndFont()
{
    // A row measured once is measured again as a fresh delegate would,
    // whatever it was measured at before.
    QFETCH(RowSteps, steps);
    QFETCH(bool, rewraps);
    QStandardItemModel model;
    QListView list;
    ConversationRowDelegate *delegate = listOfThreeTitles(model, list);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    QFont plain = list.font();
    // The middle title is measured in the plain weight at 13 pixels. A width that just holds it
    // like this is too small once the font is bold, which gives that row its second line.
    plain.setPixelSize(13);
    // The title's width, with the room the row keeps around it.
    const int fitting = QFontMetrics(plain).horizontalAdvance(model.index(1, 0).data().toString()) + 80 +
                        2 * list.frameWidth();
    // Collects the heights of the middle row only. A set keeps equal heights once, so its size is
    // the number of different results.
    QSet<int> heights;
    // The pair is copied, not referenced, so a width of 0 can be replaced without touching the
    // table.
    for (auto [width, bold] : std::as_const(steps)) {
        if (width == 0)
            width = fitting;
        list.resize(width, 300);
        QFont font = list.font();
        font.setBold(bold);
        list.setFont(font);
        // Waits until the viewport has the width asked for, less the frame on both sides. Before
        // that, the comparison would mix two widths.
        QTRY_COMPARE(list.viewport()->width(), width - 2 * list.frameWidth());
        QStyleOptionViewItem option;
        option.initFrom(&list);
        option.widget = &list;
        // As the list gives it to its delegate.
        option.font = list.font();
        // New at each step, so it cannot hold a measurement from an earlier width or font.
        const ConversationRowDelegate fresh;
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex index = model.index(row, 0);
            const int height = delegate->sizeHint(option, index).height();
            QCOMPARE(height, fresh.sizeHint(option, index).height());
            if (row == 1)
                heights.insert(height);
        }
    }
    // Exactly two heights: one line at one step and two at another. Without this, a title that
    // stayed on one line would let the check pass without trying anything.
    if (rewraps)
        QCOMPARE(heights.size(), 2);
}

// The larger count goes past what the view lays out in one go, so rows that come in a later batch
// are checked as well.
void MainWindowTest::closedSidebarIsLaidOutWhenItShows_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("a few") << 40;
    QTest::newRow("more than a view lays out at once") << 250;
}

// A closed sidebar should cost nothing, so no row may be measured while it is hidden. Opening it
// must then give a complete and correct layout, with the changes made meanwhile.
void MainWindowTest::closedSidebarIsLaidOutWhenItShows()
{
    QFETCH(int, count);
    QList<Conversation> conversations;
    for (int i = 0; i < count; ++i) {
        Conversation c = conversation(QStringLiteral("Conversation %1").arg(i));
        // The dates rise with the index, so the last one written is the newest. The rows are
        // compared below with the store's own order and not with this list.
        c.updated = 1000 + i;
        conversations.append(c);
    }
    m_fixture->writeLibrary(conversations);
    auto store = m_fixture->makeStore();
    ZefraLifecycle lifecycle;
    MainWindow window(*store, lifecycle);
    window.resize(1000, 700);
    QListView *list = window.view()->sidebar()->conversationList();
    auto *delegate = new MeasuringRowDelegate(list);
    // Installed before the window is shown, so each measurement from the first showing on goes
    // through the counter.
    list->setItemDelegate(delegate);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    QVERIFY(!window.view()->sidebarVisible());

    // While the sidebar is closed: a title grows to two lines, the list's
    // style changes (as when its window is rebuilt). No row is measured.
    conversations[7].title =
        QStringLiteral("Un titre assez long pour tenir sur deux lignes dans la colonne des conversations");
    store->setConversations(conversations);
    QEvent styleChange(QEvent::StyleChange);
    // Delivered at once, and the event stays with the caller, so one on the stack will do.
    QApplication::sendEvent(list, &styleChange);
    // Leaves time for a layout that the view would only have scheduled. Without the wait the count
    // could be zero because nothing had run yet.
    QTest::qWait(50);
    QCOMPARE(delegate->measured, 0);

    // Shown: every row in the store's order, at the height its title asks
    // at the list's width, one after the other.
    window.view()->setSidebarVisible(true);
    QAbstractItemModel *model = list->model();
    QCOMPARE(model->rowCount(), count);
    QStyleOptionViewItem option;
    option.initFrom(list);
    option.widget = list;
    // Walks down the rows with the place where the next must begin. A row of the wrong height, a
    // gap or an overlap makes it false, and it is asked again until the layout is complete.
    const auto laidOut = [&] {
        int top = list->visualRect(model->index(0, 0)).top();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, 0);
            const QRect rect = list->visualRect(index);
            if (rect.height() != delegate->sizeHint(option, index).height() || rect.top() != top)
                return false;
            // One past the last pixel of this row, plus the list's spacing, is where the next row
            // starts.
            top = rect.bottom() + 1 + list->spacing();
        }
        return true;
    };
    QTRY_VERIFY(laidOut());
    // The list is as tall as its rows: the sidebar scrolls through all of them.
    QTRY_VERIFY(list->height() > list->visualRect(model->index(count - 1, 0)).bottom());
    const QList<Conversation> visible = store->visibleConversations();
    for (int row = 0; row < model->rowCount(); ++row)
        QCOMPARE(model->index(row, 0).data(Qt::DisplayRole).toString(), visible.at(row).title);
    // The row of the lengthened title in the order shown, found by identifier because the store
    // sorts by date.
    const int longRow = int(std::find_if(visible.cbegin(), visible.cend(),
                                         [&](const Conversation &c) { return c.id == conversations[7].id; }) -
                            visible.cbegin());
    QVERIFY(list->visualRect(model->index(longRow, 0)).height() > list->visualRect(model->index(0, 0)).height());
    // The last row can be scrolled to.
    list->scrollToBottom();
    // The bottom corner of the last row lies inside the viewport, so the list's range takes in the
    // full height of its rows.
    QTRY_VERIFY(list->viewport()->rect().contains(list->visualRect(model->index(count - 1, 0)).bottomLeft()));
}

// The texts are set when the widgets are made, so another language replaces the whole view. The
// new one starts with its sidebar closed and counts as already on screen.
void MainWindowTest::languageChangeRebuildsView()
{
    auto store = m_fixture->makeStore();
    ZefraLifecycle lifecycle;
    MainWindow window(*store, lifecycle);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    // Becomes null when the object is deleted, so it can be compared and watched without touching
    // a dead view.
    QPointer<MainView> before = window.view();
    before->setSidebarVisible(true);
    store->setInterfaceLanguage(QStringLiteral("en"));
    QVERIFY(window.view() != before.data());
    QVERIFY(!window.view()->sidebarVisible());
    QVERIFY(window.view()->hasAppeared());
    // The old view goes on a later turn, while the new one is in place as soon as the language is
    // set.
    QTRY_VERIFY(before.isNull());
    QCOMPARE(window.builtLanguage(), QStringLiteral("en"));
    // French again, which the texts compared in these tests are written in.
    store->setInterfaceLanguage(QStringLiteral("fr"));
}

// The two ways a view comes into being: together with its window, or alone inside a window already
// on screen.
void MainWindowTest::theViewTakesItsStyleOnce_data()
{
    QTest::addColumn<bool>("rebuilt");
    QTest::newRow("window built") << false;
    QTest::newRow("view rebuilt for another language, shown") << true;
}

void MainWindowTest::theViewTakesItsStyleOnce()
{
    // A style sheet reaching every widget of the view made the start slower,
    // and the whole tree styled a second time slower still: the main window
    // shows no group box, so its surface takes no card rules, and no widget
    // is styled more than once.
    QFETCH(bool, rebuilt);
    auto store = m_fixture->makeStore();
    ZefraLifecycle lifecycle;
    StyleChanges changes;
    // A pointer, because the window must be made before the counting starts in one case and after
    // it in the other.
    std::unique_ptr<MainWindow> window;
    if (rebuilt) {
        window = std::make_unique<MainWindow>(*store, lifecycle);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Installed on the application, the filter sees the events of every object in this thread,
        // including widgets that do not exist yet.
        qApp->installEventFilter(&changes);
        store->setInterfaceLanguage(QStringLiteral("en"));
    } else {
        qApp->installEventFilter(&changes);
        window = std::make_unique<MainWindow>(*store, lifecycle);
    }
    // Taken out before the results are read, so nothing that follows adds to the counts.
    qApp->removeEventFilter(&changes);
    MainView *view = window->view();
    // The view's direct parent is the surface that holds the style sheet. Were that sheet not
    // empty, it would reach every widget inside.
    const auto *surface = qobject_cast<TavrelSurface *>(view->parentWidget());
    QVERIFY(surface);
    QVERIFY(surface->styleSheet().isEmpty());
    QVERIFY(changes.counts.value(view) <= 1);
    const QList<QWidget *> widgets = StyleChanges::countable(view);
    // Guards the next check: with hardly any widgets to look at, it would find nothing styled
    // twice and prove nothing.
    QVERIFY(widgets.size() > 50);
    const QString twice = changes.styledTwice(widgets);
    QVERIFY2(twice.isEmpty(), qPrintable(twice));
    if (rebuilt)
        store->setInterfaceLanguage(QStringLiteral("fr"));
}

// Records the area each widget of one window paints.
class WindowPaints : public QObject {
public:
    // Only remembers which window to watch. The caller installs the filter, on the application or
    // on a single widget, and removes it.
    explicit WindowPaints(QWidget *window) : m_window(window) {}
    // The union of the painted areas in the window's coordinates, so the paints of different
    // widgets can be compared with one another.
    QRegion painted;
    // One text for each paint event, with the class, the object name and the size. The texts
    // explain a failure, and some tests also search them by object name.
    QStringList widgets;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        // On the application the filter also meets the widgets of other windows, whose paints must
        // not count here.
        if (widget->window() != m_window)
            return false;
        const QRegion region = static_cast<QPaintEvent *>(event)->region();
        // A paint event gives its area relative to the widget. Shifted by the widget's place, it
        // becomes an area of the window.
        painted += region.translated(widget->mapTo(m_window, QPoint()));
        widgets << QStringLiteral("%1 %2 %3x%4")
                       .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName())
                       .arg(region.boundingRect().width())
                       .arg(region.boundingRect().height());
        // Lets the event go on, so the widget still paints.
        return false;
    }

private:
    QWidget *m_window;
};

void MainWindowTest::losingActivationRepaintsWhatChangesOnly()
{
    // A window opened over the main window (the settings) takes the
    // activation: the main window draws again only what shows it.
    auto store = m_fixture->makeStore();
    ZefraLifecycle lifecycle;
    MainWindow window(*store, lifecycle);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window, TAVREL_TEST_WAIT_MS));
    // Draws what the first activation left pending, before the filter is there to count it.
    QCoreApplication::sendPostedEvents();
    // A window keeps its focus widget after it has lost the activation, so this is the field that
    // will have to redraw.
    QWidget *focus = window.focusWidget();
    QVERIFY(focus);
    WindowPaints paints(&window);
    qApp->installEventFilter(&paints);
    QWidget other;
    other.resize(300, 200);
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other, TAVREL_TEST_WAIT_MS));
    QTRY_VERIFY(!window.isActiveWindow());
    // What the deactivation asked to draw, drawn now.
    QCoreApplication::sendPostedEvents();
    qApp->removeEventFilter(&paints);
    // The focused field shows it has lost the keyboard; the toolbar's
    // controls draw their inactive state. Nothing else changes.
    auto *toolbar = window.findChild<MainToolbar *>();
    QVERIFY(toolbar);
    // The area that may change: the focused field and the whole toolbar, both in window
    // coordinates like the recorded paints.
    QRegion changes(QRect(focus->mapTo(&window, QPoint()), focus->size()));
    changes += QRect(toolbar->mapTo(&window, QPoint()), toolbar->size());
    // Taking the allowed area away must leave nothing. On a failure the message lists who painted
    // and how much.
    QVERIFY2(paints.painted.subtracted(changes).isEmpty(), qPrintable(paints.widgets.join(QStringLiteral(", "))));
}

void MainWindowTest::notificationClickRaisesTheMainWindow()
{
    // Listed before the main window.
    QWidget other;
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other, TAVREL_TEST_WAIT_MS));
    auto store = m_fixture->makeStore();
    ZefraLifecycle lifecycle;
    MainWindow window(*store, lifecycle);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    // Hidden (closed to the background): the click must bring this window
    // back, not the one listed first.
    window.hide();
    // Building the window has registered the way to bring it forward. An empty function here would
    // make the call below throw.
    QVERIFY(CompletionNotifier::shared().activateApplication);
    ScriptedWindowActivation activation;
    WindowActivation::setShared(&activation);
    // The activation is a local, so the shared pointer is cleared before it goes, also when a
    // check fails halfway.
    const auto restore = qScopeGuard([] { WindowActivation::setShared(nullptr); });
    CompletionNotifier::shared().activateApplication(QStringLiteral("daemon-token"));
    QVERIFY(window.isVisible());
    // Activated with the token the click carried.
    QCOMPARE(activation.requests.size(), 1);
    // The request names the main window although another one was made and shown before it.
    QCOMPARE(activation.requests.first().window.data(), window.windowHandle());
    QCOMPARE(activation.requests.first().token, QStringLiteral("daemon-token"));
}

// Lists the entries of the export menu that can be used, in their order. An entry that becomes
// enabled, or one that stops being so, has to be entered here.
void MainWindowTest::exportMenuOffersWhatIsBuilt()
{
    auto store = m_fixture->makeStore();
    MainView view(*store, nullptr);
    QStringList enabled;
    for (QAction *action : view.toolbar()->exportMenu()->actions()) {
        if (action->isEnabled())
            enabled.append(action->text());
    }
    QCOMPARE(enabled, (QStringList{QStringLiteral("Conversation…"), QStringLiteral("Projet…"),
                                   QStringLiteral("Bibliothèque…")}));
}

void MainWindowTest::activitySectionOpensTheActionHistory()
{
    auto store = m_fixture->makeStore();
    // Puts the application's real windows in place of the recording hook from init, so the next
    // call opens the settings for good. Cleanup resets it.
    WindowRegistrations::install();
    AppWindows::shared().showSettings(store.get(), QStringLiteral("activity"));
    ZefraWindowController *controller = ZefraWindows::controller(QStringLiteral("settings"));
    QVERIFY(controller);
    // Looks inside the window that was opened, to see that the section passed along is the one on
    // display.
    auto *settings = controller->window()->findChild<ZefraSettingsView *>();
    QVERIFY(settings);
    QCOMPARE(settings->section(), SettingsSection::activity);
    QVERIFY(settings->findChild<TavrelActionHistoryView *>());
    // This window belongs to the shared registry and not to the test, so it must be closed here or
    // it would stay open for the next one.
    ZefraWindows::close(QStringLiteral("settings"));
}

// One list whose sections scroll together: no project row is cut, and the
// conversations get the height the window has rather than what a block of
// projects above them leaves.
void MainWindowTest::sidebarScrollsAsAWhole()
{
    // Nine projects and thirty conversations are far more rows than a view 560 pixels high can
    // hold, so something has to scroll.
    QList<Project> projects;
    for (int i = 0; i < 9; ++i)
        projects.append(Project(QStringLiteral("Projet %1").arg(i)));
    QList<Conversation> conversations;
    for (int i = 0; i < 30; ++i)
        conversations.append(conversation(QStringLiteral("Conversation %1").arg(i)));
    m_fixture->writeLibrary(conversations, projects);
    auto store = m_fixture->makeStore();
    MainView view(*store, nullptr);
    view.resize(1000, 560);
    view.setSidebarVisible(true);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, TAVREL_TEST_WAIT_MS));
    MainSidebar *sidebar = view.sidebar();
    QListWidget *history = sidebar->historyList();
    QListView *list = sidebar->conversationList();
    QCOMPARE(history->count(), 3 + 9);
    // Every row of both sections lies whole inside its list.
    const auto whole = [](QAbstractItemView *view, const QModelIndex &index) {
        return view->viewport()->rect().contains(view->visualRect(index));
    };
    QTRY_VERIFY(whole(list, list->model()->index(29, 0)));
    for (int row = 0; row < history->count(); ++row)
        QVERIFY(whole(history, history->model()->index(row, 0)));
    // Neither list scrolls by itself: the one area around both does.
    QCOMPARE(history->verticalScrollBar()->maximum(), 0);
    // A maximum of 0 means that the list is as tall as its contents and has no range of its own.
    QCOMPARE(list->verticalScrollBar()->maximum(), 0);
    QScrollArea *scroll = sidebar->scrollArea();
    QVERIFY(scroll->isAncestorOf(history) && scroll->isAncestorOf(list));
    QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
    // At the end of the shared range the last conversation must be in view, which would fail if
    // the area took one of the lists for shorter than it is.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    // The corner is known in the list's coordinates, so it is moved into those of the scroll area
    // before it is compared with the visible part.
    const QPoint last = list->viewport()->mapTo(scroll->viewport(), list->visualRect(list->model()->index(29, 0)).bottomLeft());
    QVERIFY(scroll->viewport()->rect().contains(last));
}

namespace {

// Conversations named "<prefix> n", newest first from `newest` down.
QList<Conversation> datedConversations(const QString &prefix, int count, double newest)
{
    QList<Conversation> result;
    result.reserve(count);
    // Every seventh title from index 3 on is long (3, 10, 17), so the rows have two different
    // heights.
    for (int i = 0; i < count; ++i) {
        // Now and then a title long enough to wrap.
        Conversation c = conversation(i % 7 == 3 ? QStringLiteral("%1 %2, un titre assez long pour tenir sur deux "
                                                                  "lignes dans la colonne")
                                                       .arg(prefix)
                                                       .arg(i)
                                                 : QStringLiteral("%1 %2").arg(prefix).arg(i));
        // Each conversation is one second older than the one before: with newest at 1000 the dates
        // run 1000, 999, 998. The list is thus in the order in which the sidebar shows it.
        c.updated = newest - i;
        result.append(c);
    }
    return result;
}

// Where a conversation's row lies in the sidebar's scroll area, or an empty
// rectangle while it is not laid out.
QRect rowInTheSidebar(MainSidebar &sidebar, const QUuid &id)
{
    ConversationListModel *model = sidebar.conversationModel();
    // A conversation whose row the model does not show yet gives an invalid index, and with it an
    // empty rectangle.
    const QModelIndex index = model->index(model->rowOf(id));
    if (!index.isValid())
        return {};
    QListView *list = sidebar.conversationList();
    const QRect rect = list->visualRect(index);
    if (!rect.isValid())
        return {};
    // In the coordinates of the scroll area's viewport, so a row scrolled off the top has a
    // negative position.
    return QRect(list->viewport()->mapTo(sidebar.scrollArea()->viewport(), rect.topLeft()), rect.size());
}

// True only for a row that is laid out and entirely inside the visible part. A row cut at an edge
// does not count.
bool wholeInTheSidebar(MainSidebar &sidebar, const QUuid &id)
{
    const QRect rect = rowInTheSidebar(sidebar, id);
    return rect.isValid() && sidebar.scrollArea()->viewport()->rect().contains(rect);
}

// A main view over a library written first, its sidebar open, shown.
struct SidebarOpen {
    // The comma puts the writing of the library before the making of the store, which reads it.
    // The view is built last, on that store.
    SidebarOpen(StoreFixture &fixture, const QList<Conversation> &library)
        : store((fixture.writeLibrary(library), fixture.makeStore())), view(*store, nullptr)
    {
        view.resize(1000, 700);
        view.setSidebarVisible(true);
        view.show();
    }
    // Declared before the view, so it is made first and destroyed last, as the view works on it by
    // reference.
    std::unique_ptr<AssistantStore> store;
    MainView view;
};

// What the window shows of a widget is what the widget draws afresh.
bool shownAsDrawn(QWidget &window, QWidget &widget)
{
    // The backing store holds the pixels that were last sent to the screen. Where it is not an
    // image they cannot be read, and the answer is false.
    const auto *shown = dynamic_cast<const QImage *>(window.backingStore()->paintDevice());
    if (!shown)
        return false;
    const qreal ratio = shown->devicePixelRatio();
    // Positions of widgets are in logical pixels while the image has device pixels. With a ratio
    // of 2, a widget at 10, 20 is found at 20, 40.
    const QRect place(widget.mapTo(&window, QPoint(0, 0)) * ratio, widget.size() * ratio);
    // Grabbing paints the widget anew into its own picture. It takes the format of the backing
    // store first, since images of different formats do not compare equal.
    return shown->copy(place) == widget.grab().toImage().convertToFormat(shown->format());
}

// Frames that drew a scrolled column taller than its sections and the area
// ask for: one drawn before the area followed its shortened contents.
class ColumnNotPlaced : public QObject {
public:
    // Watches the scrolled widget itself, as that is where its paint events arrive.
    explicit ColumnNotPlaced(QScrollArea *area) : m_area(area) { area->widget()->installEventFilter(this); }
    int frames = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QWidget *column = m_area->widget();
        // A placed column is as tall as the viewport or its own contents, whichever is more. With
        // a viewport of 600 and contents of 500, a paint at a height of 900 counts.
        if (watched == column && event->type() == QEvent::Paint &&
            column->height() > std::max(m_area->viewport()->height(), column->sizeHint().height()))
            ++frames;
        return false;
    }

private:
    QScrollArea *m_area;
};

} // namespace

// Rows shown a batch more, below what is in view: the list lays them out
// once and paints its rows once. Its height then follows its rows, which
// moves nothing in view, so nothing is measured or drawn again above it.
void MainWindowTest::sidebarGrowingBelowTheViewRedoesNothingInView()
{
    // Long enough that the sidebar shows a first batch only and still has rows to add.
    const QList<Conversation> library = datedConversations(QStringLiteral("Conversation"), 1000, 1e6);
    SidebarOpen window(*m_fixture, library);
    MainView &view = window.view;
    QVERIFY(QTest::qWaitForWindowExposed(&view, TAVREL_TEST_WAIT_MS));
    MainSidebar &sidebar = *view.sidebar();
    ConversationListModel *model = sidebar.conversationModel();
    QListView *list = sidebar.conversationList();
    auto *delegate = qobject_cast<ConversationRowDelegate *>(list->itemDelegate());
    QVERIFY(delegate);
    // Laid out (asking for a row's place runs a layout still pending) and as
    // tall as its rows.
    const auto settled = [&] {
        return list->visualRect(model->index(model->rowCount() - 1)).isValid() &&
               list->height() == list->sizeHint().height();
    };
    QTRY_VERIFY(wholeInTheSidebar(sidebar, library.first().id));
    QTRY_VERIFY(settled());
    // Without rows held back, the growth below would do nothing and the counts would prove little.
    QVERIFY(model->hasMore());
    // Empties the queue of paints from the start, so the filter sees only what the growth brings.
    QCoreApplication::sendPostedEvents();
    // The delegate's count so far. What matters below is the difference, not the total.
    const int before = delegate->rowsMeasured();
    const QRect firstRow = list->visualRect(model->index(0));
    WindowPaints paints(&view);
    qApp->installEventFilter(&paints);

    model->showMore();
    // Growth takes two steps: the rows are laid out, then the list takes their height. Waiting for
    // both makes sure that a second paint would be seen.
    QTRY_VERIFY(settled());
    // What the growth asked to draw, drawn now.
    QCoreApplication::sendPostedEvents();
    qApp->removeEventFilter(&paints);
    const QString painted = paints.widgets.join(QLatin1Char('\n'));
    // The object name of the section above the conversations. It has not moved, so it has no
    // reason to paint.
    QVERIFY2(!painted.contains(QLatin1String("historyList")), qPrintable(painted));
    QVERIFY2(paints.widgets.filter(QLatin1String("conversationList")).size() <= 1, qPrintable(painted));
    list->visualRect(model->index(0));
    // Each row once, and the first a few times more (the view reads its
    // scroll step from it): not a second pass over every row.
    QCOMPARE_GE(delegate->rowsMeasured() - before, model->rowCount());
    // With 400 rows the difference must be from 400 to 599. A second pass over the rows would
    // bring it to 800 or more.
    QCOMPARE_LT(delegate->rowsMeasured() - before, model->rowCount() + model->rowCount() / 2);
    // The first row is where it was, so the growth below did not shift what the user is looking
    // at.
    QCOMPARE(list->visualRect(model->index(0)), firstRow);
    QVERIFY(shownAsDrawn(view, sidebar));
}

// A search leaves a few rows of a long list: the list, shorter, and what
// its shrinking uncovers show what a fresh drawing shows.
void MainWindowTest::sidebarShrinkingShowsWhatItDraws()
{
    SidebarOpen window(*m_fixture, datedConversations(QStringLiteral("Conversation"), 400, 1e6));
    MainView &view = window.view;
    QVERIFY(QTest::qWaitForWindowExposed(&view, TAVREL_TEST_WAIT_MS));
    MainSidebar &sidebar = *view.sidebar();
    ConversationListModel *model = sidebar.conversationModel();
    QListView *list = sidebar.conversationList();
    // Well over the number of rows that the search leaves, so the list is certain to shrink.
    QTRY_VERIFY(model->rowCount() > 100 && list->visualRect(model->index(model->rowCount() - 1)).isValid());
    const int tall = list->height();
    // The names that begin like this are number 12 and numbers 120 to 129: eleven of the 400.
    window.store->setSearch(QStringLiteral("Conversation 12"));
    QTRY_VERIFY(model->rowCount() > 0 && model->rowCount() < 20);
    // Waits for the layout of the rows left and for the list to have taken its new height, since
    // the picture is compared after that.
    QTRY_VERIFY(list->visualRect(model->index(model->rowCount() - 1)).isValid() &&
                list->height() == list->sizeHint().height());
    QVERIFY(list->height() < tall);
    QCoreApplication::sendPostedEvents();
    QVERIFY(shownAsDrawn(view, sidebar));
}

// The sidebar scrolled by the program rather than by the user's hand: once
// it has settled, the window shows what the sidebar draws afresh, and no
// frame on the way drew the column shortened but not yet placed.
void MainWindowTest::sidebarScrolledFromCodeShowsWhatItDraws_data()
{
    // A value of -1 leaves out the step and an empty search leaves out the search, so one check
    // serves every row.
    QTest::addColumn<int>("barValue");
    QTest::addColumn<int>("selectedRow");
    QTest::addColumn<QString>("search");
    QTest::newRow("bar set below") << 700 << -1 << QString();
    // Far past any range, so the bar stops at its maximum. Reaching the end is what asks for more
    // rows.
    QTest::newRow("bar set to the end, a batch more shown") << 100000 << -1 << QString();
    QTest::newRow("a row out of view selected") << -1 << 60 << QString();
    QTest::newRow("scrolled, then shortened by a search") << 700 << -1 << QStringLiteral("Conversation 12");
}

void MainWindowTest::sidebarScrolledFromCodeShowsWhatItDraws()
{
    QFETCH(int, barValue);
    QFETCH(int, selectedRow);
    QFETCH(QString, search);
    SidebarOpen window(*m_fixture, datedConversations(QStringLiteral("Conversation"), 400, 1e6));
    QVERIFY(QTest::qWaitForWindowExposed(&window.view, TAVREL_TEST_WAIT_MS));
    MainSidebar &sidebar = *window.view.sidebar();
    QScrollBar *bar = sidebar.scrollArea()->verticalScrollBar();
    ConversationListModel *model = sidebar.conversationModel();
    QListView *list = sidebar.conversationList();
    // Laid out (asking for a row's place runs a layout still pending) and as
    // tall as its rows.
    const auto settled = [&] {
        return model->rowCount() > 0 && list->visualRect(model->index(model->rowCount() - 1)).isValid() &&
               list->height() == list->sizeHint().height();
    };
    // The range has to go past 700, or the rows that set the bar to 700 would stop at the end
    // instead.
    QTRY_VERIFY(settled() && bar->maximum() > 700);
    // The picture must be right before anything scrolls, so that a difference found later comes
    // from the scrolling.
    QTRY_VERIFY(shownAsDrawn(window.view, sidebar));
    const int rowsBefore = model->rowCount();
    // Starts counting only now, which leaves out the frames of the first layout.
    const ColumnNotPlaced notPlaced(sidebar.scrollArea());
    if (barValue >= 0) {
        bar->setValue(barValue);
        QTRY_VERIFY(bar->value() > 0);
    }
    if (selectedRow >= 0) {
        const QUuid id = model->index(selectedRow).data(ConversationListModel::IdRole).toUuid();
        // Proves that the row is out of view, so selecting it really makes the sidebar scroll.
        QVERIFY(!wholeInTheSidebar(sidebar, id));
        window.store->select(id);
        QTRY_VERIFY(wholeInTheSidebar(sidebar, id));
    }
    // True only for the value past the end. There the test waits for the next batch, which
    // otherwise might still be on its way at the final comparison.
    if (barValue > bar->maximum())
        QTRY_VERIFY(model->rowCount() > rowsBefore);
    if (!search.isEmpty()) {
        window.store->setSearch(search);
        QTRY_VERIFY(model->rowCount() > 0 && model->rowCount() < 20);
        // The few rows left need no scrolling, so the bar must come back to the top from 700.
        QTRY_COMPARE(bar->value(), 0);
    }
    QTRY_VERIFY(settled());
    QTRY_VERIFY(shownAsDrawn(window.view, sidebar));
    // The final picture can be right although a frame on the way was not. This count is what
    // catches such a frame.
    QCOMPARE(notPlaced.frames, 0);
}

// Another conversation selected: the sidebar draws again the row it leaves
// and the row it reaches, not every row in view.
void MainWindowTest::newSelectionRedrawsTheRowsItChanges_data()
{
    // Rows near the top, close together, so that the change of selection needs no scrolling.
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::newRow("another row in view") << 2 << 6;
    QTest::newRow("the next row") << 6 << 7;
    QTest::newRow("the row above") << 4 << 3;
}

void MainWindowTest::newSelectionRedrawsTheRowsItChanges()
{
    QFETCH(int, from);
    QFETCH(int, to);
    SidebarOpen window(*m_fixture, datedConversations(QStringLiteral("Conversation"), 30, 1e6));
    MainView &view = window.view;
    AssistantStore *store = window.store.get();
    QVERIFY(QTest::qWaitForWindowExposed(&view, TAVREL_TEST_WAIT_MS));
    MainSidebar &sidebar = *view.sidebar();
    ConversationListModel *model = sidebar.conversationModel();
    QListView *list = sidebar.conversationList();
    // Reads the identifier from the model, so a row is named by its place on screen.
    const auto idAt = [&](int row) { return model->index(row).data(ConversationListModel::IdRole).toUuid(); };
    QTRY_COMPARE(model->rowCount(), 30);
    store->select(idAt(from));
    QTRY_VERIFY(model->index(from).data(ConversationListModel::SelectedRole).toBool());
    QTRY_VERIFY(wholeInTheSidebar(sidebar, idAt(from)));
    QCoreApplication::sendPostedEvents();
    const QUuid chosen = idAt(to);
    // If the row reached had to be scrolled to, the whole list would move and repaint, and the
    // check below would have no meaning.
    QVERIFY(wholeInTheSidebar(sidebar, chosen));
    // The two rows that may repaint, in the coordinates of the list's viewport.
    const QRegion expected = QRegion(list->visualRect(model->index(from))) + list->visualRect(model->index(to));
    WindowPaints paints(&view);
    // On the viewport alone, which is the widget that paints the rows. The rest of the window may
    // repaint for the new selection.
    list->viewport()->installEventFilter(&paints);
    store->select(chosen);
    QCOMPARE(store->selectedID(), std::optional<QUuid>(chosen));
    QTRY_VERIFY(!model->index(from).data(ConversationListModel::SelectedRole).toBool());
    // What the selection asked to draw, drawn now.
    QCoreApplication::sendPostedEvents();
    list->viewport()->removeEventFilter(&paints);
    // The recorder works in window coordinates, so its area is moved back to those of the viewport
    // before it is compared.
    const QRegion painted = paints.painted.translated(-list->viewport()->mapTo(&view, QPoint(0, 0)));
    QVERIFY2(painted.subtracted(expected).isEmpty(), qPrintable(paints.widgets.join(QLatin1Char('\n'))));
    // The previous check would also pass if nothing had been painted. These two make sure that
    // both rows were drawn again.
    QVERIFY(painted.contains(list->visualRect(model->index(from)).center()));
    QVERIFY(painted.contains(list->visualRect(model->index(to)).center()));
    // Painting only two rows must still leave the whole sidebar looking as if it had been drawn
    // afresh.
    QVERIFY(shownAsDrawn(view, sidebar));
}

// A list of thousands, loaded or imported: scrolling on to the end reaches
// every conversation, in the store's order, the last one whole in view.
void MainWindowTest::largeListRowsTakeTheHeightsOfTheirTitles()
{
    // A list this large is built on a worker, which measures the titles of
    // the rows it will show: each row shown is as tall as a delegate that
    // never measured anything asks, once loaded and after an import.
    const auto withLongTitles = [](QList<Conversation> conversations) {
        // Every third title becomes long. The old title at the end keeps the names different.
        for (qsizetype i = 0; i < conversations.size(); i += 3)
            conversations[i].title = QStringLiteral("Un titre assez long pour tenir sur deux lignes dans la colonne %1")
                                         .arg(conversations.at(i).title);
        return conversations;
    };
    m_fixture->writeLibrary(withLongTitles(datedConversations(QStringLiteral("Conversation"), 2500, 1e5)));
    auto store = m_fixture->makeStore();
    MainView view(*store, nullptr);
    view.resize(1000, 700);
    view.setSidebarVisible(true);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QListView *list = view.sidebar()->conversationList();
    ConversationListModel *model = view.sidebar()->conversationModel();
    // Compares each row on screen with a new delegate. It answers false while the list is being
    // rebuilt, so the caller simply keeps asking.
    const auto measuredAsAsked = [&] {
        if (model->rebuilding() || model->rowCount() == 0)
            return false;
        QStyleOptionViewItem option;
        option.initFrom(list);
        option.widget = list;
        // The option's initialisation from a widget brings the font metrics but not the font
        // itself, which a view sets on its own.
        option.font = list->font();
        const ConversationRowDelegate fresh;
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row);
            if (list->visualRect(index).height() != fresh.sizeHint(option, index).height())
                return false;
        }
        return true;
    };
    QTRY_VERIFY(measuredAsAsked());
    // The oldest of these still has a date near 998000, above the 100000 of the loaded ones, so
    // the whole import goes to the top.
    const QList<Conversation> imported = withLongTitles(datedConversations(QStringLiteral("Importée"), 2200, 1e6));
    store->setConversations(imported + store->conversations());
    QTRY_COMPARE(model->rowOf(store->visibleOrder().constFirst()->id), 0);
    // The right place in the model is not enough: the first row must also show an imported title
    // before the heights are compared.
    QTRY_VERIFY(model->index(0).data(Qt::DisplayRole).toString().contains(QStringLiteral("Importée")));
    QTRY_VERIFY(measuredAsAsked());
}

// Loading and importing reach the full list in different ways. The last row checks that one drag
// is enough, without the user trying again.
void MainWindowTest::largeSidebarReachesItsLastConversation_data()
{
    QTest::addColumn<int>("loaded");
    QTest::addColumn<int>("imported");
    QTest::addColumn<bool>("oneDrag");
    QTest::newRow("loaded") << 2500 << 0 << false;
    QTest::newRow("imported, older") << 300 << 2200 << false;
    QTest::newRow("loaded, one drag to the end") << 2500 << 0 << true;
}

// Sizes are chosen so that the list holds 2500 rows in each case, well past the first batch, and
// has to grow on the way to its end.
void MainWindowTest::largeSidebarReachesItsLastConversation()
{
    QFETCH(int, loaded);
    QFETCH(int, imported);
    QFETCH(bool, oneDrag);
    const QList<Conversation> library = datedConversations(QStringLiteral("Conversation"), loaded, 1e6);
    m_fixture->writeLibrary(library);
    auto store = m_fixture->makeStore();
    MainView view(*store, nullptr);
    view.resize(1000, 700);
    view.setSidebarVisible(true);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, TAVREL_TEST_WAIT_MS));
    MainSidebar &sidebar = *view.sidebar();
    ConversationListModel *model = sidebar.conversationModel();
    QTRY_VERIFY(wholeInTheSidebar(sidebar, library.first().id));
    // The imported ones are older, so they follow the loaded ones: with 300 and 2200 the last
    // conversation must have row 2499.
    if (imported > 0) {
        store->setConversations(store->conversations() + datedConversations(QStringLiteral("Importée"), imported, 1e5));
        QTRY_COMPARE(model->rowOf(store->visibleOrder().constLast()->id), loaded + imported - 1);
    }
    // Asked of the store after the import, as the last conversation is then another one.
    const QUuid last = store->visibleOrder().constLast()->id;
    QScrollBar *bar = sidebar.scrollArea()->verticalScrollBar();
    if (oneDrag) {
        // The thumb dragged to the bottom and let go, once.
        bar->setSliderDown(true);
        // The bar goes to the end of the range as it is now, which grows afterwards. Once released
        // it is not touched again, so the sidebar has to follow to the real end by itself.
        bar->setValue(bar->maximum());
        bar->setSliderDown(false);
        QTRY_VERIFY_WITH_TIMEOUT(wholeInTheSidebar(sidebar, last), 120000);
    }
    // The user drags to the end, again while the list grows.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // Runs again at each retry, because the maximum rises with each batch of rows that is
            // added.
            bar->setValue(bar->maximum());
            return wholeInTheSidebar(sidebar, last);
        }(),
        120000);
    // Reaching the last one must not have skipped or repeated any: the count is full, and the loop
    // below compares each row with the store's order.
    QCOMPARE(model->rowCount(), loaded + imported);
    const QList<const Conversation *> order = store->visibleOrder();
    for (int row = 0; row < model->rowCount(); ++row)
        QCOMPARE(model->index(row).data(ConversationListModel::IdRole).toUuid(), order.at(row)->id);
    // Back at the top, the first is there as before.
    bar->setValue(0);
    QTRY_VERIFY(wholeInTheSidebar(sidebar, order.first()->id));
}

// A conversation far down the list selected from elsewhere (search window,
// palette, link) is shown selected and scrolled to, and stays so through an
// import of older conversations.
void MainWindowTest::sidebarShowsAConversationSelectedFarDown_data()
{
    // Rows count from 0, so 2399 is the last of the 2400 conversations.
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("import");
    QTest::newRow("far down") << 2100 << false;
    QTest::newRow("last") << 2399 << false;
    QTest::newRow("far down, then an import") << 1500 << true;
}

// Selects in the store a conversation whose row the sidebar does not show yet. The list has to
// grow as far as that row before it can scroll to it.
void MainWindowTest::sidebarShowsAConversationSelectedFarDown()
{
    QFETCH(int, row);
    QFETCH(bool, import);
    const QList<Conversation> library = datedConversations(QStringLiteral("Conversation"), 2400, 1e6);
    m_fixture->writeLibrary(library);
    auto store = m_fixture->makeStore();
    MainView view(*store, nullptr);
    view.resize(1000, 700);
    view.setSidebarVisible(true);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, TAVREL_TEST_WAIT_MS));
    MainSidebar &sidebar = *view.sidebar();
    ConversationListModel *model = sidebar.conversationModel();
    QTRY_VERIFY(wholeInTheSidebar(sidebar, library.first().id));
    // The library is written newest first, so an index in it is also the row in the sidebar.
    const QUuid chosen = library.at(row).id;
    store->select(chosen);
    // A long limit, since the rows before it must be laid out first.
    QTRY_VERIFY_WITH_TIMEOUT(wholeInTheSidebar(sidebar, chosen), 60000);
    QVERIFY(model->index(model->rowOf(chosen)).data(ConversationListModel::SelectedRole).toBool());
    QCOMPARE(model->rowOf(chosen), row);
    if (import) {
        store->setConversations(store->conversations() + datedConversations(QStringLiteral("Importée"), 1500, 1e5));
        // 2400 loaded and 1500 imported give a last row of 3899. Waiting for it makes sure that
        // the import has reached the model before the selection is checked.
        QTRY_COMPARE(model->rowOf(store->visibleOrder().constLast()->id), 2400 + 1500 - 1);
        QTRY_VERIFY(wholeInTheSidebar(sidebar, chosen));
        // The imported ones are older and come after it, so its row stays the same. It must also
        // still be marked and in view once the list has been rebuilt.
        QCOMPARE(model->rowOf(chosen), row);
        QVERIFY(model->index(row).data(ConversationListModel::SelectedRole).toBool());
    }
    // Back to the first: it is scrolled to in turn.
    store->select(library.first().id);
    QTRY_VERIFY(wholeInTheSidebar(sidebar, library.first().id));
}

// The three command groups in the places a Linux desktop gives them: the new
// items in "Fichier", ending with closing and quitting; the settings in
// "Édition"; the about items in "Aide".
void MainWindowTest::menuBarHasTheLinuxPlaces()
{
    auto store = m_fixture->makeStore();
    ZefraLifecycle lifecycle;
    MainWindow window(*store, lifecycle);
    // Each menu becomes one line of text, with its entries in order, their shortcuts and a dash
    // for a separator. An entry that is moved, added or renamed then shows at once in the
    // comparison.
    QStringList layout;
    for (QAction *menu : window.menuBar()->actions()) {
        QStringList items;
        // An entry's own text may already carry a shortcut in French after a tab, as quick access
        // does. The portable form added here does not depend on the language.
        for (QAction *item : menu->menu()->actions()) {
            if (item->isSeparator())
                items.append(QStringLiteral("-"));
            else if (item->shortcut().isEmpty())
                items.append(item->text());
            else
                items.append(item->text() + QLatin1Char(' ') + item->shortcut().toString(QKeySequence::PortableText));
        }
        layout.append(menu->text() + QStringLiteral(": ") + items.join(QStringLiteral(" | ")));
    }
    QCOMPARE(layout, (QStringList{
                         "&Fichier: Nouvelle conversation Ctrl+N | Compagnon… | Actions rapides… Ctrl+K | "
                         "Recherche globale… Ctrl+Shift+F | Accès rapide\tCtrl+Alt+Espace Ctrl+Alt+Space | - | "
                         "Fermer la fenêtre Ctrl+W | "
                         "Quitter Ctrl+Q",
                         "&Édition: Paramètres… Ctrl+, | Verrouiller Tavrel Ctrl+Shift+L",
                         "&Aide: À propos de Tavrel | Rechercher des mises à jour…",
                     }));
}

// Ctrl+W closes whichever window is active: a secondary one by itself.
void MainWindowTest::closeWindowClosesTheActiveWindow()
{
    auto store = m_fixture->makeStore();
    ZefraLifecycle lifecycle;
    MainWindow window(*store, lifecycle);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    // An ordinary secondary window without any handling of its own for the shortcut, so closing it
    // has to come from what all these windows share.
    ZefraWindows::open(QStringLiteral("secondary"), QStringLiteral("Secondaire"), QSize(500, 400), {},
                       [] { return new QLabel(QStringLiteral("secondaire")); });
    QWidget *secondary = ZefraWindows::controller(QStringLiteral("secondary"))->window();
    QVERIFY(QTest::qWaitForWindowExposed(secondary, TAVREL_TEST_WAIT_MS));
    QApplication::setActiveWindow(secondary);
    // The active window decides which one is closed, so the key is pressed only once the change
    // has taken place.
    QTRY_COMPARE(QApplication::activeWindow(), secondary);
    QTest::keyClick(secondary, Qt::Key_W, Qt::ControlModifier);
    // Waits for the registry to drop the window, beyond it being hidden.
    QTRY_VERIFY(!ZefraWindows::isOpen(QStringLiteral("secondary")));
    QVERIFY(window.isVisible());
}

// Window widths on both sides of the point at which the composer stops growing with its pane.
void MainWindowTest::composerIsCentredUnderTheMessages_data()
{
    QTest::addColumn<int>("width");
    QTest::newRow("narrow") << 860;
    QTest::newRow("just past the frame") << 1150;
    QTest::newRow("wide") << 1800;
}

// At most 850 wide with its padding, centred in the pane at every width.
void MainWindowTest::composerIsCentredUnderTheMessages()
{
    QFETCH(int, width);
    m_fixture->writeLibrary({conversation(QStringLiteral("Une"))});
    auto store = m_fixture->makeStore();
    ZefraLifecycle lifecycle;
    MainWindow window(*store, lifecycle);
    window.resize(width, 700);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    DetailPane *pane = window.view()->detailPane();
    QWidget *composer = pane->piece(DetailPane::Slot::composer);
    QTRY_VERIFY(composer->isVisible());
    // The composer's place in the pane, whose left edge is thus 0 in the checks below.
    const QRect frame(composer->mapTo(pane, QPoint(0, 0)), composer->size());
    // The room kept on each side of the composer. The limit of 850 includes both, so the composer
    // itself is at most 794 wide.
    const int padding = 28;
    QVERIFY2(frame.width() + 2 * padding <= 850, qPrintable(QString::number(frame.width())));
    // Compares twice the centres, which avoids halves. In a pane of 1000 a composer of 794 runs
    // from 103 to 896: the sum is 999, as it is for the pane. A difference of 2 is one pixel off
    // centre.
    QVERIFY2(qAbs((frame.left() + frame.right()) - (0 + pane->width() - 1)) <= 2,
             qPrintable(QStringLiteral("%1..%2 in %3").arg(frame.left()).arg(frame.right()).arg(pane->width())));
    // Wide panes give the full 794. Narrower ones leave only the padding, so a pane of 800 has a
    // composer of 744.
    if (pane->width() >= 850)
        QCOMPARE(frame.width(), 850 - 2 * padding);
    else
        QCOMPARE(frame.width(), pane->width() - 2 * padding);
}

// The link names the older conversation, so it can be told from the newest one that a start
// selects by itself.
void MainWindowTest::aStartDuringTheLoadSettlesOnTheLastConversation_data()
{
    QTest::addColumn<bool>("link");
    QTest::newRow("nothing asked meanwhile") << false;
    QTest::newRow("a notification's link meanwhile") << true;
}

// The window comes up before its library is in. The user can type already, a link may arrive, and
// the end result must be that of a start with the library loaded.
void MainWindowTest::aStartDuringTheLoadSettlesOnTheLastConversation()
{
    QFETCH(bool, link);
    const Conversation newest = conversation(QStringLiteral("La plus récente"));
    const Conversation older = conversation(QStringLiteral("Plus ancienne"));
    m_fixture->writeSavedLibrary({newest, older});
    // The launch's decode, held until the test lets it land; dropped at the
    // end if nobody took it, for the next test.
    struct Gate {
        QPromise<void> promise;
        QString path;
        // A promise has to be started before it can be finished, and so before the store can wait
        // for it.
        Gate() { promise.start(); }
        // Opened first, so nothing stays waiting on the decode. Taking the preload afterwards
        // leaves none behind under this path.
        ~Gate()
        {
            open();
            (void)LibraryPreload::take(path);
        }
        void open()
        {
            // The test opens the gate itself and the destructor opens it again, so a promise
            // already finished is left alone.
            if (!promise.future().isFinished())
                promise.finish();
        }
    } gate;
    gate.path = m_fixture->libraryPath();
    LibraryPreload::start(gate.path, gate.promise.future());
    AssistantStore::Environment environment = m_fixture->environment();
    // Has the store start without its library and take it in when it arrives. This is what allows
    // a window during the load.
    environment.libraryWhenLoaded = true;
    AssistantStore store(environment);
    QVERIFY(store.loading());
    // The application's own pane.
    ConversationPaneParts::install();
    struct PartsGo {
        // The pane parts are shared by the process. Declared before the window, this runs after
        // the window is gone, so no part is taken from under it.
        ~PartsGo() { MainViewParts::shared().reset(); }
    } partsGo;
    ZefraLifecycle lifecycle;
    MainWindow window(store, lifecycle);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    auto *area = qobject_cast<ConversationArea *>(window.view()->detailPane()->piece(DetailPane::Slot::messages));
    QVERIFY(area);
    // Not the welcome of a new conversation: the start may open on another.
    QCOMPARE(area->current(), static_cast<QWidget *>(area->column()));
    MainSidebar *sidebar = window.view()->sidebar();
    // Asks whether the note would be visible if the sidebar were. The sidebar is closed here, so
    // isVisible would be false whatever the note does.
    QVERIFY(sidebar->loadingNote()->isVisibleTo(sidebar));
    QCOMPARE(sidebar->loadingNote()->text(), QStringLiteral("Chargement des conversations…"));
    // What the user types meanwhile stays in the composer.
    auto *field = window.view()->detailPane()->piece(DetailPane::Slot::composer)->findChild<QPlainTextEdit *>();
    QVERIFY(field);
    QTest::keyClicks(field, QStringLiteral("Une question"));
    // The text goes to the store's draft as it is typed, so it can outlast the widgets when the
    // library comes in.
    QCOMPARE(store.draft(), QStringLiteral("Une question"));
    if (link)
        window.openLink(ConversationLink::url(older.id));

    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(!store.loading(), 60000);
    // Opened on the last conversation, as a start with the library in, or
    // on the one the link names.
    QCOMPARE(store.selectedID(), std::optional<QUuid>(link ? older.id : newest.id));
    QVERIFY(!sidebar->loadingNote()->isVisibleTo(sidebar));
    // Just the two from the file: the conversation on display during the load left no row of its
    // own.
    QCOMPARE(sidebar->conversationModel()->rowCount(), 2);
    QCOMPARE(area->current(), static_cast<QWidget *>(area->column()));
    // One message, the one written with the conversation, so the column shows the conversation
    // selected and not an empty new one.
    QCOMPARE(area->column()->model()->rowCount(), 1);
    if (!link)
        QCOMPARE(store.draft(), QStringLiteral("Une question"));
    // Looked up again, since the composer may have changed its field with the conversation.
    // Whichever field is there must match the store's draft.
    auto *after = window.view()->detailPane()->piece(DetailPane::Slot::composer)->findChild<QPlainTextEdit *>();
    QCOMPARE(after->toPlainText(), store.draft());
    // Nothing was made meanwhile: the file is left as it was.
    if (!link)
        QCOMPARE(store.generation(), store.savedGeneration());
}

// Runs on a QApplication, which the widgets of these tests need before the first one is made.
QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
