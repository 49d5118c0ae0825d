/*
 * Exercises how the store picks an engine and a model for a conversation, checking both the
 * store's getters and the JSON library on disk. Each test fills a StoreFixture, writes a library
 * with one conversation and only then makes the store, so the store starts from that data. It then
 * calls a choose or set method and compares the outcome. Saving may finish after the call returns,
 * so waitForSaves comes before every read of the library. Tests of calls that must save nothing
 * compare the file's raw bytes before and after.
 */
#include "Tavrel/codex/CodexModelOption.h"
#include "tests/store/StoreFixture.h"

#include <QJsonObject>
#include <QTest>

namespace {

// Bad JSON or an index past the end yields an empty object instead of a failure. A check that a
// key is absent would pass on that too, so pair it with a check for a value that must be present.
QJsonObject savedConversation(const StoreFixture &world, int index = 0)
{
    const QJsonObject library = QJsonDocument::fromJson(world.readFile(world.libraryPath())).object();
    return library.value(QStringLiteral("conversations")).toArray().at(index).toObject();
}

// Auto is on and gpt-x is hand-picked, so a manual engine choice has both a flag to turn off and a
// model to move. Without an argument the conversation has no apiModels map at all; pass one to
// start with an entry already in place.
Conversation gptConversation(std::optional<QMap<QString, QString>> apiModels = std::nullopt)
{
    Conversation conversation = StoreFixture::conversation(QStringLiteral("c"));
    conversation.engine = QStringLiteral("gpt");
    conversation.providerModel = QStringLiteral("gpt-x");
    conversation.apiModels = std::move(apiModels);
    conversation.automaticEngine = true;
    return conversation;
}

// The default effort is "medium" whatever efforts are passed, so an option can have a default
// outside its own list. The last test relies on that.
CodexModelOption codexOption(const QString &model, const QStringList &efforts, const QStringList &tiers)
{
    CodexModelOption option;
    option.id = model;
    option.model = model;
    option.displayName = model;
    option.defaultReasoningEffort = QStringLiteral("medium");
    for (const QString &effort : efforts)
        option.supportedReasoningEfforts.append({effort, QString()});
    // The optional needs a list before -> can append to it. With no tiers passed it stays an empty
    // list, which is not the same as unset.
    option.serviceTiers = QList<CodexModelOption::Tier>();
    for (const QString &tier : tiers)
        option.serviceTiers->append({tier, tier, QString()});
    return option;
}

} // namespace

// Qt Test runs the private slots. A slot ending in _data supplies rows for the slot of the same
// name, which runs once per row and so gets a fresh fixture each time.
class RoutingStoreTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void chooseEngineMovesTheHandPickedModel();
    void chooseEngineKeepsAnExistingEntry();
    void chooseEngineRefusals_data();
    void chooseEngineRefusals();
    void chooseEngineWithoutSelectionSavesNothing();
    void chooseAutomaticEngine();
    void automaticModelFlags();
    void chooseConversationModel_data();
    void chooseConversationModel();
    void chooseCodexModelKeepsWhatTheModelOffers();
};

// Leaving gpt files its hand-picked model under the old engine's key: providerModel "gpt-x"
// becomes apiModels {"gpt": "gpt-x"}, and the providerModel key disappears.
void RoutingStoreTest::chooseEngineMovesTheHandPickedModel()
{
    StoreFixture world;
    world.markMigrated();
    world.connect(QStringLiteral("gpt"));
    world.connect(QStringLiteral("claude"));
    world.writeLibrary({gptConversation()});
    auto store = world.makeStore();
    // A selected agent is needed so that its clearing by chooseEngine can be seen.
    store->setSelectedAgentID(QUuid::createUuid());

    store->chooseEngine(QStringLiteral("claude"));

    store->waitForSaves();
    const QJsonObject saved = savedConversation(world);
    QCOMPARE(saved.value(QStringLiteral("apiModels")).toObject(),
             (QJsonObject{{QStringLiteral("gpt"), QStringLiteral("gpt-x")}}));
    QVERIFY(!saved.contains(QStringLiteral("providerModel")));
    QCOMPARE(saved.value(QStringLiteral("engine")).toString(), QStringLiteral("claude"));
    // Compared as a QJsonValue because toBool() would also give false for a missing key; the flag
    // has to be written out.
    QCOMPARE(saved.value(QStringLiteral("automaticEngine")), QJsonValue(false));
    QCOMPARE(store->engine(), QStringLiteral("claude"));
    QVERIFY(!store->selectedAgentID());
    QVERIFY(!store->automaticEngine());
    // The old engine's model is still the one used for it.
    QCOMPARE(store->model(AIEngine::gpt), QStringLiteral("gpt-x"));
}

// An entry already in apiModels wins over providerModel: the map keeps "gpt-kept", and "gpt-x" is
// dropped, not merged in.
void RoutingStoreTest::chooseEngineKeepsAnExistingEntry()
{
    StoreFixture world;
    world.markMigrated();
    // Only the target engine is connected; switching away from gpt does not need gpt to be
    // connected.
    world.connect(QStringLiteral("claude"));
    world.writeLibrary({gptConversation(QMap<QString, QString>{{QStringLiteral("gpt"), QStringLiteral("gpt-kept")}})});
    auto store = world.makeStore();
    store->chooseEngine(QStringLiteral("claude"));
    store->waitForSaves();
    const QJsonObject saved = savedConversation(world);
    QCOMPARE(saved.value(QStringLiteral("apiModels")).toObject(),
             (QJsonObject{{QStringLiteral("gpt"), QStringLiteral("gpt-kept")}}));
    QVERIFY(!saved.contains(QStringLiteral("providerModel")));
}

void RoutingStoreTest::chooseEngineRefusals_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("busy");
    QTest::newRow("not connected") << "deepseek" << false;
    QTest::newRow("no such engine") << "mistral" << false;
    // Claude is connected in this test, so the running conversation is the only reason left to
    // refuse.
    QTest::newRow("answering") << "claude" << true;
}

void RoutingStoreTest::chooseEngineRefusals()
{
    QFETCH(QString, engine);
    QFETCH(bool, busy);
    StoreFixture world;
    world.markMigrated();
    world.connect(QStringLiteral("gpt"));
    world.connect(QStringLiteral("claude"));
    world.writeLibrary({gptConversation()});
    auto store = world.makeStore();
    const QUuid agent = QUuid::createUuid();
    store->setSelectedAgentID(agent);
    // Dereferencing selectedID() relies on the store having selected the library's conversation
    // when it was made.
    if (busy)
        store->insertRunningID(*store->selectedID());
    // Saves caused by the setup must land before the baseline is read, or a late write could be
    // mistaken for one made by chooseEngine.
    store->waitForSaves();
    const QByteArray before = world.readFile(world.libraryPath());
    const QString composer = store->engine();

    store->chooseEngine(engine);

    store->waitForSaves();
    QCOMPARE(world.readFile(world.libraryPath()), before);
    QCOMPARE(store->selectedAgentID(), std::optional<QUuid>(agent));
    QCOMPARE(store->engine(), composer);
    QCOMPARE(store->selected()->engine, std::optional<QString>(QStringLiteral("gpt")));
    QCOMPARE(store->selected()->providerModel, std::optional<QString>(QStringLiteral("gpt-x")));
    QVERIFY(store->automaticEngine());
    if (busy)
        store->removeRunningID(*store->selectedID());
}

// With no conversation selected, the choice still changes the store's own engine and clears the
// agent, but the stored conversation stays as it was, in memory and on disk.
void RoutingStoreTest::chooseEngineWithoutSelectionSavesNothing()
{
    StoreFixture world;
    world.markMigrated();
    world.connect(QStringLiteral("claude"));
    world.writeLibrary({gptConversation()});
    auto store = world.makeStore();
    store->setSelectedID(std::nullopt);
    store->setSelectedAgentID(QUuid::createUuid());
    store->waitForSaves();
    const QByteArray before = world.readFile(world.libraryPath());

    store->chooseEngine(QStringLiteral("claude"));

    QCOMPARE(store->engine(), QStringLiteral("claude"));
    QVERIFY(!store->selectedAgentID());
    store->waitForSaves();
    QCOMPARE(world.readFile(world.libraryPath()), before);
    QCOMPARE(store->conversations().first().providerModel, std::optional<QString>(QStringLiteral("gpt-x")));
    // Without a selection these getters fall back to defaults: false and default-constructed
    // settings.
    QVERIFY(!store->automaticModel(QStringLiteral("gpt")));
    QCOMPARE(store->codexSettings(), CodexRunSettings());
}

void RoutingStoreTest::chooseAutomaticEngine()
{
    StoreFixture world;
    world.markMigrated();
    world.connect(QStringLiteral("gpt"));
    Conversation conversation = gptConversation();
    // An unset flag reads as false, as the check right after loading shows.
    conversation.automaticEngine = std::nullopt;
    conversation.codexSettings = CodexRunSettings{QStringLiteral("gpt-5-codex"), std::nullopt, std::nullopt};
    world.writeLibrary({conversation});
    auto store = world.makeStore();
    QVERIFY(!store->automaticEngine());
    const QUuid agent = QUuid::createUuid();
    store->setSelectedAgentID(agent);

    // While the conversation answers nothing changes, not even the agent.
    store->insertRunningID(*store->selectedID());
    store->chooseAutomaticEngine();
    QVERIFY(!store->automaticEngine());
    QCOMPARE(store->selectedAgentID(), std::optional<QUuid>(agent));
    store->removeRunningID(*store->selectedID());

    // The same call now succeeds, with only the running mark removed in between.
    store->chooseAutomaticEngine();
    QVERIFY(store->automaticEngine());
    QVERIFY(!store->selectedAgentID());
    store->waitForSaves();
    const QJsonObject saved = savedConversation(world);
    QCOMPARE(saved.value(QStringLiteral("automaticEngine")), QJsonValue(true));
    // Entering Auto keeps the hand-picked choices for later.
    QCOMPARE(saved.value(QStringLiteral("engine")).toString(), QStringLiteral("gpt"));
    QCOMPARE(saved.value(QStringLiteral("providerModel")).toString(), QStringLiteral("gpt-x"));
    QCOMPARE(saved.value(QStringLiteral("codexSettings")).toObject().value(QStringLiteral("model")).toString(),
             QStringLiteral("gpt-5-codex"));
}

void RoutingStoreTest::automaticModelFlags()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    auto store = world.makeStore();
    // An absent flag and an explicit false look the same through the getter; only the saved map
    // tells them apart.
    QVERIFY(!store->automaticModel(QStringLiteral("claude")));
    store->setAutomaticModel(true, QStringLiteral("claude"));
    QVERIFY(store->automaticModel(QStringLiteral("claude")));
    store->setAutomaticModel(false, QStringLiteral("claude"));
    QVERIFY(!store->automaticModel(QStringLiteral("claude")));
    // An explicit false stays in the saved map.
    store->waitForSaves();
    QCOMPARE(savedConversation(world).value(QStringLiteral("automaticModels")).toObject(),
             (QJsonObject{{QStringLiteral("claude"), false}}));
}

void RoutingStoreTest::chooseConversationModel_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QJsonObject>("apiModels");
    QTest::newRow("known engine") << "claude"
                                  << QJsonObject{{QStringLiteral("claude"), QStringLiteral("claude-opus-4")}};
    // The empty object stands for no apiModels key at all: the model is not recorded for an engine
    // the store does not know.
    QTest::newRow("unknown engine") << "mistral" << QJsonObject();
}

// Picking a model by hand turns the current engine's automatic flag from true to false in both
// rows, even where the model itself is not recorded.
void RoutingStoreTest::chooseConversationModel()
{
    QFETCH(QString, engine);
    QFETCH(QJsonObject, apiModels);
    StoreFixture world;
    world.markMigrated();
    Conversation conversation = StoreFixture::conversation(QStringLiteral("c"));
    conversation.automaticModels = QMap<QString, bool>{{engine, true}};
    world.writeLibrary({conversation});
    auto store = world.makeStore();
    // The engine is set directly because chooseEngine refuses "mistral", as the refusal rows above
    // show.
    store->setEngine(engine);

    store->chooseConversationModel(QStringLiteral("claude-opus-4"));

    store->waitForSaves();
    const QJsonObject saved = savedConversation(world);
    QCOMPARE(saved.value(QStringLiteral("automaticModels")).toObject(), (QJsonObject{{engine, false}}));
    QCOMPARE(saved.value(QStringLiteral("apiModels")).toObject(), apiModels);
    // toObject() gives an empty object for a missing key as well as for a stored {}, so the key's
    // presence is checked separately.
    QCOMPARE(saved.contains(QStringLiteral("apiModels")), !apiModels.isEmpty());
}

void RoutingStoreTest::chooseCodexModelKeepsWhatTheModelOffers()
{
    StoreFixture world;
    world.markMigrated();
    Conversation conversation = StoreFixture::conversation(QStringLiteral("c"));
    conversation.codexSettings =
        CodexRunSettings{QStringLiteral("gpt-5-codex"), QStringLiteral("high"), QStringLiteral("priority")};
    conversation.automaticModels = QMap<QString, bool>{{QStringLiteral("codex"), true}};
    world.writeLibrary({conversation});
    auto store = world.makeStore();

    // The new model offers both "high" and "priority", so effort and tier carry over and only the
    // model name changes.
    store->chooseCodexModel(codexOption(QStringLiteral("gpt-5-fast"), {QStringLiteral("low"), QStringLiteral("high")},
                                        {QStringLiteral("priority")}));
    QCOMPARE(store->codexSettings(),
             (CodexRunSettings{QStringLiteral("gpt-5-fast"), QStringLiteral("high"), QStringLiteral("priority")}));
    QVERIFY(!store->automaticModel(QStringLiteral("codex")));

    // "high" is not in {"low"}, so the effort falls back to the option's default, "medium", though
    // the list lacks that too. No tier is offered, so "priority" becomes unset.
    store->chooseCodexModel(codexOption(QStringLiteral("gpt-5-mini"), {QStringLiteral("low")}, {}));
    QCOMPARE(store->codexSettings(),
             (CodexRunSettings{QStringLiteral("gpt-5-mini"), QStringLiteral("medium"), std::nullopt}));
    store->waitForSaves();
    const QJsonObject saved = savedConversation(world);
    // The whole object is compared, which also proves that an unset tier leaves no key behind.
    QCOMPARE(saved.value(QStringLiteral("codexSettings")).toObject(),
             (QJsonObject{{QStringLiteral("model"), QStringLiteral("gpt-5-mini")},
                          {QStringLiteral("effort"), QStringLiteral("medium")}}));
    QCOMPARE(saved.value(QStringLiteral("automaticModels")).toObject(),
             (QJsonObject{{QStringLiteral("codex"), false}}));
}

// The guiless main runs the tests on a QCoreApplication, so no display is needed. The .moc include
// has to follow because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(RoutingStoreTest)
#include "RoutingStoreTest.moc"
