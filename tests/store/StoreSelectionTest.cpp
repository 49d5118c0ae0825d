/*
 * Checks what the store works out from its selection, its connected engines and its running
 * answers: whether it can send, which model an engine uses, where the selection sits in the list
 * and whether sleep is held off. Preferences, credentials and the library file are prepared in the
 * fixture before the store is built from them, and later changes go through the store's setters or
 * are followed by refreshAvailability. Several tests name a situation or a change by a string that
 * an if chain in the body turns into state, so a new row needs its branch there or it runs with
 * the starting state.
 */
#include "tests/store/StoreFixture.h"

#include "Tavrel/routing/CodexModelCatalog.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

using Status = ModelAvailability::Status;
// Lets the enum pass through the QVariant behind the test columns. addColumn and QFETCH below
// spell the type the same way.
Q_DECLARE_METATYPE(ModelAvailability::Status)

class StoreSelectionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void canSend_data();
    void canSend();
    void availableEngines_data();
    void availableEngines();
    void gptNeedsFlagKeyAndStoreState();
    void availabilityTexts_data();
    void availabilityTexts();
    void localModelFollowsTheLastRefreshOnly();
    void modelForEngine_data();
    void modelForEngine();
    void selectionReadsNothingForAnUnknownID();
    void selectionIsFoundAfterTheListChanges_data();
    void selectionIsFoundAfterTheListChanges();
    void busyAndWakeLockFollowRunningAnswers();
    void everyWriteIsAnnounced();
};

void StoreSelectionTest::canSend_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("expected");
    // The baseline: no branch in the body matches this name, so the store stays as prepared. The
    // other rows depart from it, which ties an expected false to the change that the row makes.
    QTest::newRow("ready") << "ready" << true;
    QTest::newRow("resetting") << "resetting" << false;
    QTest::newRow("nothing selected") << "no selection" << false;
    QTest::newRow("unknown selection") << "unknown selection" << false;
    QTest::newRow("in the trash") << "trashed" << false;
    QTest::newRow("engine not connected") << "engine disconnected" << false;
    QTest::newRow("automatic, only claude usable") << "automatic with claude" << true;
    QTest::newRow("automatic, nothing usable") << "automatic with nothing" << false;
    QTest::newRow("answer running") << "busy" << false;
    QTest::newRow("answer running elsewhere") << "busy elsewhere" << true;
    QTest::newRow("importing") << "importing" << false;
    QTest::newRow("blank draft") << "blank draft" << false;
}

void StoreSelectionTest::canSend()
{
    QFETCH(QString, situation);
    QFETCH(bool, expected);
    StoreFixture world;
    world.markMigrated();
    Conversation plain = StoreFixture::conversation(QStringLiteral("simple"));
    // "apple" is the engine of the local model, so sending depends on the availability and needs
    // no credential.
    plain.engine = QStringLiteral("apple");
    // The second conversation is there for the "busy elsewhere" row, which needs an answer running
    // outside the selection.
    world.writeLibrary({plain, StoreFixture::conversation(QStringLiteral("autre"))});
    auto store = world.makeStore();
    // A draft with text is one of the conditions for sending. Without it the rows that expect
    // false would pass for the wrong reason.
    store->setDraft(QStringLiteral("Bonjour ?"));
    const QUuid id = plain.id;

    if (situation == QLatin1String("resetting")) {
        bool done = false;
        // Preparing the reset is a coroutine, so a flag tells when it is over. Both pointers are
        // parameters because the coroutine's frame copies those, while captures would go away with
        // the temporary lambda.
        [](AssistantStore *s, bool *flag) -> QCoro::Task<void> {
            co_await s->prepareForReset();
            *flag = true;
        }(store.get(), &done);
        QTRY_VERIFY(done);
    } else if (situation == QLatin1String("no selection")) {
        store->setSelectedID(std::nullopt);
    } else if (situation == QLatin1String("unknown selection")) {
        // Unlike the row above, an id is set here, but it belongs to no conversation in the list.
        store->setSelectedID(QUuid::createUuid());
    } else if (situation == QLatin1String("trashed")) {
        // That the field holds a value is what puts the conversation in the trash. The value
        // itself does not matter here.
        store->updateConversation(id, [](Conversation &c) { c.trashedAt = 1; });
    } else if (situation == QLatin1String("engine disconnected")) {
        // This world has no flag and no credential for claude, so the conversation is left with an
        // engine that cannot answer.
        store->setEngine(QStringLiteral("claude"));
    } else if (situation.startsWith(QLatin1String("automatic"))) {
        // Shared by the two automatic rows. The local model is taken away first, so that no engine
        // is left; the row that ends in "claude" then gives one back.
        world.availability.setStatus(Status::unavailable);
        // The store keeps the status it read last, so the new one has to be fetched before it
        // counts.
        store->refreshAvailability();
        store->updateConversation(id, [](Conversation &c) { c.automaticEngine = true; });
        if (situation.endsWith(QLatin1String("claude"))) {
            world.connect(QStringLiteral("claude"));
            // The fixture now has the flag and the credential, but the store was built before that
            // and must be told of the new provider.
            store->setConnectedProviders({QStringLiteral("claude")});
        }
    } else if (situation == QLatin1String("busy")) {
        store->insertRunningID(id);
    } else if (situation == QLatin1String("busy elsewhere")) {
        store->insertRunningID(store->conversations().at(1).id);
    } else if (situation == QLatin1String("importing")) {
        store->beginImport();
    } else if (situation == QLatin1String("blank draft")) {
        // U+2003 is a space outside ASCII. The blank check has to follow Unicode's idea of white
        // space, or this draft would count as text.
        store->setDraft(QStringLiteral(" \n\t\u2003\n"));
    }
    QCOMPARE(store->canSend(), expected);
}

void StoreSelectionTest::availableEngines_data()
{
    QTest::addColumn<bool>("localModel");
    QTest::addColumn<QStringList>("flagsAndCredentials"); // both present
    QTest::addColumn<QStringList>("flagsOnly");           // preference on, no credential
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("nothing") << false << QStringList{} << QStringList{} << QStringList{};
    QTest::newRow("local only") << true << QStringList{} << QStringList{} << QStringList{QStringLiteral("apple")};
    // The engines are connected as deepseek, codex, claude and expected as apple, codex, claude,
    // deepseek: the order comes from the engines' own declaration and not from the order of
    // connection.
    QTest::newRow("declaration order") << true
                                       << QStringList{QStringLiteral("deepseek"), QStringLiteral("codex"),
                                                      QStringLiteral("claude")}
                                       << QStringList{}
                                       << QStringList{QStringLiteral("apple"), QStringLiteral("codex"),
                                                      QStringLiteral("claude"), QStringLiteral("deepseek")};
    // gpt and claude have their preference switched on but no credential, so gemini, which has
    // both, is the one engine left.
    QTest::newRow("a flag without credential is not enough")
        << false << QStringList{QStringLiteral("gemini")}
        << QStringList{QStringLiteral("gpt"), QStringLiteral("claude")} << QStringList{QStringLiteral("gemini")};
}

void StoreSelectionTest::availableEngines()
{
    QFETCH(bool, localModel);
    QFETCH(QStringList, flagsAndCredentials);
    QFETCH(QStringList, flagsOnly);
    QFETCH(QStringList, expected);
    StoreFixture world;
    world.markMigrated();
    world.availability.setStatus(localModel ? Status::available : Status::notEligible);
    for (const QString &engine : flagsAndCredentials)
        world.connect(engine);
    // The preference's key is the engine's raw value followed by "Connected", as in
    // "gptConnected". Setting it directly leaves the credential out.
    for (const QString &engine : flagsOnly)
        world.preferences().set(engine + QStringLiteral("Connected"), true);
    // Built last, so that it starts from the flags and credentials set above.
    auto store = world.makeStore();

    QStringList actual;
    for (AIEngine engine : store->availableEngines())
        actual.append(engine.rawValue());
    QCOMPARE(actual, expected);
    // Names are matched exactly: in the declaration order row claude is connected, and the capital
    // letter must still make the answer false.
    QVERIFY(!store->isConnected(QStringLiteral("Claude")));
    QVERIFY(!store->isConnected(QString()));
}

void StoreSelectionTest::gptNeedsFlagKeyAndStoreState()
{
    StoreFixture world;
    world.markMigrated();
    world.connect(QStringLiteral("gpt"));
    auto store = world.makeStore();
    QVERIFY(store->isConnected(QStringLiteral("gpt")));

    // The key and the preference are still in the fixture, so the false below comes from the
    // store's own state alone.
    store->setGptConnected(false);
    QVERIFY(!store->isConnected(QStringLiteral("gpt")));

    store->setGptConnected(true);
    // The store's state is switched on again first, which leaves the missing key as the one
    // reason. No refresh follows, so the key must be looked up when the question is asked.
    world.storedKeys.remove(QStringLiteral("gpt"));
    QVERIFY(!store->isConnected(QStringLiteral("gpt")));
}

void StoreSelectionTest::availabilityTexts_data()
{
    QTest::addColumn<ModelAvailability::Status>("status");
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("text");
    // Not the same as available: it is false for notEligible and notLocal and true for the four
    // other statuses, three of which are not available either.
    QTest::addColumn<bool>("canOpenSettings");
    // QTest reads these literals as UTF-8 into the QString column. They are compared whole, so
    // accents and curved apostrophes have to match the store's text exactly.
    QTest::newRow("available") << Status::available << true << "Modèle local disponible" << true;
    QTest::newRow("no server configured")
        << Status::notEligible << false
        << "Aucun serveur de modèle local n’est configuré sur cet ordinateur. Le moteur local nécessite un serveur de "
           "modèle local compatible. Vous pouvez utiliser Codex ou GPT."
        << false;
    QTest::newRow("server off this computer")
        << Status::notLocal << false
        << "Le serveur de modèle local doit fonctionner sur cet ordinateur : l’adresse configurée désigne un autre "
           "ordinateur. Le moteur local n’envoie rien hors de cet ordinateur."
        << false;
    QTest::newRow("switched off") << Status::notEnabled << false
                                  << "Le serveur de modèle local est désactivé. Démarrez-le, puis actualisez." << true;
    QTest::newRow("still loading") << Status::notReady << false
                                   << "Le modèle local n’est pas encore prêt. Laissez le serveur de modèle local "
                                      "terminer son chargement, puis actualisez."
                                   << true;
    QTest::newRow("other") << Status::unavailable << false << "Le modèle local n’est pas disponible." << true;
}

void StoreSelectionTest::availabilityTexts()
{
    QFETCH(ModelAvailability::Status, status);
    QFETCH(bool, available);
    QFETCH(QString, text);
    QFETCH(bool, canOpenSettings);
    StoreFixture world;
    world.markMigrated();
    auto store = world.makeStore();
    QSignalSpy spy(store.get(), &AssistantStore::availabilityChanged);
    world.availability.setStatus(status);
    store->refreshAvailability();
    // At least one and not exactly one: the change of status and the refresh could both lead to an
    // announcement, and the test does not fix how many there are.
    QVERIFY(spy.count() >= 1);
    QCOMPARE(store->available(), available);
    QCOMPARE(store->availabilityText(), text);
    QCOMPARE(store->availabilityCanOpenSettings(), canOpenSettings);
    // For the local engine, being connected and being available are the same thing: no flag or
    // credential comes into it.
    QCOMPARE(store->isConnected(QStringLiteral("apple")), available);
}

void StoreSelectionTest::localModelFollowsTheLastRefreshOnly()
{
    // A probe that answers without announcing it, as a stale cache would.
    class SilentAvailability : public ModelAvailability {
    public:
        Status value = Status::unavailable;
        Status status() const override { return value; }
        // Does nothing and sends no signal, so the store can learn of a new value in one way: by
        // asking for the status again.
        void refresh() override {}
    } silent;
    StoreFixture world;
    world.markMigrated();
    AssistantStore::Environment environment = world.environment();
    // A plain pointer to a local object. The probe is declared before the store, so it is
    // destroyed after it and stays valid for the store's whole life.
    environment.availability = &silent;
    AssistantStore store(environment);
    QVERIFY(!store.isConnected(QStringLiteral("apple")));
    silent.value = Status::available;
    // The probe already answers "available". The store must go on giving what it read last, until
    // the refresh below.
    QVERIFY(!store.isConnected(QStringLiteral("apple")));
    store.refreshAvailability();
    QVERIFY(store.isConnected(QStringLiteral("apple")));
}

void StoreSelectionTest::modelForEngine_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("expected");
    // Asked of the engine and not written out, so that the row holds when the default model
    // changes.
    const QString claudeDefault = AIEngine(AIEngine::claude).defaultModel();
    QTest::newRow("no selection, store model") << "no selection"
                                               << "claude"
                                               << "claude-choisi";
    // This situation leaves the preferences empty as well as clearing the selection, so nothing
    // comes before the engine's default.
    QTest::newRow("no selection, engine default") << "no selection, no models"
                                                  << "claude" << claudeDefault;
    QTest::newRow("provider model of its own engine") << "gemini conversation"
                                                      << "gemini"
                                                      << "gemini-3.5-flash-lite";
    // The conversation's provider model belongs to gemini, its own engine. Asked about claude, the
    // store must pass over it and use the model from the preferences.
    QTest::newRow("provider model of another engine ignored") << "gemini conversation"
                                                              << "claude"
                                                              << "claude-choisi";
    // This conversation has both a provider model and an entry in apiModels for gemini. The entry
    // must win.
    QTest::newRow("apiModels first") << "apiModels"
                                     << "gemini"
                                     << "gemini-par-conversation";
    QTest::newRow("gpt store model") << "no selection"
                                     << "gpt"
                                     << "gpt-choisi";
    QTest::newRow("apple") << "no selection"
                           << "apple"
                           << "apple";
    QTest::newRow("codex, empty catalogue, own model") << "codex settings"
                                                       << "codex"
                                                       << "gpt-5-codex";
    // With no settings, no selection and nothing in the catalogue, the answer is an empty string
    // and not a made-up name.
    QTest::newRow("codex, empty catalogue, no model") << "no selection"
                                                      << "codex"
                                                      << "";
}

void StoreSelectionTest::modelForEngine()
{
    QFETCH(QString, situation);
    QFETCH(QString, engine);
    QFETCH(QString, expected);
    StoreFixture world;
    world.markMigrated();
    // Compared whole, while the selection is cleared further down by prefix. So both "no
    // selection" rows lose the selection, and just one of them loses the preferences too.
    if (situation != QLatin1String("no selection, no models")) {
        world.preferences().set(QStringLiteral("providerModels"),
                                QJsonObject{{QStringLiteral("claude"), QStringLiteral("claude-choisi")}});
        world.preferences().set(QStringLiteral("gptModel"), QStringLiteral("gpt-choisi"));
    }
    Conversation conversation = StoreFixture::conversation(QStringLiteral("c"));
    // The apiModels row gets the provider model as well, so that there is something for its entry
    // to win over.
    if (situation.startsWith(QLatin1String("gemini")) || situation == QLatin1String("apiModels")) {
        conversation.engine = QStringLiteral("gemini");
        conversation.providerModel = QStringLiteral("gemini-3.5-flash-lite");
    }
    if (situation == QLatin1String("apiModels"))
        conversation.apiModels =
            QMap<QString, QString>{{QStringLiteral("gemini"), QStringLiteral("gemini-par-conversation")}};
    if (situation == QLatin1String("codex settings"))
        conversation.codexSettings = CodexRunSettings{QStringLiteral("gpt-5-codex"), std::nullopt, std::nullopt};
    world.writeLibrary({conversation});
    // The catalogue is shared by the whole process. Emptied here, it cannot let models from
    // elsewhere decide the codex rows.
    CodexModelCatalog::shared().clear();
    auto store = world.makeStore();
    if (situation.startsWith(QLatin1String("no selection")))
        store->setSelectedID(std::nullopt);

    // fromRawValue gives an optional that is read without a check, so the engine column must hold
    // a real raw value.
    QCOMPARE(store->model(*AIEngine::fromRawValue(engine)), expected);
}

void StoreSelectionTest::selectionReadsNothingForAnUnknownID()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary(
        {StoreFixture::conversation(QStringLiteral("a"), {ChatMessage(QStringLiteral("user"), QStringLiteral("x"))})});
    auto store = world.makeStore();
    QVERIFY(store->selected());
    // The selection was not set by this test: the store picked the conversation by itself when it
    // was built.
    QCOMPARE(store->index(), std::optional<qsizetype>(0));
    QCOMPARE(store->messages().size(), 1);

    // An id is set but matches nothing. The readers below must answer with nothing, an empty list
    // or default settings, and not with the conversation that was selected before.
    store->setSelectedID(QUuid::createUuid());
    QVERIFY(!store->selected());
    QVERIFY(!store->index());
    QVERIFY(store->messages().isEmpty());
    QVERIFY(!store->automaticEngine());
    QCOMPARE(store->codexSettings(), CodexRunSettings());
}

void StoreSelectionTest::selectionIsFoundAfterTheListChanges_data()
{
    QTest::addColumn<QString>("change");
    // The selection starts at position 2 of five. One added before it moves it to 3, two put in
    // front to 4, one fewer to 1, and selecting the last one gives 4. Reversing leaves the middle
    // one at 2 although everything around it has moved.
    QTest::newRow("one added before it") << "insert";
    QTest::newRow("the list replaced, with more before it") << "prepend";
    QTest::newRow("the list replaced, with one fewer before it") << "drop first";
    QTest::newRow("the list replaced, reversed") << "reverse";
    QTest::newRow("the list replaced, without it") << "remove";
    QTest::newRow("another one edited") << "edit other";
    QTest::newRow("its identifier changed") << "new id";
    QTest::newRow("the selection moved") << "select";
}

void StoreSelectionTest::selectionIsFoundAfterTheListChanges()
{
    QFETCH(QString, change);
    StoreFixture world;
    world.markMigrated();
    QList<Conversation> conversations;
    for (int i = 0; i < 5; ++i)
        conversations.append(StoreFixture::conversation(QStringLiteral("c%1").arg(i)));
    world.writeLibrary(conversations);
    auto store = world.makeStore();
    const QUuid chosen = conversations.at(2).id;
    store->setSelectedID(chosen);
    // Found once before the change.
    QCOMPARE(store->selected()->id, chosen);

    if (change == QLatin1String("insert")) {
        store->insertConversation(0, StoreFixture::conversation(QStringLiteral("new")));
    } else if (change == QLatin1String("prepend")) {
        store->setConversations(QList<Conversation>{StoreFixture::conversation(QStringLiteral("x")),
                                                    StoreFixture::conversation(QStringLiteral("y"))} +
                                store->conversations());
    } else if (change == QLatin1String("drop first")) {
        store->setConversations(store->conversations().mid(1));
    } else if (change == QLatin1String("reverse")) {
        QList<Conversation> reversed = store->conversations();
        std::reverse(reversed.begin(), reversed.end());
        store->setConversations(reversed);
    } else if (change == QLatin1String("remove")) {
        QList<Conversation> without = store->conversations();
        // Takes out the selected conversation itself, so a position remembered from before would
        // now point at its neighbour.
        without.removeIf([&](const Conversation &c) { return c.id == chosen; });
        store->setConversations(without);
    } else if (change == QLatin1String("edit other")) {
        store->updateConversation(conversations.at(0).id, [](Conversation &c) { c.title = QStringLiteral("edited"); });
    } else if (change == QLatin1String("new id")) {
        // The conversation stays where it was but no longer carries the id it was selected by.
        // Position alone must not be enough to find it.
        store->updateConversation(chosen, [](Conversation &c) { c.id = QUuid::createUuid(); });
    } else if (change == QLatin1String("select")) {
        store->setSelectedID(conversations.at(4).id);
    }

    // As a walk through the list finds it.
    std::optional<qsizetype> expected;
    // A reference to the store's own list, because selected() is compared below by address with an
    // element of it.
    const QList<Conversation> &now = store->conversations();
    // The condition also asks whether anything is selected, which makes it valid to read the
    // optional inside the loop. With no selection, the expected position stays empty.
    for (qsizetype i = 0; i < now.size() && store->selectedID(); ++i) {
        if (now.at(i).id == *store->selectedID()) {
            expected = i;
            break;
        }
    }
    QCOMPARE(store->index(), expected);
    // The same address means that the store hands out its own record and not a copy. When the walk
    // found nothing, a null pointer is expected.
    QCOMPARE(store->selected(), expected ? &now.at(*expected) : nullptr);
    // Asked again, the same.
    QCOMPARE(store->index(), expected);
}

void StoreSelectionTest::busyAndWakeLockFollowRunningAnswers()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary(
        {StoreFixture::conversation(QStringLiteral("a")), StoreFixture::conversation(QStringLiteral("b"))});
    auto store = world.makeStore();
    const QUuid selected = *store->selectedID();
    const QUuid other = store->conversations().at(1).id;

    QVERIFY(!store->busy());
    // Replacing an empty set by an empty one must not begin or end a hold.
    store->setRunningIDs({});
    QVERIFY(world.inhibitor->events().isEmpty());

    // The running answer belongs to the conversation that is not selected: busy concerns the
    // selection and stays false, while sleep is held off for any running answer.
    store->insertRunningID(other);
    QVERIFY(!store->busy());
    QVERIFY(world.inhibitor->held());
    // The owner is the store and not the answer, so its name is entered once.
    QCOMPARE(world.wakeLock.owners().size(), 1);
    const QString name = *world.wakeLock.owners().cbegin();
    // The name is a fixed prefix and a UUID in capitals without braces. QUuid writes lower-case
    // digits and braces by default, so the store has to convert it.
    QVERIFY(QRegularExpression(
                QStringLiteral("^conversations-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                .match(name)
                .hasMatch());

    store->insertRunningID(selected);
    QVERIFY(store->busy());
    // The second answer is still running here, so the hold goes on until the next line removes
    // that one too.
    store->removeRunningID(other);
    store->removeRunningID(selected);
    QVERIFY(!store->busy());
    QVERIFY(!world.inhibitor->held());
    // Two answers overlapped, yet there is one begin and one end: the first to start takes the
    // hold and the last to finish gives it back.
    QCOMPARE(world.inhibitor->events(), (QStringList{QStringLiteral("begin"), QStringLiteral("end")}));

    // A second store holds under its own name.
    AssistantStore second(world.environment());
    store->insertRunningID(selected);
    second.insertRunningID(other);
    QCOMPARE(world.wakeLock.owners().size(), 2);
    // The first store lets go while the second still has an answer running, so the shared hold
    // must stay. Had both used one name, this release would have ended it.
    store->removeRunningID(selected);
    QVERIFY(world.inhibitor->held());
    second.removeRunningID(other);
    QVERIFY(!world.inhibitor->held());
}

void StoreSelectionTest::everyWriteIsAnnounced()
{
    StoreFixture world;
    world.markMigrated();
    auto store = world.makeStore();
    QSignalSpy composer(store.get(), &AssistantStore::composerChanged);
    QSignalSpy any(store.get(), &AssistantStore::changed);
    // The same text is set twice and must be announced twice: the setter does not compare with the
    // old value. One write gives one signal of each kind, hence 2 and 2.
    store->setDraft(QStringLiteral("même"));
    store->setDraft(QStringLiteral("même"));
    QCOMPARE(composer.count(), 2);
    QCOMPARE(any.count(), 2);
}

QTEST_GUILESS_MAIN(StoreSelectionTest)
#include "StoreSelectionTest.moc"
