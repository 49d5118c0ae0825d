/*
 * Drives the Home Assistant settings page as a user would, by filling fields and clicking buttons,
 * against a loopback HTTP server and an in-memory keychain. Before a test, or a row of its table,
 * init() builds the sandbox, keychain, server and hub; cleanup() takes them down again. A test
 * sets the server's answers, starts a job from the page and waits until the page is no longer
 * busy, then compares the page, the hub, the keychain and the requests received. Stalled replies
 * hold a job open so that cancelling, minimising and disconnecting can be tried in the middle of
 * it.
 */
#include "Tavrel/home/HomeConnection.h"
#include "Tavrel/home/HomeHub.h"
#include "Tavrel/home/widgets/HomeSettingsView.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"
#include "tests/home/HomeTestSupport.h"
#include "tests/computer/ComputerTestSupport.h"

#include <QAbstractItemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Taken from HomeConnection rather than repeated, so that planting and reading the token use the
// same keychain entry as the connection.
const QString service = QString::fromLatin1(HomeConnection::keyService);
const QString account = QString::fromLatin1(HomeConnection::keyAccount);

// Six states, of which the page lists five: the sensor offers no service and is left out. Two
// entries are there for the search: scene.soir has no friendly name and is shown by its
// identifier, while light.lampadaire is called "Lecture", so its identifier and its shown name
// have nothing in common.
QList<QJsonObject> house()
{
    return {homeState(QStringLiteral("light.salon"), QStringLiteral("on"), QStringLiteral("Lampe du salon")),
            homeState(QStringLiteral("sensor.t"), QStringLiteral("21"), QStringLiteral("Température")),
            homeState(QStringLiteral("cover.garage"), QStringLiteral("closed"), QStringLiteral("Porte du garage")),
            homeState(QStringLiteral("switch.etage"), QStringLiteral("off"), QStringLiteral("Étage")),
            homeState(QStringLiteral("scene.soir"), QStringLiteral("scening")),
            homeState(QStringLiteral("light.lampadaire"), QStringLiteral("off"), QStringLiteral("Lecture"))};
}

} // namespace

// The fixture is rebuilt for every row, so preferences, stored tokens and request counts start
// afresh and the rows can run in any order.
class HomeSettingsViewTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ComputerSandbox> m_sandbox;
    // Shared with the global Keychain, which lets a test plant a token beforehand and look at what
    // was stored afterwards.
    std::shared_ptr<MemoryKeychain> m_keychain;
    std::unique_ptr<LoopbackHttpServer> m_server;
    // Owned here, while HomeHub::install() gets only the raw pointer; whoever replaces or resets
    // this must also update the installed one.
    std::unique_ptr<HomeHub> m_hub;

    // Looks a child up by object name at any depth. A missing or wrongly typed child ends the
    // whole run with its name in the message, so callers use the result without a null check.
    // Renaming a widget on the page therefore means changing the name here too.
    template <typename T> T *find(QWidget &page, const char *name)
    {
        T *child = page.findChild<T *>(QString::fromLatin1(name));
        if (!child)
            qFatal("no child %s", name);
        return child;
    }

    // Reads the rows from the view's model, in display order and after the search filter. It works
    // whether or not the list is visible, so visibility is checked separately where it matters.
    QStringList shownNames(QWidget &page)
    {
        QAbstractItemModel *model = find<QListView>(page, "homeEntities")->model();
        QStringList names;
        for (int row = 0; row < model->rowCount(); ++row)
            names.append(model->index(row, 0).data().toString());
        return names;
    }

    // A hub connected to the loopback server, as a previous session left it.
    void connectBeforehand()
    {
        // Address, connected flag and token are written before the hub is built, so that a new hub
        // finds them at its start. The assignment destroys the hub made by init(), which is why
        // the new one is installed right after it.
        Preferences::standard().update(QJsonObject{{QStringLiteral("homeAssistantURL"), m_server->baseUrl().toString()},
                                                   {QStringLiteral("homeAssistantConnected"), true}});
        m_keychain->plant(service, account, "jeton");
        m_hub = std::make_unique<HomeHub>(Preferences::standard());
        HomeHub::install(m_hub.get());
    }

    // Waits for the end of the job, not for success: a refused connection also ends it. The caller
    // has to check the message or the list to learn how it went.
    void connectThroughThePage(HomeSettingsView &page)
    {
        find<QLineEdit>(page, "homeAddress")->setText(m_server->baseUrl().toString());
        find<QLineEdit>(page, "homeToken")->setText(QStringLiteral("jeton"));
        QTest::mouseClick(find<QPushButton>(page, "homeConnect"), Qt::LeftButton);
        QTRY_VERIFY(!page.busy());
    }

private Q_SLOTS:
    void init()
    {
        // The sandbox comes before anything that uses the preferences, and the keychain and server
        // are ready before the hub is created.
        m_sandbox = std::make_unique<ComputerSandbox>();
        m_keychain = std::make_shared<MemoryKeychain>();
        Keychain::setShared(m_keychain);
        m_server = std::make_unique<LoopbackHttpServer>();
        // The default answer for the state list. A test that needs another one calls respond()
        // again with the same method and path, which replaces it.
        m_server->respond("GET", QStringLiteral("/api/states"), homeStates(house()));
        m_hub = std::make_unique<HomeHub>(Preferences::standard());
        HomeHub::install(m_hub.get());
    }

    // Undoes init() in reverse. The hub is uninstalled before it is destroyed, so the global
    // pointer does not outlive it, and the sandbox goes last because the others were built inside
    // it.
    void cleanup()
    {
        HomeHub::install(nullptr);
        m_hub.reset();
        m_server.reset();
        Keychain::setShared(nullptr);
        m_keychain.reset();
        m_sandbox.reset();
    }

    void paddedInputConnects()
    {
        HomeSettingsView page;
        page.show();
        auto *connectButton = find<QPushButton>(page, "homeConnect");
        auto *address = find<QLineEdit>(page, "homeAddress");
        auto *token = find<QLineEdit>(page, "homeToken");
        // An address of blanks alone counts as empty, so the button stays disabled although a
        // token is present. The next step swaps the roles: a good address with a blank token.
        address->setText(QStringLiteral("  \n"));
        token->setText(QStringLiteral("jeton"));
        QVERIFY(!connectButton->isEnabled());
        address->setText(QStringLiteral(" ") + m_server->baseUrl().toString() + QStringLiteral(" "));
        token->setText(QStringLiteral(" "));
        QVERIFY(!connectButton->isEnabled());
        token->setText(QStringLiteral(" jeton "));
        QVERIFY(connectButton->isEnabled());

        QTest::mouseClick(connectButton, Qt::LeftButton);
        QTRY_VERIFY(!page.busy());
        QCOMPARE(page.message(), QString());
        QVERIFY(find<QLabel>(page, "homeConnectedBadge")->isVisible());
        QCOMPARE(find<QLabel>(page, "homeServer")->text(), m_server->baseUrl().toString());
        // After a successful connection the token is cleared from its field; after a refusal it
        // stays, as refusalShowsItsText() checks.
        QVERIFY(token->text().isEmpty());
        // Sent and stored untrimmed (the loopback server trims header values).
        QCOMPARE(m_server->lastRequest().header("Authorization"), QByteArray("Bearer  jeton"));
        // The token keeps both of its spaces in the keychain. In the header, the leading one shows
        // up as the second space after "Bearer", and the trailing one is lost to the server's
        // trimming. The store is polled because the write may finish after the page stops being
        // busy.
        QTRY_COMPARE(m_keychain->stored(service, account), std::optional<QByteArray>(" jeton "));
        QCOMPARE(shownNames(page),
                 (QStringList{QStringLiteral("Lampe du salon"), QStringLiteral("Porte du garage"),
                              QStringLiteral("Étage"), QStringLiteral("scene.soir"), QStringLiteral("Lecture")}));
    }

    // The title's icon is the drawing we ship, as tall as the title's line,
    // whatever icon theme the desktop has (none here).
    void titleIconIsShipped()
    {
        QVERIFY(TavrelIcons::hasBundled(QStringLiteral("network-wired")));
        HomeSettingsView page;
        auto *icon = find<QLabel>(page, "icon-network-wired");
        QLabel *title = nullptr;
        // The title is found by its text, and must share its parent with the icon so that both sit
        // in the same row.
        for (QLabel *label : page.findChildren<QLabel *>())
            if (label->text() == QLatin1String("Home Assistant"))
                title = label;
        QVERIFY(title);
        QCOMPARE(icon->parentWidget(), title->parentWidget());
        const int line = title->fontMetrics().height();
        const QPixmap shown = icon->pixmap();
        // Compared in device-independent units, so the check also holds on a screen with a scale
        // factor above one.
        QCOMPARE(shown.deviceIndependentSize().toSize(), QSize(line, line));
        const QImage drawn = TavrelIcons::icon(QStringLiteral("network-wired")).pixmap(line, line).toImage();
        // QImage equality also looks at the pixel format, so the shown image is converted first
        // and the drawing alone decides.
        QCOMPARE(shown.toImage().convertToFormat(drawn.format()), drawn);
    }

    void refusalShowsItsText()
    {
        // Replaces the state list from init(), so the very request that tests the connection is
        // refused.
        m_server->respond("GET", QStringLiteral("/api/states"), LoopbackHttpServer::Reply::text(401, "no"));
        HomeSettingsView page;
        page.show();
        connectThroughThePage(page);
        QCOMPARE(page.message(),
                 QStringLiteral("Home Assistant a refusé la connexion. Vérifiez l’adresse et le jeton."));
        QCOMPARE(find<QLineEdit>(page, "homeToken")->text(), QStringLiteral("jeton"));
        QVERIFY(!find<QLabel>(page, "homeConnectedBadge")->isVisible());
        QVERIFY(!find<QListView>(page, "homeEntities")->isVisible());
    }

    void search_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("names");
        // "Lampe du salon" is the one match: light.lampadaire also contains "lamp", but it is
        // shown as "Lecture" and the search looks at the shown name.
        QTest::newRow("lamp") << "lamp" << QStringList{QStringLiteral("Lampe du salon")};
        QTest::newRow("capitals") << "LAMPE" << QStringList{QStringLiteral("Lampe du salon")};
        // Letter case is ignored but accents count: "etage" finds nothing, while "éta" in the next
        // row finds "Étage".
        QTest::newRow("no accent folding") << "etage" << QStringList();
        QTest::newRow("accented") << "éta" << QStringList{QStringLiteral("Étage")};
        // Found because an entity without a friendly name is shown by its identifier, so the
        // identifier is its name here.
        QTest::newRow("identifier of an unnamed entity") << "soir" << QStringList{QStringLiteral("scene.soir")};
        QTest::newRow("identifier of a named entity") << "lampadaire" << QStringList();
        QTest::newRow("state is not searched") << "closed" << QStringList();
    }

    void search()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, names);
        HomeSettingsView page;
        page.show();
        connectThroughThePage(page);
        // Typed one character at a time, as the list follows each keystroke.
        auto *field = find<QLineEdit>(page, "homeSearch");
        for (const QChar c : search)
            field->setText(field->text() + c);
        QCOMPARE(shownNames(page), names);
    }

    void menus_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("entries");
        // The entries follow the order of the entity's services: opening, closing and stopping for
        // a cover, on and off for a light, and on alone for a scene.
        QTest::newRow("cover") << "Porte du garage"
                               << QStringList{QStringLiteral("Ouvrir"), QStringLiteral("Fermer"),
                                              QStringLiteral("Arrêter")};
        QTest::newRow("light") << "Lampe du salon"
                               << QStringList{QStringLiteral("Activer"), QStringLiteral("Désactiver")};
        QTest::newRow("scene") << "scene.soir" << QStringList{QStringLiteral("Activer")};
    }

    void menus()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, entries);
        HomeSettingsView page;
        page.show();
        connectThroughThePage(page);
        // The menu takes a row of the shown list, not a position in house(). For example
        // scene.soir is row 3 on the page but index 4 in house(), because the sensor before it is
        // not listed.
        const int row = int(shownNames(page).indexOf(name));
        QMenu *menu = page.serviceMenu(row);
        QStringList texts;
        for (QAction *action : menu->actions())
            texts.append(action->text());
        QCOMPARE(texts, entries);
        // The caller owns the menu that serviceMenu() returns.
        delete menu;
    }

    void addingTwiceKeepsOneAction()
    {
        HomeSettingsView page;
        page.show();
        connectThroughThePage(page);
        // Row 0 is "Lampe du salon" and its first entry is "Activer", so both rounds ask for
        // turn_on on light.salon. The second must not add another action.
        for (int round = 0; round < 2; ++round) {
            QMenu *menu = page.serviceMenu(0);
            menu->actions().first()->trigger();
            delete menu;
        }
        QCOMPARE(m_hub->actions().size(), 1);
        const HomeAction action = m_hub->actions().first();
        // The action's name joins the menu entry and the entity's shown name.
        QCOMPARE(action.name, QStringLiteral("Activer · Lampe du salon"));
        QCOMPARE(action.entity, std::optional<QString>(QStringLiteral("light.salon")));
        QCOMPARE(action.service, std::optional<QString>(QStringLiteral("turn_on")));
        // The hub's list is checked at once, but the rows on the page are polled, since they may
        // be rebuilt later.
        QTRY_COMPARE(page.findChildren<QFrame *>(QStringLiteral("homeActionRow")).size(), 1);
    }

    void runningAnAction_data()
    {
        QTest::addColumn<bool>("approve");
        QTest::addColumn<QString>("message");
        // The second line of the message is the entity's state. The service call answers with an
        // empty body, so "on" has to come from the state list, where house() gives light.salon
        // that value.
        QTest::newRow("approved") << true << "Action transmise à Home Assistant.\nlight.salon: on";
        // Refusing the prompt is not an error: the job ends with an empty message.
        QTest::newRow("refused") << false << "";
    }

    void runningAnAction()
    {
        QFETCH(bool, approve);
        QFETCH(QString, message);
        // The hub is connected and holds the action before the page is built, so the run button is
        // there from the start.
        connectBeforehand();
        HomeAction lamp;
        lamp.name = QStringLiteral("Activer · Lampe du salon");
        lamp.entity = QStringLiteral("light.salon");
        lamp.service = QStringLiteral("turn_on");
        m_hub->add(lamp);
        m_server->respond("POST", QStringLiteral("/api/services/light/turn_on"), LoopbackHttpServer::Reply::empty(200));
        // Declared before the page and therefore destroyed after it, so it is there for as long as
        // the page can ask. It holds one answer, for the one question expected below.
        PresetPrompter prompter;
        prompter.answers = {approve ? PresetPrompter::once() : PresetPrompter::cancel()};

        HomeSettingsView page;
        page.show();
        QTest::mouseClick(find<QPushButton>(page, "homeRun"), Qt::LeftButton);
        QTRY_VERIFY(!page.busy());
        QCOMPARE(page.message(), message);
        QVERIFY(find<QLabel>(page, "homeMessage")->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
        // The user is asked exactly once, whether the answer is yes or no, and the prompt names
        // the action.
        QCOMPARE(prompter.shown.size(), 1);
        QCOMPARE(prompter.shown.first().details, lamp.name);
    }

    void cancelDuringAStalledRequest()
    {
        connectBeforehand();
        HomeAction lamp;
        lamp.name = QStringLiteral("Lampe");
        lamp.entity = QStringLiteral("light.salon");
        lamp.service = QStringLiteral("turn_on");
        m_hub->add(lamp);
        // Running an action asks for the states before it calls the service, so a stalled state
        // list stops the job ahead of the call.
        m_server->respond("GET", QStringLiteral("/api/states"), LoopbackHttpServer::Reply::stalled());
        PresetPrompter prompter;
        prompter.answers = {PresetPrompter::once()};

        HomeSettingsView page;
        page.show();
        QTest::mouseClick(find<QPushButton>(page, "homeRun"), Qt::LeftButton);
        // Waiting for the request to arrive makes sure that the job is in the middle of its
        // network wait, not still about to start.
        QVERIFY(m_server->waitForRequests(1));
        QVERIFY(page.busy());
        QVERIFY(!find<QPushButton>(page, "homeRun")->isEnabled());
        // Removing stays possible during a job.
        QTest::mouseClick(find<QToolButton>(page, "homeRemove"), Qt::LeftButton);
        QVERIFY(m_hub->actions().isEmpty());

        QTest::mouseClick(find<QPushButton>(page, "homeCancel"), Qt::LeftButton);
        QVERIFY(page.busy()); // until the job itself has ended
        QTRY_VERIFY(!page.busy());
        QCOMPARE(page.message(), QString());
        // The cancelled job must not go on to the service call, even though the prompt was
        // approved.
        QCOMPARE(m_server->requestsTo(QStringLiteral("/api/services/light/turn_on")).size(), 0);
    }

    // Minimising the settings window hides the page only for a while: the
    // job goes on and a typed address stays. The page leaving the window
    // (another page shown) still stops the job.
    void minimisingKeepsTheJobAndTheTypedAddress()
    {
        m_server->respond("GET", QStringLiteral("/api/states"), LoopbackHttpServer::Reply::stalled());
        QWidget window;
        // The stack stands in for the settings window with its pages. Page and stack belong to the
        // window through their parents, so they need no deletion.
        auto *pages = new QStackedWidget(&window);
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(pages);
        auto *page = new HomeSettingsView;
        pages->addWidget(page);
        pages->addWidget(new QWidget);
        window.show();
        // The window has to be on screen first, otherwise minimising it would not hide a page that
        // was shown.
        QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));

        auto *address = find<QLineEdit>(*page, "homeAddress");
        const QString typed = m_server->baseUrl().toString();
        address->setText(typed);
        find<QLineEdit>(*page, "homeToken")->setText(QStringLiteral("jeton"));
        QTest::mouseClick(find<QPushButton>(*page, "homeConnect"), Qt::LeftButton);
        // The connection attempt is now held open by the stalled reply, which gives the minimising
        // something to interrupt.
        QVERIFY(m_server->waitForRequests(1));
        QVERIFY(page->busy());

        window.showMinimized();
        QVERIFY(window.isMinimized());
        window.showNormal();
        QVERIFY(!window.isMinimized());
        // A stop would have aborted the request by now: the abort is queued.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QVERIFY(page->busy());
        // The open connection shows that the request itself survived, not just the page's busy
        // state.
        QCOMPARE(m_server->openConnectionCount(), 1);
        QCOMPARE(address->text(), typed);

        // Switching to the empty second page hides the first one while the window stays up, and
        // that has to end the job without a message.
        pages->setCurrentIndex(1);
        QTRY_VERIFY(!page->busy());
        QCOMPARE(page->message(), QString());
        // The attempt never got its answer, so the hub must not count as connected.
        QVERIFY(!m_hub->connected());
    }

    void disconnectDuringARefresh()
    {
        connectBeforehand();
        HomeSettingsView page;
        page.show();
        QCOMPARE(find<QLineEdit>(page, "homeAddress")->text(), m_server->baseUrl().toString());
        // A connection from an earlier session fills in the address, but the entities appear only
        // after a refresh.
        QVERIFY(!find<QListView>(page, "homeEntities")->isVisible());
        QTest::mouseClick(find<QPushButton>(page, "homeRefresh"), Qt::LeftButton);
        QTRY_VERIFY(!page.busy());
        QCOMPARE(shownNames(page).size(), 5);
        QVERIFY(find<QListView>(page, "homeEntities")->isVisible());

        m_server->respond("GET", QStringLiteral("/api/states"), LoopbackHttpServer::Reply::stalled());
        QTest::mouseClick(find<QPushButton>(page, "homeRefresh"), Qt::LeftButton);
        // The count includes the first refresh, so the second request is the stalled one.
        QVERIFY(m_server->waitForRequests(2));
        QTest::mouseClick(find<QPushButton>(page, "homeDisconnect"), Qt::LeftButton);
        // The list goes at once, while the end of the interrupted refresh is waited for below.
        QVERIFY(!find<QListView>(page, "homeEntities")->isVisible());
        QTRY_VERIFY(!page.busy());
        QCOMPARE(page.message(), QString());
        QVERIFY(!m_hub->connected());
        QVERIFY(find<QLineEdit>(page, "homeAddress")->isVisible());
        // Disconnecting brings the address field back with its text, so connecting again needs
        // only the token.
        QCOMPARE(find<QLineEdit>(page, "homeAddress")->text(), m_server->baseUrl().toString());
    }

    void sensorsOnlyServer()
    {
        // Neither domain offers a service, so nothing can be listed. The search field and the list
        // still have to be visible, as an empty result is not the same as having no connection.
        m_server->respond("GET", QStringLiteral("/api/states"),
                          homeStates({homeState(QStringLiteral("sensor.a"), QStringLiteral("1")),
                                      homeState(QStringLiteral("binary_sensor.b"), QStringLiteral("off"))}));
        HomeSettingsView page;
        page.show();
        connectThroughThePage(page);
        QVERIFY(find<QLineEdit>(page, "homeSearch")->isVisible());
        QVERIFY(find<QListView>(page, "homeEntities")->isVisible());
        QVERIFY(shownNames(page).isEmpty());
    }
};

// Widgets need a full QApplication, which this macro creates, unlike the guiless one used for the
// records.
QTEST_MAIN(HomeSettingsViewTest)
#include "HomeSettingsViewTest.moc"
