/*
 * Drives the composer's model controls through their menus and checks that the store, the stored
 * preferences and the texts of the row follow. The Codex models come from a fake Codex and the
 * claude models from a loopback server, so the catalogues hold what a test queued. The order is:
 * queue the replies, connect the engines in the world's files, let openOn() make a store from
 * those files, then let row() build the controls over that store. A choice can replace the row's
 * widgets at a later turn of the event loop, so buttons are looked up by name again after a choice
 * and the QTRY macros wait for the new text. The catalogues and the keychain are shared by the
 * whole process, so init() and cleanup() reset them around a test.
 */
#include "PaneFixture.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/routing/CodexModelCatalog.h"
#include "Tavrel/routing/ProviderModelCatalog.h"
#include "Tavrel/routing/widgets/AutomaticRoutingPreferences.h"
#include "Tavrel/routing/widgets/ComposerModelControls.h"
#include "tests/codex/CodexTestSupport.h"
#include "tests/support/CodexModelListing.h"
#include "tests/support/LoopbackHttpServer.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QToolButton>
#include <QWindow>

using Reply = LoopbackHttpServer::Reply;

namespace {

using CodexModelListing::failingListing;
using CodexModelListing::listing;

// Shortens the listing helper for these tests: the model string fills its first two arguments and
// the third is fixed to false, so a call states just the model, whether it is the default, its
// efforts and its tiers.
QJsonObject optionJson(const QString &model, bool isDefault, const QStringList &efforts, const QStringList &tiers)
{
    return CodexModelListing::option(model, model, false, isDefault, efforts, tiers);
}

// Flattens a menu into strings so that one comparison covers order, separators and marks together.
// A separator becomes "-", and an action "Auto" whose mark is "sparkles" becomes "Auto
// [sparkles]"; an action without a mark gives its bare text.
QStringList names(const QMenu *menu)
{
    QStringList texts;
    for (const QAction *action : menu->actions()) {
        if (action->isSeparator()) {
            texts.append(QStringLiteral("-"));
            continue;
        }
        const QString mark = PaneSymbols::markOf(action);
        texts.append(mark.isEmpty() ? action->text()
                                    : action->text() + QStringLiteral(" [") + mark + QStringLiteral("]"));
    }
    return texts;
}

// Null both when the row has no control of that name and when the control is not a tool button,
// such as the labels "serviceLabel" and "codexError". The result is good until the row is rebuilt,
// so callers ask again after a choice.
QToolButton *button(const ComposerModelControls &row, const QString &name)
{
    return qobject_cast<QToolButton *>(row.control(name));
}

// Picks the `index`-th enabled entry of a row's menu as a user does: the menu
// pops up and the entry is clicked, so the choice runs while the menu still
// handles the mouse release. False when the menu or the entry is gone.
bool clickEntry(const ComposerModelControls &row, const QString &name, int index, const QStringList &skipped)
{
    // A choice can rebuild the row more than once (the store's change comes
    // at a later turn): a menu picked before the row settles may be deleted
    // while it opens, so the pick starts again on the row that replaced it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Two steps settle the row: pending events run first, so that a rebuild already asked for
        // takes place, then the deferred deletions are sent by hand, because processEvents()
        // outside a running event loop does not deliver them. Without the second step the lookup
        // below could meet a row that is waiting to be deleted.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QToolButton *owner = button(row, name);
        if (!owner)
            return false;
        // The guarded pointer turns null if the menu is destroyed during the wait below, which is
        // how a rebuilt row is told apart from a menu that was slow to show.
        QPointer<QMenu> menu = owner->menu();
        QList<QAction *> entries;
        for (QAction *action : menu->actions()) {
            // Separators, disabled entries and skipped texts do not count towards the index. With
            // "Auto, -, A, B, -, Actualiser" and "Actualiser" skipped, index 0 is Auto, 1 is A, 2
            // is B, and 3 is past the end.
            if (!action->isSeparator() && action->isEnabled() && !skipped.contains(action->text()))
                entries.append(action);
        }
        // Past the last entry: this false is what ends the callers' loops, which raise the index
        // until a click is refused.
        if (index >= entries.size())
            return false;
        menu->popup(owner->mapToGlobal(QPoint(0, owner->height())));
        // A loaded machine can take longer than the default 5 s to show it, and a
        // false here would quietly end the caller's loop of entries.
        const bool shown = QTest::qWaitFor(
            [&] { return !menu || (menu->windowHandle() && menu->windowHandle()->isExposed()); }, 60000);
        // Looked at before the result of the wait, because the wait also succeeds when the menu is
        // gone. In that case nothing was clicked yet, so the same index is tried again on the new
        // row.
        if (!menu)
            continue;
        // The menu still exists but was not exposed in time, so a click would have no window to
        // land in.
        if (!shown)
            return false;
        // actionGeometry() is in the menu's own coordinates, which is what mouseClick() expects
        // for this widget, so the centre of the rectangle falls inside the entry.
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(entries.at(index)).center());
        // The replaced row goes at the next turn of the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return true;
    }
    // Five attempts in a row lost their menu to a rebuild; the caller sees the same false as for a
    // missing entry.
    return false;
}

} // namespace

// Holds one test's world, fakes and row. The slots share no state through the members, since
// init() makes new ones and cleanup() drops them; what does outlive a slot is behind the shared()
// singletons and the preferences.
class PaneModelMenusTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void codexMenusFollowTheCatalogue();
    void codexMenusWithoutModels();
    void hostedMenuFollowsTheCatalogue();
    void policyMenuInAutoMode();
    void serviceSwitch();
    void nothingForTheLocalEngineAndOffWhileAnswering();
    void routingPreferencesSection();
    void everyEntryPickedWithTheMouse();

private:
    AssistantStore &openOn(const QString &engine, bool automatic = false);
    ComposerModelControls &row();

    // Owns the library files and the store made from them; openOn() replaces the store inside it
    // without replacing the world.
    std::unique_ptr<PaneWorld> m_world;
    std::unique_ptr<FakeCodex> m_codex;
    // Shared ownership, because the same object is also handed to Keychain::setShared().
    std::shared_ptr<MemoryKeychain> m_keychain;
    std::unique_ptr<LoopbackHttpServer> m_server;
    // Made by the first call of row() over the store of that moment and then kept. It has to be
    // reset before openOn() is called a second time, or row() would go on returning controls built
    // for the earlier store.
    std::unique_ptr<ComposerModelControls> m_row;
    // The conversation opened by the latest openOn(), kept so that a test can mark it as running
    // and as finished.
    QUuid m_conversation;
};

// Sets up the fakes before a store or a row exists, so that the first load already meets them.
// Tests then queue their own replies on m_codex and m_server.
void PaneModelMenusTest::init()
{
    m_world = std::make_unique<PaneWorld>();
    m_codex = std::make_unique<FakeCodex>();
    m_keychain = std::make_shared<MemoryKeychain>();
    Keychain::setShared(m_keychain);
    m_server = std::make_unique<LoopbackHttpServer>();
    // Points the claude engine at the loopback server; the port belongs to this server object, so
    // the variable is set again for each test.
    qputenv("TAVREL_CLAUDE_BASE_URL", m_server->baseUrl().toString().toUtf8());
    // The catalogues are singletons and keep their models from one test to the next. A list left
    // over would satisfy the waits for a load that had not happened.
    CodexModelCatalog::shared().clear();
    ProviderModelCatalog::shared().clear(AIEngine::claude);
}

// Takes things down roughly against the order of init(). The row goes first, as it was built on
// the world's store, and the server goes after the variable that names its address is unset.
void PaneModelMenusTest::cleanup()
{
    m_row.reset();
    CodexModelCatalog::shared().clear();
    ProviderModelCatalog::shared().clear(AIEngine::claude);
    qunsetenv("TAVREL_CLAUDE_BASE_URL");
    m_server.reset();
    Keychain::setShared(nullptr);
    m_codex.reset();
    m_world.reset();
}

// Writes a library with one conversation on the given engine, then makes and selects it in a new
// store. With automatic set, the conversation starts in Auto mode. The returned reference lasts
// until the next openOn() or cleanup(), because either one destroys the store.
AssistantStore &PaneModelMenusTest::openOn(const QString &engine, bool automatic)
{
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Essai"));
    conversation.engine = engine;
    conversation.automaticEngine = automatic;
    m_conversation = conversation.id;
    // A store still open could write its library over this one from its saver.
    m_world->store.reset();
    m_world->files.writeLibrary({conversation});
    // The store is made after the library is written, so the conversation is there to be selected
    // by its identifier on the next line.
    m_world->store = m_world->files.makeStore();
    m_world->store->select(conversation.id);
    m_world->store->setEngine(engine);
    return *m_world->store;
}

// Builds the controls at the first call and returns the same ones afterwards. openOn() must have
// run before, since the store is dereferenced here.
ComposerModelControls &PaneModelMenusTest::row()
{
    if (!m_row) {
        m_row = std::make_unique<ComposerModelControls>(*m_world->store);
        // Showing matters beyond the pixels: the tests count on the model list being loaded once
        // the row is on screen.
        m_row->show();
    }
    return *m_row;
}

// Follows one conversation through the Codex menus: default model, effort, tier, a model without
// tiers, then Auto. After a choice it reads the store at once but waits for the row, because the
// store changes inside the trigger and the widgets follow later.
void PaneModelMenusTest::codexMenusFollowTheCatalogue()
{
    // The two options differ on purpose. The default one offers "low" and "high" but not "medium",
    // and has one tier; the other has "medium" and no tier, so switching to it must remove the
    // tier menu.
    m_codex->play(listing(QJsonArray{optionJson("gpt-5-codex", true, {"low", "high"}, {"priority"}),
                                     optionJson("gpt-5-mini", false, {"low", "medium"}, {})}));
    m_world->files.connect(QStringLiteral("codex"));
    AssistantStore &store = openOn(QStringLiteral("codex"));
    store.setCodexConnected(true);
    ComposerModelControls &controls = row();
    // Shown with Codex signed in: the list is loaded.
    QTRY_COMPARE_WITH_TIMEOUT(CodexModelCatalog::shared().models().size(), 2, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(button(controls, QStringLiteral("reasoningMenu")), 60000);
    // The displayed names are taken from the catalogue rather than written out, so the menu is
    // compared with whatever name the catalogue gives an identifier.
    const QString codexName = CodexModelCatalog::shared().models().at(0).name();
    const QString miniName = CodexModelCatalog::shared().models().at(1).name();

    QTRY_COMPARE(controls.controlNames(),
             (QStringList{"serviceLabel", "codexModelMenu", "reasoningMenu", "serviceTierMenu"}));
    QTRY_COMPARE(qobject_cast<QLabel *>(controls.control(QStringLiteral("serviceLabel")))->text(),
             QStringLiteral("OpenAI · Codex"));
    // Nothing stored: the default option is marked and named.
    QToolButton *models = button(controls, QStringLiteral("codexModelMenu"));
    QCOMPARE(models->text(), codexName);
    QCOMPARE(names(models->menu()),
             (QStringList{"Auto [sparkles]", "-", codexName + " [checkmark]", miniName, "-", "Actualiser"}));
    // The stored effort (none) is not offered: the default effort shows, unmarked in the list.
    QToolButton *reasoning = button(controls, QStringLiteral("reasoningMenu"));
    QCOMPARE(reasoning->text(), QStringLiteral("Moyen"));
    QCOMPARE(reasoning->toolTip(), QStringLiteral("Raisonnement"));
    QCOMPARE(names(reasoning->menu()), (QStringList{"Léger", "Élevé"}));
    menuAction(reasoning->menu(), QStringLiteral("Élevé"))->trigger();
    // The row shows the choice before its next menu opens.
    QTRY_COMPARE(button(controls, QStringLiteral("reasoningMenu"))->text(), QStringLiteral("Élevé"));
    // The effort was picked from the default model's list, and that model is now stored together
    // with it. The stored values are the identifiers "gpt-5-codex" and "high", not the texts of
    // the menu.
    QCOMPARE(store.codexSettings().model, std::optional<QString>(QStringLiteral("gpt-5-codex")));
    QCOMPARE(store.codexSettings().effort, std::optional<QString>(QStringLiteral("high")));
    // Choosing an effort leaves the tier unset, so the tier menu below still starts on "Standard".
    QVERIFY(!store.codexSettings().serviceTier);

    QToolButton *tier = button(controls, QStringLiteral("serviceTierMenu"));
    QCOMPARE(tier->text(), QStringLiteral("Standard"));
    QCOMPARE(names(tier->menu()), (QStringList{"Standard [checkmark]", "Rapide"}));
    menuAction(tier->menu(), QStringLiteral("Rapide"))->trigger();
    // The entry reads "Rapide" while the store keeps the tier's identifier, "priority". The effort
    // chosen before must survive this second choice.
    QCOMPARE(store.codexSettings().serviceTier, std::optional<QString>(QStringLiteral("priority")));
    QCOMPARE(store.codexSettings().effort, std::optional<QString>(QStringLiteral("high")));
    QTRY_COMPARE(button(controls, QStringLiteral("serviceTierMenu"))->text(), QStringLiteral("Rapide"));

    // A model without tiers: no tier menu; its own effort list.
    menuAction(button(controls, QStringLiteral("codexModelMenu"))->menu(), miniName)->trigger();
    // Picking a model by hand keeps the automatic choice of model off.
    QVERIFY(!store.automaticModel(QStringLiteral("codex")));
    QTRY_COMPARE(controls.controlNames(), (QStringList{"serviceLabel", "codexModelMenu", "reasoningMenu"}));
    // Index 3 is the second model: 0 is Auto, 1 the separator, 2 the first model. value() gives an
    // empty string for a short list, so a row caught between two builds fails the comparison and
    // is tried again instead of asserting.
    QTRY_COMPARE(names(button(controls, QStringLiteral("codexModelMenu"))->menu()).value(3), miniName + " [checkmark]");

    // Auto: label "Auto", reasoning left to Auto, the tier menu stays.
    menuAction(button(controls, QStringLiteral("codexModelMenu"))->menu(), QStringLiteral("Auto"))->trigger();
    QVERIFY(store.automaticModel(QStringLiteral("codex")));
    QTRY_COMPARE(button(controls, QStringLiteral("codexModelMenu"))->text(), QStringLiteral("Auto"));
    QTRY_COMPARE(names(button(controls, QStringLiteral("codexModelMenu"))->menu()),
             (QStringList{"Auto [checkmark]", "-", codexName, miniName, "-", "Actualiser"}));
    // Under Auto the reasoning control is a label with another name, "reasoningAuto", instead of a
    // button with a menu, so button() would return null here.
    auto *automatic = qobject_cast<QLabel *>(controls.control(QStringLiteral("reasoningAuto")));
    QVERIFY(automatic);
    QCOMPARE(automatic->text(), QStringLiteral("Raisonnement Auto"));
}

// A listing that fails leaves the row usable: the model button shows a general text, an error
// label appears, and the reasoning and tier menus are absent.
void PaneModelMenusTest::codexMenusWithoutModels()
{
    m_codex->play(failingListing());
    m_world->files.connect(QStringLiteral("codex"));
    AssistantStore &store = openOn(QStringLiteral("codex"));
    store.setCodexConnected(true);
    ComposerModelControls &controls = row();
    QTRY_VERIFY(!CodexModelCatalog::shared().loading());
    QTRY_VERIFY(controls.control(QStringLiteral("codexError")));
    QTRY_COMPARE(qobject_cast<QLabel *>(controls.control(QStringLiteral("codexError")))->text(),
             QStringLiteral("Modèles indisponibles"));
    QToolButton *models = button(controls, QStringLiteral("codexModelMenu"));
    QCOMPARE(models->text(), QStringLiteral("Modèle par défaut"));
    QCOMPARE(names(models->menu()), (QStringList{"Auto [sparkles]", "-", "Modèles indisponibles", "-", "Actualiser"}));
    // The failure text stands where the models would be, as a disabled entry that cannot be
    // chosen; Auto and "Actualiser" remain around it.
    QVERIFY(!menuAction(models->menu(), QStringLiteral("Modèles indisponibles"))->isEnabled());
    QTRY_COMPARE(controls.controlNames(), (QStringList{"serviceLabel", "codexModelMenu", "codexError"}));

    // Codex signs out: the list is forgotten.
    store.setCodexConnected(false);
    // Checked without waiting, so the catalogue has to be emptied within setCodexConnected(false)
    // itself.
    QVERIFY(!CodexModelCatalog::shared().loading());
    QVERIFY(CodexModelCatalog::shared().models().isEmpty());
}

// Follows the claude menu from the engine's fixed list to a loaded list, a model chosen by hand, a
// forced reload that returns nothing, and Auto.
void PaneModelMenusTest::hostedMenuFollowsTheCatalogue()
{
    // Two replies are queued for the same path and used in order: the first load gets two models,
    // the reload near the end gets an empty list.
    m_server->enqueue("GET", QStringLiteral("/v1/models"),
                      Reply::json(200, QJsonObject{{"data", QJsonArray{QJsonObject{{"id", "claude-sonnet-5-5"}},
                                                                       QJsonObject{{"id", "claude-opus-9-1"}}}},
                                                   {"has_more", false}}));
    m_server->enqueue("GET", QStringLiteral("/v1/models"),
                      Reply::json(200, QJsonObject{{"data", QJsonArray{}}, {"has_more", false}}));
    m_world->files.connect(QStringLiteral("claude"));
    ProviderVault::save(QStringLiteral("key-claude"), AIEngine::claude);
    AssistantStore &store = openOn(QStringLiteral("claude"));
    // Before any load, the engine's fixed list.
    ProviderModelCatalog::shared().clear(AIEngine::claude);
    ComposerModelControls &controls = row();
    QToolButton *menu = button(controls, QStringLiteral("hostedModelMenu"));
    QVERIFY(menu);

    // Shown: the claude list is asked for once, without forcing.
    QTRY_VERIFY(ProviderModelCatalog::shared().models().contains(QStringLiteral("claude")));
    // An exact count: the row is rebuilt when the list arrives, and that rebuild must not ask the
    // server again. It also leaves the second reply in the queue for the reload.
    QCOMPARE(m_server->requestsTo(QStringLiteral("/v1/models")).size(), 1);
    const QStringList loaded = ProviderModelCatalog::shared().models().value(QStringLiteral("claude"));
    // The expected texts follow the order of the loaded list and carry no mark except Auto's, so a
    // checkmark on one of the loaded models would fail the comparison.
    QStringList expected{"Auto [sparkles]", "-"};
    for (const QString &id : loaded)
        expected.append(AIEngine::modelName(id));
    expected << "-"
             << "Actualiser";
    // The row is built again with the list before its next paint: its
    // buttons are looked up anew, the earlier ones being gone.
    QTRY_COMPARE(names(button(controls, QStringLiteral("hostedModelMenu"))->menu()), expected);
    menu = button(controls, QStringLiteral("hostedModelMenu"));
    QCOMPARE(menu->text(), AIEngine::modelName(store.model(AIEngine::claude)));
    // An identifier missing from the display table shows as itself.
    QVERIFY(names(menu->menu()).contains(QStringLiteral("claude-opus-9-1")));

    menuAction(menu->menu(), QStringLiteral("claude-opus-9-1"))->trigger();
    // The full identifier is stored, and since the display table has no name for it the button
    // shows that same identifier.
    QCOMPARE(store.model(AIEngine::claude), QStringLiteral("claude-opus-9-1"));
    QVERIFY(!store.automaticModel(QStringLiteral("claude")));
    QTRY_COMPARE(button(controls, QStringLiteral("hostedModelMenu"))->text(), QStringLiteral("claude-opus-9-1"));

    // "Actualiser" forces a load: the provider now offers nothing.
    menuAction(button(controls, QStringLiteral("hostedModelMenu"))->menu(), QStringLiteral("Actualiser"))->trigger();
    // Two requests in total: one from showing the row and one from "Actualiser". The second reply
    // is the empty list queued above.
    QTRY_COMPARE(m_server->requestsTo(QStringLiteral("/v1/models")).size(), 2);
    // With no model between them the two separators stand side by side. Auto and "Actualiser" are
    // still there, so the menu remains of use.
    QTRY_COMPARE(names(button(controls, QStringLiteral("hostedModelMenu"))->menu()),
                 (QStringList{"Auto [sparkles]", "-", "-", "Actualiser"}));
    menuAction(button(controls, QStringLiteral("hostedModelMenu"))->menu(), QStringLiteral("Auto"))->trigger();
    QVERIFY(store.automaticModel(QStringLiteral("claude")));
    QTRY_COMPARE(button(controls, QStringLiteral("hostedModelMenu"))->text(), QStringLiteral("Auto"));
}

// In Auto mode the row is reduced to the routing policy. The menu writes an identifier to the
// preferences, and the button and the checkmark are then read back from the rebuilt row.
void PaneModelMenusTest::policyMenuInAutoMode()
{
    m_world->files.connect(QStringLiteral("codex"));
    AssistantStore &store = openOn(QStringLiteral("codex"), true);
    store.setCodexConnected(true);
    // Stored before the row is built, so its first reading meets a value that is no policy;
    // "Équilibré" below shows the fallback.
    Preferences::standard().set(QStringLiteral("automaticRoutingPolicy"), QStringLiteral("nonsense"));
    ComposerModelControls &controls = row();
    // Auto with a Codex engine: the policy alone.
    QTRY_COMPARE(controls.controlNames(), QStringList{"policyMenu"});
    QToolButton *policy = button(controls, QStringLiteral("policyMenu"));
    QCOMPARE(policy->text(), QStringLiteral("Équilibré"));
    QCOMPARE(policy->toolTip(), QStringLiteral("Mode Auto"));
    // The policy in force is marked.
    QCOMPARE(names(policy->menu()),
             (QStringList{"Équilibré [checkmark]", "Privilégier le modèle local", "Rester sur cet ordinateur"}));
    menuAction(policy->menu(), QStringLiteral("Rester sur cet ordinateur"))->trigger();
    QCOMPARE(Preferences::standard().stringValue(QStringLiteral("automaticRoutingPolicy")),
             QStringLiteral("localOnly"));
    QTRY_COMPARE(button(controls, QStringLiteral("policyMenu"))->text(), QStringLiteral("Rester sur cet ordinateur"));
    QTRY_COMPARE(names(button(controls, QStringLiteral("policyMenu"))->menu()),
             (QStringList{"Équilibré", "Privilégier le modèle local", "Rester sur cet ordinateur [checkmark]"}));
    Preferences::standard().set(QStringLiteral("automaticRoutingPolicy"), QStringLiteral("localFirst"));
    // The preference was changed directly and not through the menu, so the row is told to read it
    // again.
    controls.refresh();
    QTRY_COMPARE(button(controls, QStringLiteral("policyMenu"))->text(), QStringLiteral("Privilégier le modèle local"));
}

// The OpenAI title is a plain label while GPT alone is connected, and becomes a menu once Codex is
// connected too. Choosing an entry there changes the engine of the store.
void PaneModelMenusTest::serviceSwitch()
{
    m_world->files.connect(QStringLiteral("gpt"));
    AssistantStore &store = openOn(QStringLiteral("gpt"));
    store.setGptConnected(true);
    ComposerModelControls &controls = row();
    // GPT without Codex: the title only, then GPT's model menu.
    QTRY_COMPARE(controls.controlNames(), (QStringList{"serviceLabel", "hostedModelMenu"}));
    QTRY_COMPARE(qobject_cast<QLabel *>(controls.control(QStringLiteral("serviceLabel")))->text(),
             QStringLiteral("OpenAI · GPT"));

    m_world->files.connect(QStringLiteral("codex"));
    store.setCodexConnected(true);
    store.chooseEngine(QStringLiteral("codex"));
    // Just the first control is compared, because the ones after it depend on the Codex models,
    // which this test does not set. value(0) also copes with an empty list during a rebuild.
    QTRY_COMPARE(controls.controlNames().value(0), QStringLiteral("serviceMenu"));
    QToolButton *service = button(controls, QStringLiteral("serviceMenu"));
    QCOMPARE(service->text(), QStringLiteral("OpenAI · Codex"));
    QCOMPARE(names(service->menu()), (QStringList{"Codex", "GPT"}));
    menuAction(service->menu(), QStringLiteral("GPT"))->trigger();
    QCOMPARE(store.engine(), QStringLiteral("gpt"));
    QTRY_COMPARE(button(controls, QStringLiteral("serviceMenu"))->text(), QStringLiteral("OpenAI · GPT"));
}

// The local engine gives an empty row and a hosted engine gives its menu. The rest of the test
// checks that a running answer disables those same widgets in place.
void PaneModelMenusTest::nothingForTheLocalEngineAndOffWhileAnswering()
{
    m_world->files.connect(QStringLiteral("claude"));
    AssistantStore &store = openOn(QStringLiteral("apple"));
    ComposerModelControls &controls = row();
    QTRY_VERIFY(controls.controlNames().isEmpty());
    store.chooseEngine(QStringLiteral("claude"));
    QTRY_COMPARE(controls.controlNames(), QStringList{"hostedModelMenu"});
    // An answer starting and ending only turns the row off and on again:
    // the same controls stay, not a row built anew at every send.
    const QPointer<QWidget> shown = controls.findChild<QWidget *>(QStringLiteral("composerModelRow"));
    const QPointer<QWidget> menu = controls.control(QStringLiteral("hostedModelMenu"));
    // Both must exist before the answer starts. If the row were rebuilt, these guarded pointers
    // would turn null and the later comparisons with a fresh lookup would fail, even if the new
    // widgets looked the same.
    QVERIFY(shown && menu);
    // A menu of the row left open is closed when the answer starts, as the
    // row turns off.
    QMenu *open = qobject_cast<QToolButton *>(menu.data())->menu();
    open->popup(controls.mapToGlobal(QPoint(0, 0)));
    QTRY_VERIFY(open->isVisible());
    // Marks the opened conversation as answering, which is what turns the row off;
    // removeRunningID() with the same identifier turns it on again.
    store.insertRunningID(m_conversation);
    QTRY_VERIFY(!open->isVisible());
    QTRY_VERIFY(!controls.findChild<QWidget *>(QStringLiteral("composerModelRow"))->isEnabled());
    QTRY_COMPARE(controls.findChild<QWidget *>(QStringLiteral("composerModelRow")), shown.data());
    QTRY_COMPARE(controls.control(QStringLiteral("hostedModelMenu")), menu.data());
    QVERIFY(!menu->isEnabled());
    store.removeRunningID(m_conversation);
    QTRY_VERIFY(controls.findChild<QWidget *>(QStringLiteral("composerModelRow"))->isEnabled());
    QTRY_COMPARE(controls.findChild<QWidget *>(QStringLiteral("composerModelRow")), shown.data());
    QTRY_COMPARE(controls.control(QStringLiteral("hostedModelMenu")), menu.data());
    QVERIFY(menu->isEnabled());
}

// Tests the settings section by itself, without a store or a row: the picker writes the policy to
// the preferences and the detail text follows the choice.
void PaneModelMenusTest::routingPreferencesSection()
{
    AutomaticRoutingPreferences section;
    QCOMPARE(section.title(), QStringLiteral("Mode Auto"));
    QCOMPARE(section.picker()->currentData().toString(), QStringLiteral("balanced"));
    const QString balancedDetail = section.detail()->text();
    QVERIFY(!balancedDetail.isEmpty());
    section.picker()->setCurrentIndex(2);
    // Sent by hand because QComboBox emits activated() for a user's choice and not for
    // setCurrentIndex(). The index and the signal together stand for one pick by the user.
    Q_EMIT section.picker()->activated(2);
    QCOMPARE(Preferences::standard().stringValue(QStringLiteral("automaticRoutingPolicy")),
             QStringLiteral("localOnly"));
    QVERIFY(section.detail()->text() != balancedDetail);
    // A stored value that is no policy reads as balanced.
    Preferences::standard().set(QStringLiteral("automaticRoutingPolicy"), QStringLiteral("nonsense"));
    // The section is asked to read the preference again; the picker and the detail text must both
    // come back to the balanced policy.
    section.refresh();
    QCOMPARE(section.picker()->currentData().toString(), QStringLiteral("balanced"));
    QCOMPARE(section.detail()->text(), balancedDetail);
}

// Walks through the menus with real clicks, so that a choice runs while its own menu is still
// handling the mouse. The triggers of the other tests skip that situation.
void PaneModelMenusTest::everyEntryPickedWithTheMouse()
{
    // Every choice rebuilds the row that owns the open menu: under the
    // sanitizer a row deleted too early shows as a use after free.
    m_codex->play(listing(QJsonArray{optionJson("gpt-5-codex", true, {"low", "high"}, {"priority"}),
                                     optionJson("gpt-5-mini", false, {"low", "medium"}, {})}));
    m_world->files.connect(QStringLiteral("codex"));
    m_world->files.connect(QStringLiteral("gpt"));
    m_world->files.connect(QStringLiteral("claude"));
    AssistantStore &store = openOn(QStringLiteral("codex"));
    store.setCodexConnected(true);
    store.setGptConnected(true);
    ComposerModelControls &controls = row();
    QTRY_VERIFY(button(controls, QStringLiteral("reasoningMenu")));
    // "Actualiser" is left out because it starts a load rather than making a choice; the loops
    // then cover just the selectable entries.
    const QStringList refresh{QStringLiteral("Actualiser")};
    for (const QString &menu : {QStringLiteral("codexModelMenu"), QStringLiteral("reasoningMenu"),
                                QStringLiteral("serviceTierMenu"), QStringLiteral("codexModelMenu")}) {
        // Runs until clickEntry() refuses an index or finds no such control. The wait in the body
        // lets the replaced row appear before the next index; the tier menu is excused, since a
        // model without tiers has none.
        for (int index = 0; clickEntry(controls, menu, index, refresh); ++index)
            QTRY_VERIFY(controls.control(menu) || menu == QLatin1String("serviceTierMenu"));
    }
    // Index 1 is GPT and index 0 Codex, in the order the service menu lists them. The wait repeats
    // the whole click until the menu exists and takes it.
    QTRY_VERIFY(clickEntry(controls, QStringLiteral("serviceMenu"), 1, {}));
    QCOMPARE(store.engine(), QStringLiteral("gpt"));
    QTRY_VERIFY(clickEntry(controls, QStringLiteral("serviceMenu"), 0, {}));
    QCOMPARE(store.engine(), QStringLiteral("codex"));

    store.chooseEngine(QStringLiteral("claude"));
    for (int index = 0; clickEntry(controls, QStringLiteral("hostedModelMenu"), index, refresh); ++index)
        QTRY_VERIFY(controls.control(QStringLiteral("hostedModelMenu")));
    // Index 0 is Auto and the entries after it are models, so the last click of the loop has
    // turned the automatic choice off again.
    QVERIFY(!store.automaticModel(QStringLiteral("claude")));

    // The row is dropped before openOn() replaces the store it was built on; the next row() then
    // makes one for the new store.
    m_row.reset();
    openOn(QStringLiteral("codex"), true);
    ComposerModelControls &automatic = row();
    for (int index = 0; clickEntry(automatic, QStringLiteral("policyMenu"), index, {}); ++index)
        QTRY_VERIFY(automatic.control(QStringLiteral("policyMenu")));
    // The policies stand in the order balanced, local first, local only, so the last click leaves
    // "localOnly" stored.
    QCOMPARE(Preferences::standard().stringValue(QStringLiteral("automaticRoutingPolicy")),
             QStringLiteral("localOnly"));
}

// The .moc file is included after this because the class with Q_OBJECT is declared in a .cpp file.
QTEST_MAIN(PaneModelMenusTest)
#include "PaneModelMenusTest.moc"
