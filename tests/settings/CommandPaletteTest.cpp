/*
 * Checks the command palette at two levels. TavrelCommandPalette::build turns a store and a query
 * into a list of commands and is tested without a window; TavrelCommandCenter::show opens the real
 * window, where keys are typed and the list, the selection and the placeholder are read. The
 * palette window is found again through its identifier, since it closes when a command runs. The
 * privacy lock is shared by the process and outlives the fixture, so cleanup lifts it after the
 * store is gone.
 */
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/ScriptedOwnerAuthenticator.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/services/widgets/TavrelCommandPalette.h"
#include "Tavrel/settings/SettingsSelection.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "tests/windows/WindowsFixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QSignalSpy>
#include <QTest>

namespace {

// The name ZefraWindows keeps the palette's window under; both palette() and the isOpen checks
// depend on it.
const QString paletteIdentifier = QStringLiteral("commands");

// Looks the palette up anew at each call and gives null while its window is not open. A pointer
// from before a close must not be kept, so the tests call this again after another show.
TavrelCommandPalette *palette()
{
    ZefraWindowController *controller = ZefraWindows::controller(paletteIdentifier);
    return controller ? controller->window()->findChild<TavrelCommandPalette *>() : nullptr;
}

QStringList ids(const QList<TavrelCommand> &commands)
{
    QStringList list;
    for (const TavrelCommand &command : commands)
        list << command.id;
    return list;
}

// The result points into the list that was passed in, so callers keep that list in a variable for
// as long as they use it. An unknown id gives null.
const TavrelCommand *find(const QList<TavrelCommand> &commands, const QString &id)
{
    for (const TavrelCommand &command : commands)
        if (command.id == id)
            return &command;
    return nullptr;
}

} // namespace

class CommandPaletteTest : public QObject {
    Q_OBJECT
    std::unique_ptr<WindowsFixture> m_world;

    AssistantStore &store() { return *m_world->store; }

private Q_SLOTS:
    void init() { m_world = std::make_unique<WindowsFixture>(); }
    // The lock is cleared here even if a test stopped halfway, because a locked palette would not
    // open in the tests that follow.
    void cleanup()
    {
        m_world.reset();
        TavrelPrivacy::shared().setLocked(false);
    }

    // A query of blanks and line breaks counts as no query, so both rows expect the same full
    // list.
    void fullListForAnEmptyQuery_data()
    {
        QTest::addColumn<QString>("query");
        QTest::newRow("empty") << QString();
        QTest::newRow("spaces only") << QStringLiteral("   \n");
    }
    void fullListForAnEmptyQuery()
    {
        QFETCH(QString, query);
        const QStringList list = ids(TavrelCommandPalette::build(store(), query));
        // The order is fixed: four general commands at 0 to 3, thirteen settings sections at 4 to
        // 16, then the local engine at 17, which makes 18. A new command or section shifts these
        // numbers, and the row counted in keyboard() as well.
        QCOMPARE(list.mid(0, 4), (QStringList{"new", "project", "search", "auto"}));
        QCOMPARE(list.at(4), QStringLiteral("settings-general"));
        QCOMPARE(list.at(16), QStringLiteral("settings-legal"));
        // The local model is connected; it has no model rows of its own.
        QCOMPARE(list.at(17), QStringLiteral("engine-apple"));
        QCOMPARE(list.size(), 18);
    }

    // Folding case and accents: the settings rows' detail typed plainly.
    void settingsDetailMatchesWithoutAccents()
    {
        const QList<TavrelCommand> list = TavrelCommandPalette::build(store(), QStringLiteral("parametres"));
        // filter() keeps the ids containing "settings-". The total being 13 as well shows that no
        // other command matches the word.
        QCOMPARE(ids(list).filter(QStringLiteral("settings-")).size(), 13);
        QCOMPARE(list.size(), 13);
    }

    // While the selected conversation is running, a stop command leads the list. Changing the mode
    // or the engine is disabled but still listed, and the settings stay available.
    void runningSelectionPutsStopFirst()
    {
        store().newConversation();
        // newConversation also selects what it creates, so selectedID() holds a value here and
        // that conversation becomes the running one.
        store().setRunningIDs({*store().selectedID()});
        const QList<TavrelCommand> list = TavrelCommandPalette::build(store(), QString());
        QCOMPARE(list.first().id, QStringLiteral("stop"));
        QVERIFY(!find(list, QStringLiteral("auto"))->enabled);
        QVERIFY(!find(list, QStringLiteral("engine-apple"))->enabled);
        QVERIFY(find(list, QStringLiteral("settings-general"))->enabled);
        store().setRunningIDs({});
    }

    // The query matches a project and no command, so the single row has to be the search hit,
    // shown with the folder symbol and the project's own title.
    void searchHitsFollowTheCommands()
    {
        store().createProject(QStringLiteral("Jardin potager"), QString());
        const QList<TavrelCommand> list = TavrelCommandPalette::build(store(), QStringLiteral("jardin"));
        QCOMPARE(list.size(), 1);
        QVERIFY(list.first().id.startsWith(QStringLiteral("hit-")));
        QCOMPARE(list.first().symbol, QStringLiteral("folder"));
        QCOMPARE(list.first().title, QStringLiteral("Jardin potager"));
    }

    // A streamed answer changes the conversations at every piece: the list
    // does not move without a query, and with one it is refreshed once for
    // a burst of pieces, showing the new text.
    void streamedAnswerRefreshesTheListOnce_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("refreshes");
        QTest::newRow("no query") << "" << 0;
        QTest::newRow("a query") << "tomate" << 1;
    }

    void streamedAnswerRefreshesTheListOnce()
    {
        QFETCH(QString, query);
        QFETCH(int, refreshes);
        store().newConversation();
        const QUuid id = *store().selectedID();
        // The message is built outside the conversation so that its id is at hand: updateAnswer
        // needs it to find the answer again.
        const ChatMessage answer(QStringLiteral("assistant"), QStringLiteral("Les tomates"));
        store().updateConversation(id, [&](Conversation &conversation) {
            conversation.messages = {ChatMessage(QStringLiteral("user"), QStringLiteral("Quoi planter ?")), answer};
        });
        TavrelCommandCenter::show(&store());
        TavrelCommandPalette *view = palette();
        QTest::keyClicks(view->queryField(), query);
        QAbstractItemModel *model = view->list()->model();
        // The spies start after the query has been typed, so the refreshes caused by typing are
        // not counted.
        QSignalSpy reset(model, &QAbstractItemModel::modelReset);
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        // A refresh may reset the model or only change its rows; the sum covers both without tying
        // the test to one of them.
        const auto signals = [&] { return reset.size() + changed.size(); };
        QString text = QStringLiteral("Les tomates");
        // What one piece costs the list...
        text += QStringLiteral(" tomate");
        store().updateAnswer(id, answer.id, text);
        // updateAnswer only schedules a refresh. Nothing reaches the list until the event loop
        // runs, so the count is still 0 while refreshPending already tells whether one is due.
        QCOMPARE(signals(), 0);
        QCOMPARE(view->refreshPending(), refreshes > 0);
        QTRY_VERIFY(!view->refreshPending());
        // The number of signals in one refresh is measured rather than assumed, and serves as the
        // unit for the burst below.
        const int one = signals();
        QCOMPARE(one > 0, refreshes > 0);
        // ... twenty pieces in a row cost the same.
        for (int piece = 0; piece < 20; ++piece) {
            text += QStringLiteral(" tomate");
            store().updateAnswer(id, answer.id, text);
        }
        // The twenty updates ran without returning to the event loop, so the list has seen only
        // the first refresh so far.
        QCOMPARE(signals(), one);
        QTRY_VERIFY(!view->refreshPending());
        // One refresh for the first piece and one for the whole burst make twice the unit; without
        // a query the unit is 0, and so is the total.
        QCOMPARE(signals(), 2 * one);
    }

    // Typed while the library loads, the query finds the conversations
    // once they are in.
    void hitsFillWhenTheLibraryLands()
    {
        // Holds back the decoding of the library until open() is called, so the loading state
        // lasts as long as the test needs it.
        WindowsFixture::HeldDecode held;
        const Conversation potager =
            m_world->loadingStoreWith(QStringLiteral("Jardin potager"), QStringLiteral("Quoi planter ?"), held);
        QVERIFY(store().loading());
        TavrelCommandCenter::show(&store());
        TavrelCommandPalette *view = palette();
        QTest::keyClicks(view->queryField(), QStringLiteral("potager"));
        // A quiet face while the library loads, not "no results".
        QVERIFY(view->emptyLabel()->isVisibleTo(view));
        // The label holds a title and an explanation separated by a line break. Splitting them
        // checks both, and checks that there is no third line.
        QCOMPARE(view->emptyLabel()->text().split(QLatin1Char('\n')),
                 (QStringList{QStringLiteral("Chargement de la bibliothèque…"),
                              QStringLiteral("Les résultats s’afficheront dès que toutes vos conversations seront "
                                             "chargées.")}));
        held.open();
        // Nothing is typed again: the pending query has to be run anew by the palette itself when
        // the library arrives. The long limit leaves room for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(!view->emptyLabel()->isVisibleTo(view), 60000);
        QAbstractItemModel *model = view->list()->model();
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(model->index(0, 0).data(Qt::DisplayRole).toString(), potager.title);
    }

    // With the library loaded, a word that matches nothing shows the placeholder, and its text
    // repeats the query.
    void nothingFoundShowsThePlaceholder()
    {
        TavrelCommandCenter::show(&store());
        TavrelCommandPalette *view = palette();
        QVERIFY(view);
        QTest::keyClicks(view->queryField(), QStringLiteral("zzqxw"));
        QVERIFY(view->emptyLabel()->isVisibleTo(view));
        QVERIFY(view->emptyLabel()->text().contains(QStringLiteral("zzqxw")));
        // Return on an empty list runs nothing and keeps the window.
        QTest::keyClick(view->queryField(), Qt::Key_Return);
        QVERIFY(ZefraWindows::isOpen(paletteIdentifier));
    }

    // The focus stays in the query field, and the arrow keys sent there move the selection in the
    // list.
    void keyboard()
    {
        TavrelCommandCenter::show(&store());
        TavrelCommandPalette *view = palette();
        QLineEdit *field = view->queryField();
        QTest::keyClick(field, Qt::Key_Up);
        QCOMPARE(view->selection(), 0);
        // Forty steps are more than the 18 rows, so the selection has to stop at the last one. The
        // next press confirms that it does not wrap round to the top.
        for (int i = 0; i < 40; ++i)
            QTest::keyClick(field, Qt::Key_Down);
        QCOMPARE(view->selection(), int(view->commands().size()) - 1);
        QTest::keyClick(field, Qt::Key_Down);
        QCOMPARE(view->selection(), int(view->commands().size()) - 1);
        // A new query changes the rows, so the selection returns to the first one instead of
        // keeping an index from the old list.
        QTest::keyClicks(field, QStringLiteral("p"));
        QCOMPARE(view->selection(), 0);
        // Clearing the field brings back the full list with row 0 selected, so seven steps down
        // land on row 7, the fourth settings section (4 + 3).
        field->clear();
        // Return on "settings-connections" (row 7) opens that section and
        // closes the palette first.
        for (int i = 0; i < 7; ++i)
            QTest::keyClick(field, Qt::Key_Down);
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(!ZefraWindows::isOpen(paletteIdentifier));
        QVERIFY(ZefraWindows::isOpen(QStringLiteral("settings")));
        QCOMPARE(SettingsSelection::shared().section(), SettingsSection::connections);

        // Return closed the earlier palette, so another is opened to try Escape, and palette() is
        // called again because view belonged to the old one.
        TavrelCommandCenter::show(&store());
        QTest::keyClick(palette()->queryField(), Qt::Key_Escape);
        QVERIFY(!ZefraWindows::isOpen(paletteIdentifier));
    }

    // Showing an open palette again brings back the same widget with what was typed, instead of
    // starting over.
    void secondShowKeepsTheQuery()
    {
        TavrelCommandCenter::show(&store());
        QTest::keyClicks(palette()->queryField(), QStringLiteral("mode"));
        TavrelCommandPalette *first = palette();
        TavrelCommandCenter::show(&store());
        QCOMPARE(palette(), first);
        QCOMPARE(first->query(), QStringLiteral("mode"));
    }

    // Locking from the palette: the window closes, the lock takes hold, and from then on show()
    // opens nothing.
    void lockRowClosesThenLocks()
    {
        auto owner = std::make_shared<ScriptedOwnerAuthenticator>();
        // Stands in for the owner's answer to an authentication request. It is filled again before
        // each step below that asks the owner.
        owner->results = {OwnerAuthenticator::Result::authenticated};
        TavrelPrivacy::setSharedAuthenticator(owner);
        QVERIFY(Async::waitFor(TavrelPrivacy::shared().setEnabled(true)));
        TavrelCommandCenter::show(&store());
        TavrelCommandPalette *view = palette();
        const QList<TavrelCommand> list = view->commands();
        // The lock command exists only once privacy is enabled; the full list tested earlier ends
        // with the engine instead.
        QCOMPARE(list.last().id, QStringLiteral("lock"));
        // The list was copied beforehand, so its size remains usable whatever running the command
        // does to the palette.
        view->execute(int(list.size()) - 1);
        QVERIFY(!ZefraWindows::isOpen(paletteIdentifier));
        QVERIFY(TavrelPrivacy::shared().locked());
        // Locked: the palette opens nothing.
        TavrelCommandCenter::show(&store());
        QVERIFY(!ZefraWindows::isOpen(paletteIdentifier));
        owner->results = {OwnerAuthenticator::Result::authenticated};
        // The shared privacy state is taken back in order: unlock, then switch the feature off,
        // then remove the scripted owner. Without him these two steps would have no answer, and
        // cleanup only lifts the lock.
        QVERIFY(Async::waitFor(TavrelPrivacy::shared().unlock()));
        owner->results = {OwnerAuthenticator::Result::authenticated};
        QVERIFY(Async::waitFor(TavrelPrivacy::shared().setEnabled(false)));
        TavrelPrivacy::setSharedAuthenticator(nullptr);
    }
};

QTEST_MAIN(CommandPaletteTest)
#include "CommandPaletteTest.moc"
