/*
 * Runs AssistantStore's constructor against prepared preference and library files and checks the
 * state it settles on: conversations, instructions, settings, connections and engine. Each test
 * arranges its StoreFixture first and calls makeStore last, because loading, migration and
 * fallback are triggered by that call. What was persisted is then proved by building another
 * store, or another Preferences object, over the same files. Library writes can still be pending
 * when a call returns, so waitForSaves comes before a test reads the saved library from disk.
 */
#include "Tavrel/platform/AppLanguage.h"
#include "tests/store/StoreFixture.h"

#include "Tavrel/library/BehaviorPreset.h"
#include "Tavrel/sync/DataChangedNotifier.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

namespace {

// The mask drops the file type and keeps the permission bits: a regular file's 0100600 becomes
// 0600. A failed stat leaves the zeroed struct, so the result is 0 and matches none of the modes
// expected here.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

// Gives bare file names, not paths: a caller has to put the folder in front before opening one.
QStringList asideFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("library.json.unreadable-*")}, QDir::Files);
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills a table first, and the
// slot of the same name then runs once for each row, with a new StoreFixture each time.
class StoreConstructionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void firstStart_data();
    void firstStart();
    void onlyHiddenConversationsGetANewOneSavedAtOnce();
    void unreadableLibraryIsMovedAsideAndNeverOverwritten();
    void earlierFiles_data();
    void earlierFiles();
    void instructionsMigration_data();
    void instructionsMigration();
    void conversationMigrationPutsAnEmptyConversationFirst();
    void connectionsFromPreferences();
    void preferencesOfTheWrongTypeFallBack();
    void permissiveSurvivesRestarts();
    void selectedEngineFallsBackWhenDisconnected();
    void engineFallbackWaitsForTheFirstAvailabilityAnswer();
    void libraryWithoutAgentsSavesAnEmptyList();
    void answersLeftEmptyByAnEndedProcessAreRemoved();
};

void StoreConstructionTest::firstStart_data()
{
    // Column names and types must match the QFETCH lines of firstStart, which look the values up
    // by both.
    QTest::addColumn<bool>("localModelAvailable");
    QTest::addColumn<QStringList>("connected");
    QTest::addColumn<QString>("engine");
    QTest::newRow("local model available") << true << QStringList{QStringLiteral("claude")} << "apple";
    // Gemini is connected before Claude, yet Claude is expected: the order in which engines were
    // connected does not decide the choice.
    QTest::newRow("first connected engine")
        << false << QStringList{QStringLiteral("gemini"), QStringLiteral("claude")} << "claude";
    // With no local model and no connection there is nothing to fall back on, so the engine stays
    // "apple" even though it is unavailable.
    QTest::newRow("nothing usable") << false << QStringList{} << "apple";
}

void StoreConstructionTest::firstStart()
{
    QFETCH(bool, localModelAvailable);
    QFETCH(QStringList, connected);
    QFETCH(QString, engine);
    StoreFixture world;
    // Set before the store exists, so the constructor already has a settled answer and can choose
    // the engine at once.
    world.availability.setStatus(localModelAvailable ? ModelAvailability::Status::available
                                                : ModelAvailability::Status::unavailable);
    for (const QString &id : connected)
        world.connect(id);
    // No row connects Codex, so the flag is absent when the store starts. The false found further
    // down must therefore have been written by the constructor.
    world.preferences().remove(QStringLiteral("codexConnected"));

    auto store = world.makeStore();

    QVERIFY(QFileInfo(world.xdg.dataFolder()).isDir());
    // 0700 lets the owner alone list or enter the folder.
    QCOMPARE(modeOf(world.xdg.dataFolder()), mode_t(0700));
    QCOMPARE(store->conversations().size(), 1);
    const Conversation &only = store->conversations().first();
    QVERIFY(only.isAutomatic());
    QVERIFY(only.messages.isEmpty());
    QCOMPARE(store->selectedID(), std::optional<QUuid>(only.id));
    // The automatic conversation lives in memory only: a first start that nobody used leaves no
    // library file behind.
    QVERIFY(!QFile::exists(world.libraryPath()));
    Preferences &prefs = world.preferences();
    QCOMPARE(prefs.intValue(QStringLiteral("personalityVersion")), 4);
    QCOMPARE(prefs.stringValue(QStringLiteral("instructions")), AssistantStore::defaultInstructions());
    // No instructions were stored beforehand, so there is no text to keep aside.
    QVERIFY(!prefs.contains(QStringLiteral("previousInstructions")));
    QCOMPARE(prefs.intValue(QStringLiteral("interfaceVersion")), 4);
    // An absent flag would be an empty optional, which differs from a stored false.
    QCOMPARE(prefs.boolean(QStringLiteral("codexConnected")), std::optional<bool>(false));
    // The file has it too, once the writes asked so far are made.
    prefs.finishWrites();
    // The second Preferences object is built from the path, so it has to find the value in the
    // file rather than in the first object's memory.
    QCOMPARE(Preferences(prefs.filePath()).boolean(QStringLiteral("codexConnected")), std::optional<bool>(false));
    QCOMPARE(store->temperature(), 0.6);
    QVERIFY(store->computerActions());
    QVERIFY(store->notifications());
    QVERIFY(store->useMemory());
    QCOMPARE(store->gptModel(), QStringLiteral("chat-latest"));
    QCOMPARE(store->historyMode(), QStringLiteral("active"));
    QCOMPARE(store->draft(), QString());
    QVERIFY(!store->errorMessage());
    QCOMPARE(store->engine(), engine);
}

// An archived and a trashed conversation leave nothing to show, so the store puts an automatic one
// in front and selects it: 2 + 1 = 3. Unlike on a first start, the result is written without the
// test asking for a save.
void StoreConstructionTest::onlyHiddenConversationsGetANewOneSavedAtOnce()
{
    StoreFixture world;
    world.markMigrated();
    Conversation archived = StoreFixture::conversation(QStringLiteral("archivée"));
    archived.archived = true;
    Conversation trashed = StoreFixture::conversation(QStringLiteral("jetée"));
    trashed.trashedAt = 10;
    world.writeLibrary({archived, trashed});
    // Attached before the store is built, since the save starts during construction and an earlier
    // signal would be missed.
    QSignalSpy posted(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);

    auto store = world.makeStore();
    // Without this wait the file could still hold the two conversations written by the fixture.
    store->waitForSaves();

    QCOMPARE(store->conversations().size(), 3);
    QVERIFY(store->conversations().first().isAutomatic());
    QCOMPARE(store->selectedID(), std::optional<QUuid>(store->conversations().first().id));
    QCOMPARE(posted.count(), 1);
    const Library saved = Library::decode(world.readFile(world.libraryPath()));
    QCOMPARE(saved.conversations.size(), 3);
    // The fixture sets no permissions when it writes the file, so with a usual umask 0600 can only
    // come from the store's own write.
    QCOMPARE(modeOf(world.libraryPath()), mode_t(0600));
}

// A library that cannot be parsed is renamed, reported and kept byte for byte, while the store
// goes on with an earlier file and later writes a new library.json beside it.
void StoreConstructionTest::unreadableLibraryIsMovedAsideAndNeverOverwritten()
{
    StoreFixture world;
    world.markMigrated();
    const QByteArray corrupt = "{\"conversations\": [ this is not json";
    world.writeFile(world.libraryPath(), corrupt);
    // Earlier files are still tried, since no readable library is left.
    Library earlier;
    earlier.conversations = {StoreFixture::conversation(QStringLiteral("ancienne"))};
    // The earlier file sits in its own folder directly under the data home, not in the store's
    // data folder.
    world.writeFile(world.xdg.dataHome() + QStringLiteral("/Holvaner/library.json"), earlier.encode());

    auto store = world.makeStore();

    // QVERIFY leaves the test when it fails, so the lines below never dereference an empty
    // optional.
    QVERIFY(store->errorMessage());
    QVERIFY2(store->errorMessage()->startsWith(QStringLiteral("Impossible de lire l’historique local : ")),
             qPrintable(*store->errorMessage()));
    const QStringList aside = asideFiles(world.xdg.dataFolder());
    // Checked before first() is used, which needs a list with at least one entry.
    QCOMPARE(aside.size(), 1);
    QVERIFY(store->errorMessage()->contains(aside.first()));
    const QString asidePath = world.xdg.dataFolder() + QLatin1Char('/') + aside.first();
    QCOMPARE(modeOf(asidePath), mode_t(0600));
    // The one conversation comes from the earlier file. The fixture is marked as migrated, so no
    // empty conversation is added in front of it.
    QCOMPARE(store->conversations().size(), 1);
    QCOMPARE(store->conversations().first().title, QStringLiteral("ancienne"));

    // A change followed by a save is what could overwrite the damaged file. The new library must
    // hold 1 + 1 = 2 conversations while the file moved aside keeps its original bytes.
    store->newConversation();
    store->save(false);
    store->waitForSaves();
    QCOMPARE(world.readFile(asidePath), corrupt);
    QCOMPARE(Library::decode(world.readFile(world.libraryPath())).conversations.size(), 2);

    // The next start reads the new library and leaves the kept bytes alone.
    store.reset();
    auto again = world.makeStore();
    QVERIFY(!again->errorMessage());
    QCOMPARE(again->conversations().size(), 2);
    // Still one file: a start that reads its library well moves nothing aside.
    QCOMPARE(asideFiles(world.xdg.dataFolder()).size(), 1);
    QCOMPARE(world.readFile(asidePath), corrupt);
}

// The rows fix the precedence: the store's own library, then the Holvaner file, then the Ostrand
// file, then a new conversation with the default title.
void StoreConstructionTest::earlierFiles_data()
{
    QTest::addColumn<QString>("library"); // "missing", "empty" or "filled"
    QTest::addColumn<bool>("holvaner");
    QTest::addColumn<bool>("ostrand");
    QTest::addColumn<QStringList>("titles");
    QTest::newRow("holvaner first") << "missing" << true << true << QStringList{QStringLiteral("holvaner")};
    QTest::newRow("ostrand when holvaner is missing")
        << "missing" << false << true << QStringList{QStringLiteral("ostrand")};
    QTest::newRow("neither") << "missing" << false << false << QStringList{QStringLiteral("Nouvelle conversation")};
    // A readable library without conversations still counts as a library, so earlier files are not
    // consulted and deleted conversations do not come back.
    QTest::newRow("emptied library stays empty")
        << "empty" << true << true << QStringList{QStringLiteral("Nouvelle conversation")};
    QTest::newRow("library wins") << "filled" << true << true << QStringList{QStringLiteral("bibliothèque")};
}

void StoreConstructionTest::earlierFiles()
{
    QFETCH(QString, library);
    QFETCH(bool, holvaner);
    QFETCH(bool, ostrand);
    QFETCH(QStringList, titles);
    StoreFixture world;
    world.markMigrated();
    // The title doubles as the marker of the source: the titles read back tell which file the
    // conversations came from.
    Conversation withMessage = StoreFixture::conversation(QStringLiteral("holvaner"));
    withMessage.messages = {ChatMessage(QStringLiteral("user"), QStringLiteral("bonjour"))};
    if (holvaner) {
        Library earlier;
        earlier.conversations = {withMessage};
        // This agent must not reach the store: only the conversations of the earlier file are
        // taken, which the empty agents list at the end checks.
        earlier.agents = QList<AgentConfig>{AgentConfig(QStringLiteral("ignoré"))};
        world.writeFile(world.xdg.dataHome() + QStringLiteral("/Holvaner/library.json"), earlier.encode());
    }
    if (ostrand) {
        // This format is a bare JSON array of conversations rather than an object, so it is built
        // by hand instead of through Library::encode.
        const QJsonArray array{StoreFixture::conversation(QStringLiteral("ostrand")).toJson()};
        world.writeFile(world.xdg.dataHome() + QStringLiteral("/Ostrand/conversations.json"),
                        QJsonDocument(array).toJson());
    }
    // In the "missing" case neither branch runs and no file is created, which the store must tell
    // apart from a file with an empty list.
    if (library == QLatin1String("empty"))
        world.writeLibrary({});
    else if (library == QLatin1String("filled"))
        world.writeLibrary({StoreFixture::conversation(QStringLiteral("bibliothèque"))});

    auto store = world.makeStore();

    QStringList actual;
    for (const Conversation &conversation : store->conversations())
        actual.append(conversation.title);
    QCOMPARE(actual, titles);
    QVERIFY(store->agents().isEmpty());
    // Absent files are a normal start, not a reading error.
    QVERIFY(!store->errorMessage());
}

// Each row gives the stored version and text, then what the migration must leave: the text in
// force, the version number and the text kept aside.
void StoreConstructionTest::instructionsMigration_data()
{
    QTest::addColumn<QJsonValue>("version");
    QTest::addColumn<QJsonValue>("stored");
    QTest::addColumn<bool>("becomesDefault");
    QTest::addColumn<qint64>("versionAfter");
    QTest::addColumn<QJsonValue>("previous");
    // Undefined means that the key is absent. As an input the test then sets nothing, and as the
    // expected previous text it means that nothing was kept aside.
    const QJsonValue none(QJsonValue::Undefined);
    const QString custom = QStringLiteral("Réponds en vers.");
    QTest::newRow("first start") << none << none << true << qint64(4) << none;
    // Version 3 is below 4, so the default takes over and the custom text moves to
    // "previousInstructions" instead of being lost.
    QTest::newRow("version 3, custom text kept aside")
        << QJsonValue(3) << QJsonValue(custom) << true << qint64(4) << QJsonValue(custom);
    QTest::newRow("version 4, custom text stays") << QJsonValue(4) << QJsonValue(custom) << false << qint64(4) << none;
    // The text is only a marker, replaced in the test by a real earlier default. Such a text is
    // not the user's own, so it gives way to the current default without a copy, and the version
    // goes to 5.
    QTest::newRow("version 4, earlier default")
        << QJsonValue(4) << QJsonValue(QStringLiteral("__previous__")) << true << qint64(5) << none;
    // The string "4" is not the number 4: it is treated like an older version, with the same
    // result as the row for version 3.
    QTest::newRow("version of the wrong type")
        << QJsonValue(QStringLiteral("4")) << QJsonValue(custom) << true << qint64(4) << QJsonValue(custom);
}

void StoreConstructionTest::instructionsMigration()
{
    QFETCH(QJsonValue, version);
    QFETCH(QJsonValue, stored);
    QFETCH(bool, becomesDefault);
    QFETCH(qint64, versionAfter);
    QFETCH(QJsonValue, previous);
    StoreFixture world;
    // The first French default spoke of the computer by another name.
    QString earlierDefault = BehaviorPreset::french();
    // QString::replace edits the string in place and returns it, so both replacements apply to
    // earlierDefault itself.
    earlierDefault.replace(QStringLiteral("actions de l'ordinateur"), QStringLiteral("actions du Mac"))
        .replace(QStringLiteral("sur l'ordinateur"), QStringLiteral("sur le Mac"));
    if (stored == QJsonValue(QStringLiteral("__previous__"))) {
        // Without an earlier default in the bundled presets this row has nothing to check, so it
        // is skipped rather than failed.
        if (!BehaviorPreset::isPreviousDefault(earlierDefault))
            QSKIP("the bundled presets name no earlier default to recognise");
        // QFETCH made a local copy, so this changes neither the table nor other rows. The same
        // value is stored below and used for the expectation.
        stored = QJsonValue(earlierDefault);
    }
    if (!version.isUndefined())
        world.preferences().set(QStringLiteral("personalityVersion"), version);
    if (!stored.isUndefined())
        world.preferences().set(QStringLiteral("instructions"), stored);

    auto store = world.makeStore();

    const QString expected = becomesDefault ? AssistantStore::defaultInstructions() : stored.toString();
    QCOMPARE(store->instructions(), expected);
    QCOMPARE(world.preferences().stringValue(QStringLiteral("instructions")), expected);
    QCOMPARE(world.preferences().intValue(QStringLiteral("personalityVersion")), versionAfter);
    QCOMPARE(world.preferences().value(QStringLiteral("previousInstructions")), previous);

    // A second start changes nothing more.
    store.reset();
    // Taken after the first start, so equality shows that the migration does not repeat. For a
    // custom text kept aside, a repeat could replace it with the default.
    const QJsonObject before = world.preferences().snapshot();
    auto again = world.makeStore();
    QCOMPARE(again->instructions(), expected);
    QCOMPARE(world.preferences().snapshot(), before);
}

void StoreConstructionTest::conversationMigrationPutsAnEmptyConversationFirst()
{
    StoreFixture world;
    // Only the personality version is set. The missing interface version is what triggers the
    // migration under test.
    world.preferences().set(QStringLiteral("personalityVersion"), 4);
    const QList<ChatMessage> messages{ChatMessage(QStringLiteral("user"), QStringLiteral("salut"))};
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("a"), messages),
                        StoreFixture::conversation(QStringLiteral("b"), messages)});

    auto store = world.makeStore();

    // Both stored conversations have messages and are visible, so the extra one is due to the
    // migration alone: 2 + 1 = 3.
    QCOMPARE(store->conversations().size(), 3);
    QVERIFY(store->conversations().first().messages.isEmpty());
    QVERIFY(store->conversations().first().isAutomatic());
    QCOMPARE(store->selectedID(), std::optional<QUuid>(store->conversations().first().id));
    QCOMPARE(world.preferences().intValue(QStringLiteral("interfaceVersion")), 4);

    // Migrated once: the next start adds nothing, whatever the library holds.
    store->save(false);
    store.reset();
    // The interface version is now recorded as 4, so no further conversation is put in front; a
    // repeated insertion would give 4.
    QCOMPARE(world.makeStore()->conversations().size(), 3);
}

void StoreConstructionTest::connectionsFromPreferences()
{
    StoreFixture world;
    world.markMigrated();
    // Codex: flag on without the sign-in file is cleared for good.
    world.preferences().set(QStringLiteral("codexConnected"), true);
    // GPT: flag on, no key: not connected, flag kept.
    world.preferences().set(QStringLiteral("gptConnected"), true);
    // The only engine here given both its flag and its key.
    world.connect(QStringLiteral("deepseek"));
    world.preferences().set(QStringLiteral("geminiConnected"), true); // no credential
    world.storedKeys.insert(QStringLiteral("claude"));                // no flag

    auto store = world.makeStore();

    QVERIFY(!store->codexConnected());
    // The two flags are treated differently: Codex's is cleared in the preferences, while GPT's
    // below stays true although neither counts as connected.
    QCOMPARE(world.preferences().boolean(QStringLiteral("codexConnected")), std::optional<bool>(false));
    world.preferences().finishWrites();
    QCOMPARE(Preferences(world.preferences().filePath()).boolean(QStringLiteral("codexConnected")),
             std::optional<bool>(false));
    QVERIFY(!store->gptConnected());
    QCOMPARE(world.preferences().boolean(QStringLiteral("gptConnected")), std::optional<bool>(true));
    // Gemini has a flag without a key and Claude a key without a flag: either half alone is not
    // enough.
    QCOMPARE(store->connectedProviders(), QSet<QString>{QStringLiteral("deepseek")});

    store.reset();
    // The first start cleared the Codex flag, so connect sets it again along with the sign-in
    // file. GPT kept its flag, so adding its key is enough.
    world.connect(QStringLiteral("codex"));
    world.storedKeys.insert(QStringLiteral("gpt"));
    auto connected = world.makeStore();
    QVERIFY(connected->codexConnected());
    QCOMPARE(world.preferences().boolean(QStringLiteral("codexConnected")), std::optional<bool>(true));
    QVERIFY(connected->gptConnected());
}

void StoreConstructionTest::preferencesOfTheWrongTypeFallBack()
{
    StoreFixture world;
    world.markMigrated();
    // Each value has a type or content its setting does not accept. A 1 is not taken as true, nor
    // a false as an empty folder.
    world.preferences().update(QJsonObject{
        {QStringLiteral("macActions"), QStringLiteral("oui")},
        {QStringLiteral("notifications"), 1},
        {QStringLiteral("temperature"), QStringLiteral("chaud")},
        {QStringLiteral("gptModel"), 5},
        {QStringLiteral("globalContext"), QJsonArray{1}},
        {QStringLiteral("workFolder"), false},
        {QStringLiteral("providerModels"),
         QJsonObject{{QStringLiteral("claude"), QStringLiteral("claude-x")}, {QStringLiteral("gemini"), 3}}},
        {QStringLiteral("interfaceLanguage"), QStringLiteral("klingon")},
    });

    auto store = world.makeStore();

    QVERIFY(store->computerActions());
    QVERIFY(store->notifications());
    QCOMPARE(store->temperature(), 0.6);
    QCOMPARE(store->gptModel(), QStringLiteral("chat-latest"));
    QCOMPARE(store->globalContext(), QString());
    QVERIFY(!store->workFolder());
    // One bad entry rejects the whole map: the number under "gemini" also drops the well-formed
    // entry for "claude".
    QVERIFY(store->providerModels().isEmpty());
    // The interface runs in English: that is what the settings show, and the
    // stored value is kept.
    QCOMPARE(AppLanguage::current(), QStringLiteral("en"));
    QCOMPARE(store->interfaceLanguage(), QStringLiteral("en"));
    QCOMPARE(world.preferences().stringValue(QStringLiteral("interfaceLanguage")), QStringLiteral("klingon"));

    store.reset();
    // These values differ from the defaults, such as 1.2 against 0.6 and false against true, so
    // finding them proves they were read and not fallen back to.
    world.preferences().update(QJsonObject{
        {QStringLiteral("macActions"), false},
        {QStringLiteral("notifications"), false},
        {QStringLiteral("temperature"), 1.2},
        {QStringLiteral("workFolder"), QStringLiteral("/srv/projets")},
        {QStringLiteral("providerModels"), QJsonObject{{QStringLiteral("claude"), QStringLiteral("claude-x")}}},
        {QStringLiteral("interfaceLanguage"), QStringLiteral("de")},
    });
    auto typed = world.makeStore();
    QVERIFY(!typed->computerActions());
    QVERIFY(!typed->notifications());
    QCOMPARE(typed->temperature(), 1.2);
    QCOMPARE(typed->workFolder(), std::optional<QString>(QStringLiteral("/srv/projets")));
    QCOMPARE(typed->providerModels().value(QStringLiteral("claude")), QStringLiteral("claude-x"));
    QCOMPARE(typed->interfaceLanguage(), QStringLiteral("de"));
}

// The fixture is not marked as migrated here, so the guardrails version is absent and the stored
// true predates it.
void StoreConstructionTest::permissiveSurvivesRestarts()
{
    StoreFixture world;
    // Chosen under an earlier guardrail scheme: not honoured, and reset once.
    world.preferences().set(QStringLiteral("permissive"), true);
    auto first = world.makeStore();
    QVERIFY(!first->permissive());
    QCOMPARE(world.preferences().boolean(QStringLiteral("permissive")), std::optional<bool>(false));
    QCOMPARE(world.preferences().intValue(QStringLiteral("appleGuardrailsVersion")), 1);

    first->setPermissive(true);
    first->applySettings(false);
    first.reset();

    // The version is now 1, so the new choice is honoured. The third start shows that the second
    // one did not reset it either.
    auto second = world.makeStore();
    QVERIFY(second->permissive());
    second.reset();
    QVERIFY(world.makeStore()->permissive());
}

void StoreConstructionTest::selectedEngineFallsBackWhenDisconnected()
{
    StoreFixture world;
    world.markMigrated();
    // No agent with this id is saved in the library, and the selection still returns it once the
    // engine is connected.
    const QUuid agent = QUuid::createUuid();
    Conversation codex = StoreFixture::conversation(QStringLiteral("codex"));
    codex.engine = QStringLiteral("codex");
    codex.agentID = agent;
    world.writeLibrary({codex});

    auto store = world.makeStore();

    QCOMPARE(store->engine(), QStringLiteral("apple"));
    QVERIFY(!store->selectedAgentID());
    // The fallback concerns the current choice only. The conversation keeps its own engine, which
    // is why connecting Codex later brings it back.
    QCOMPARE(store->conversations().first().engine, std::optional<QString>(QStringLiteral("codex")));

    // Connected: the conversation's engine and agent are taken as they are.
    store.reset();
    world.connect(QStringLiteral("codex"));
    auto connected = world.makeStore();
    QCOMPARE(connected->engine(), QStringLiteral("codex"));
    QCOMPARE(connected->selectedAgentID(), std::optional<QUuid>(agent));
}

void StoreConstructionTest::engineFallbackWaitsForTheFirstAvailabilityAnswer()
{
    StoreFixture world;
    world.markMigrated();
    world.connect(QStringLiteral("claude"));
    // While the status is "checking" the store cannot know whether the local model is usable, so
    // it must not yet switch to the connected Claude.
    world.availability.setStatus(ModelAvailability::Status::checking);

    auto store = world.makeStore();
    QCOMPARE(store->engine(), QStringLiteral("apple"));
    QVERIFY(!store->available());
    QCOMPARE(store->availabilityText(), QStringLiteral("Vérification du modèle…"));
    QVERIFY(world.availability.refreshCount() >= 1);

    // No event loop runs between this line and the next, so the store has to react within the call
    // itself.
    world.availability.setStatus(ModelAvailability::Status::notReady);
    QCOMPARE(store->engine(), QStringLiteral("claude"));

    // Settled once: a later change of availability leaves the choice alone.
    world.availability.setStatus(ModelAvailability::Status::available);
    QCOMPARE(store->engine(), QStringLiteral("claude"));
    // Availability keeps following the model even though the engine choice no longer does.
    QVERIFY(store->available());
}

void StoreConstructionTest::libraryWithoutAgentsSavesAnEmptyList()
{
    StoreFixture world;
    world.markMigrated();
    Project project(QStringLiteral("Projet"));
    Conversation inProject = StoreFixture::conversation(QStringLiteral("dans le projet"));
    inProject.projectID = project.id;
    // The fixture's writeLibrary sets no agents list, unlike writeSavedLibrary, and that absence
    // is the starting point of this test.
    world.writeLibrary({inProject}, {project});

    auto store = world.makeStore();
    QVERIFY(store->agents().isEmpty());
    QCOMPARE(store->projects().size(), 1);
    store->save();
    store->waitForSaves();

    // Read as raw JSON, because the point is whether the key is present: a missing "agents" would
    // give Undefined, which is not equal to an empty array.
    const QJsonObject saved = QJsonDocument::fromJson(world.readFile(world.libraryPath())).object();
    QCOMPARE(saved.value(QStringLiteral("agents")), QJsonValue(QJsonArray()));
    QCOMPARE(saved.value(QStringLiteral("projects")).toArray().size(), 1);
}

void StoreConstructionTest::answersLeftEmptyByAnEndedProcessAreRemoved()
{
    StoreFixture world;
    world.markMigrated();
    const ChatMessage question(QStringLiteral("user"), QStringLiteral("Bonjour ?"));
    const ChatMessage answer(QStringLiteral("assistant"), QStringLiteral("Bonjour."));
    const ChatMessage emptyQuestion(QStringLiteral("user"), QString());
    const Conversation cut = StoreFixture::conversation(
        QStringLiteral("coupée"), {question, answer, question, ChatMessage(QStringLiteral("assistant"), QString())});
    // The empty message here is the user's and the answer has text, so nothing may be removed: an
    // empty text alone is not the criterion.
    const Conversation whole = StoreFixture::conversation(QStringLiteral("entière"), {emptyQuestion, answer});
    world.writeLibrary({cut, whole});

    // Looks a conversation up by id rather than by position. An unknown id gives an empty list,
    // and both returns must have the same type because the lambda declares none.
    const auto messagesOf = [](const AssistantStore &store, const QUuid &id) {
        for (const Conversation &conversation : store.conversations())
            if (conversation.id == id)
                return conversation.messages.list();
        return QList<ChatMessage>();
    };
    auto store = world.makeStore();
    // The last, empty answer goes and its question stays: 4 messages become 3. The outer
    // parentheses keep the macro from splitting the list at its commas.
    QCOMPARE(messagesOf(*store, cut.id), (QList<ChatMessage>{question, answer, question}));
    QCOMPARE(messagesOf(*store, whole.id), whole.messages);
    store->save();
    auto again = world.makeStore();
    QCOMPARE(messagesOf(*again, cut.id).size(), 3);
}

// Runs the slots under a QCoreApplication, so no display is needed. The .moc file is included
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(StoreConstructionTest)
#include "StoreConstructionTest.moc"
