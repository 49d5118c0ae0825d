// A store built before the launch's decode of the library has landed: it
// starts loading, never writes a part of the library, keeps what is made
// meanwhile and ends as the store built from the file would.

#include "tests/store/LibraryRows.h"
#include "tests/store/LoadingStore.h"

#include "Tavrel/platform/PresetFilePanels.h"
#include "Tavrel/schedule/ScheduledResult.h"
#include "Tavrel/transfer/ExportArchive.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QTest>

namespace {

// A library of `conversations` (and `projects`) as the store writes it,
// and the store built while its decode is held.
struct LoadingLibrary {
    // The tests bind these members by position, as world, library, gate and store, so their order
    // matters. It also sets destruction: the store goes first, then the held decode, and the
    // fixture with its files last.
    StoreFixture world;
    QList<Conversation> library;
    HeldLibraryDecode held;
    std::unique_ptr<AssistantStore> store;

    // The parameter is moved from, so the body writes the file from the member. That member stays
    // unchanged as the expected value for later comparisons; the projects are written but not
    // kept.
    explicit LoadingLibrary(QList<Conversation> conversations, const QList<Project> &projects = {})
        : library(std::move(conversations))
    {
        world.markMigrated();
        world.writeSavedLibrary(library, projects);
    }
    // The store, loading until held opens.
    AssistantStore &startLoading()
    {
        // Kept apart from the constructor so that a test can first read the file's bytes or put
        // more files beside it.
        store = makeLoadingStore(world, held);
        return *store;
    }
};

// A question sent from the screen shown while loading.
void sendFromWelcome(AssistantStore &store)
{
    // A failed check in here returns from this helper only: the failure is recorded, and the
    // calling test goes on.
    QVERIFY(store.selectedID());
    // Works on whichever conversation is selected at the time of the call, so two calls fill two
    // conversations only if the selection moved in between.
    QVERIFY(store.updateConversation(*store.selectedID(), [](Conversation &conversation) {
        conversation.title = QStringLiteral("Pendant le chargement");
        conversation.messages.append(ChatMessage(QStringLiteral("user"), QStringLiteral("Bonjour")));
    }));
}

QList<Conversation> fileConversations(StoreFixture &world)
{
    // Decoded afresh from disk at each call, so the result shows what was written and not what the
    // store holds in memory.
    return Library::decode(world.readFile(world.libraryPath())).conversations;
}

QSet<QUuid> idsOf(const QList<Conversation> &conversations)
{
    // A set, for the checks where only presence counts: order and repeated ids do not show in it.
    QSet<QUuid> ids;
    for (const Conversation &conversation : conversations)
        ids.insert(conversation.id);
    return ids;
}

} // namespace

class StoreLoadingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs a slot ending in _data with the slot of the same name without the suffix, and
    // runs the latter once for each row.
    void endsAsTheStoreBuiltFromTheFile_data();
    void endsAsTheStoreBuiltFromTheFile();
    void noWriteWhileLoading();
    void messagesInAfterThePaintAreBuilt();
    void whatIsMadeMeanwhileJoinsTheLibrary();
    void quitDuringTheLoad_data();
    void quitDuringTheLoad();
    void scheduledResultsWaitForTheLoad();
    void savesFinishedWaitsForTheLoad();
    void wholeLibraryWorkWaitsForTheLoad_data();
    void wholeLibraryWorkWaitsForTheLoad();
    void emptyingTheTrashDuringTheLoad_data();
    void emptyingTheTrashDuringTheLoad();
};

void StoreLoadingTest::endsAsTheStoreBuiltFromTheFile_data()
{
    // The strings are keys handed on to libraryRowFiles, plainOutcome and seedLibraryRow, so a new
    // row needs a key they know.
    QTest::addColumn<QString>("content");
    QTest::newRow("a library") << "library";
    QTest::newRow("a library as the store writes it") << "saved library";
    QTest::newRow("no file") << "missing";
    QTest::newRow("malformed JSON") << "broken";
    QTest::newRow("a record fault") << "record fault";
    QTest::newRow("blank file") << "blank";
    QTest::newRow("a folder in its place") << "folder";
}

// Takes the outcome of a plain store and of a loading store over the same files and compares them.
// The files are made once, before either store, so that both start from identical bytes.
void StoreLoadingTest::endsAsTheStoreBuiltFromTheFile()
{
    QFETCH(QString, content);
    const QMap<QString, QByteArray> files = libraryRowFiles(content);
    const StoreOutcome plain = plainOutcome(content, files);
    StoreFixture world;
    seedLibraryRow(world, content, files);
    // Declared before the store, so it outlives the store when the test returns early on a failed
    // check.
    HeldLibraryDecode gate;
    auto store = makeLoadingStore(world, gate);
    QVERIFY(store->loading());
    // The screen shown meanwhile: one new conversation, selected.
    QCOMPARE(store->conversations().size(), 1);
    QVERIFY(store->conversations().first().messages.isEmpty());
    QCOMPARE(store->selectedID(), store->conversations().first().id);

    // Each run of the callback adds the size it sees. The single entry expected at the end thus
    // shows both that it ran once and that the library was already in.
    QList<qsizetype> seen;
    store->untilLoaded(store.get(), [&] { seen.append(store->conversations().size()); });
    // The receiver is destroyed before the load ends, so its callback has to be dropped, not run.
    auto gone = std::make_unique<QObject>();
    bool ranForGone = false;
    store->untilLoaded(gone.get(), [&] { ranForGone = true; });
    gone.reset();
    // The spies are attached before the gate opens; a signal emitted earlier than that would not
    // be counted.
    QSignalSpy loaded(store.get(), &AssistantStore::loadingChanged);
    QSignalSpy conversationsChanged(store.get(), &AssistantStore::conversationsChanged);
    QVERIFY(seen.isEmpty());

    gate.open();
    // The retrying check runs the event loop, which is how the store gets to hear that the decode
    // has landed.
    QTRY_VERIFY_WITH_TIMEOUT(!store->loading(), 60000);
    QCOMPARE(loaded.count(), 1);
    QVERIFY(conversationsChanged.count() >= 1);
    const StoreOutcome outcome = outcomeOf(world, *store);
    QCOMPARE(seen, QList<qsizetype>{outcome.conversations.size()});
    QVERIFY(!ranForGone);
    compareOutcomes(outcome, plain);
    // A check that fails inside compareOutcomes returns from that helper only, so the failure has
    // to be asked for here to stop the test.
    if (QTest::currentTestFailed())
        return;
    // Once loaded, untilLoaded runs at once.
    bool atOnce = false;
    store->untilLoaded(store.get(), [&] { atOnce = true; });
    QVERIFY(atOnce);
}

// Asks for a save while the decode is held, checks that the file keeps its bytes, then opens the
// gate and waits for that same save to report success. No second save is asked for.
void StoreLoadingTest::noWriteWhileLoading()
{
    LoadingLibrary at(StoreFixture::manyConversations(30, QStringLiteral("titre ")));
    // References to the members, so store is still null here and becomes usable once startLoading
    // has filled it.
    auto &[world, library, gate, store] = at;
    const QByteArray before = world.readFile(world.libraryPath());
    at.startLoading();
    QVERIFY(store->loading());
    sendFromWelcome(*store);
    bool written = false;
    store->save(true, [&](bool ok) { written = ok; });
    // Whatever the saver was handed has been written by now.
    QCoro::waitFor(store->writesFinished());
    // The wait above ran the event loop, so this also makes sure that the load did not end under
    // it, which would void the two checks that follow.
    QVERIFY(store->loading());
    QVERIFY(!written);
    QCOMPARE(world.readFile(world.libraryPath()), before);

    // The save asked for meanwhile writes the whole library once it is in.
    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(written, 60000);
    const QList<Conversation> saved = fileConversations(world);
    // With 30 conversations in the file, 31 are expected: the one made meanwhile at index 0, then
    // the 30 in their old order.
    QCOMPARE(saved.size(), library.size() + 1);
    QCOMPARE(saved.first().title, QStringLiteral("Pendant le chargement"));
    QCOMPARE(saved.mid(1), library);
    // Equal generations mean that no change is left unsaved.
    QCOMPARE(store->generation(), store->savedGeneration());
}

// The library lands after the first paint, whose fold saw only the
// placeholder: the messages the launch left to be built are built, and the
// parsed file they came from let go, without anyone reading them.
void StoreLoadingTest::messagesInAfterThePaintAreBuilt()
{
    LoadingLibrary at(StoreFixture::manyConversations(30, QStringLiteral("titre ")));
    auto &[world, library, gate, store] = at;
    at.startLoading();
    QVERIFY(store->loading());
    store->foldInBackground(); // the first paint
    // The fold has to end before the gate opens; otherwise it could meet the library itself and
    // the test would no longer show who builds the messages afterwards.
    QTRY_VERIFY(!store->isFolding());
    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(!store->loading(), 60000);
    // Counts by isPending alone. Reading a list would build it, and the count would then reach 0
    // through the test's own doing.
    const auto pending = [&store] {
        const QList<Conversation> conversations = store->conversations();
        return std::count_if(conversations.cbegin(), conversations.cend(),
                             [](const Conversation &c) { return c.messages.isPending(); });
    };
    QTRY_COMPARE_WITH_TIMEOUT(pending(), 0, 60000);
    // Comes after the count has reached 0, because comparing reads the messages. Only the first 30
    // entries are compared, so anything standing after the file's conversations is left aside.
    QCOMPARE(store->conversations().mid(0, library.size()), library);
}

// Makes a project and a conversation during the load, then checks the merge twice: in memory once
// the load has ended, and in the file after a save.
void StoreLoadingTest::whatIsMadeMeanwhileJoinsTheLibrary()
{
    LoadingLibrary at(StoreFixture::manyConversations(20, QStringLiteral("titre ")),
                      {Project(QStringLiteral("Ancien projet"))});
    auto &[world, library, gate, store] = at;
    at.startLoading();
    QVERIFY(store->loading());
    store->createProject(QStringLiteral("Nouveau projet"), QString());
    sendFromWelcome(*store);
    // Taken before the gate opens, to check that the landing does not move the selection.
    const QUuid sent = *store->selectedID();
    QList<qsizetype> seen;
    store->untilLoaded(store.get(), [&] { seen.append(store->conversations().size()); });

    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(!store->loading(), 60000);
    // The conversation in use stays shown, newest first, and nothing of the
    // file is lost.
    QCOMPARE(store->selectedID(), sent);
    QCOMPARE(store->conversations().first().id, sent);
    QCOMPARE(store->conversations().first().messages.size(), 1);
    QList<Conversation> rest = store->conversations().mid(1);
    // A conversation without messages is left out, so that an unused new one does not count as a
    // difference. The 20 from the file must remain, whole and in order.
    rest.removeIf([](const Conversation &conversation) { return conversation.messages.isEmpty(); });
    QCOMPARE(rest, library);
    QStringList projectNames;
    for (const Project &each : store->projects())
        projectNames.append(each.name);
    // On failure the message lists the project names found, as the condition alone would not tell
    // which is absent.
    QVERIFY2(projectNames.contains(QStringLiteral("Nouveau projet")) &&
                 projectNames.contains(QStringLiteral("Ancien projet")),
             qPrintable(projectNames.join(QLatin1Char(','))));
    // One entry, equal to the final size: the callback ran once and after the two parts had been
    // joined.
    QCOMPARE(seen, QList<qsizetype>{store->conversations().size()});
    // The change was made before the library landed, and must still be reported to a reader that
    // starts from generation 0.
    QVERIFY(store->changesSince(0).conversations.contains(sent));
    // Saved as a whole, what was made meanwhile included.
    store->save();
    // The save is not taken as finished when save() returns, so the file is read only after this
    // wait.
    store->waitForSaves();
    QCOMPARE(store->generation(), store->savedGeneration());
    const Library saved = Library::decode(world.readFile(world.libraryPath()));
    QCOMPARE(saved.conversations, store->conversations());
    QCOMPARE(saved.projects, store->projects());
}

void StoreLoadingTest::quitDuringTheLoad_data()
{
    QTest::addColumn<bool>("sent");
    QTest::newRow("nothing done meanwhile") << false;
    QTest::newRow("a question sent meanwhile") << true;
}

// Opens the gate but does not go back to the event loop, so stopAll and waitForSaves have to bring
// the load to its end themselves. The file is then either untouched or holds the question as well.
void StoreLoadingTest::quitDuringTheLoad()
{
    QFETCH(bool, sent);
    LoadingLibrary at(StoreFixture::manyConversations(30, QStringLiteral("titre ")));
    auto &[world, library, gate, store] = at;
    const QByteArray before = world.readFile(world.libraryPath());
    at.startLoading();
    QVERIFY(store->loading());
    if (sent)
        sendFromWelcome(*store);
    gate.open();
    // The quit's steps, before the store has heard of the landing.
    QVERIFY(store->loading());
    store->stopAll();
    store->waitForSaves();
    QVERIFY(!store->loading());
    QCOMPARE(store->generation(), store->savedGeneration());
    // The store is destroyed before the file is read, so a write made on its way out would show
    // too.
    store.reset();
    if (!sent) {
        // Compared byte for byte: with nothing done, even a rewrite of the same library in another
        // form would fail.
        QCOMPARE(world.readFile(world.libraryPath()), before);
        return;
    }
    const QList<Conversation> saved = fileConversations(world);
    QCOMPARE(saved.size(), library.size() + 1);
    QCOMPARE(saved.first().messages.size(), 1);
    QCOMPARE(saved.mid(1), library);
}

void StoreLoadingTest::scheduledResultsWaitForTheLoad()
{
    QList<Conversation> conversations = StoreFixture::manyConversations(10, QStringLiteral("titre "));
    // Gives the record in the library a title that differs from the name in its result file, so
    // that an import overwriting it would be noticed.
    conversations[4].title = QStringLiteral("Renommée depuis");
    LoadingLibrary at(conversations);
    auto &[world, library, gate, store] = at;
    // One result already in the library (its file left by a removal that
    // failed), one new.
    auto resultFile = [&](const QUuid &id, const QString &name) {
        ScheduledResult result;
        result.id = id;
        result.taskID = QUuid::createUuid();
        result.name = name;
        result.prompt = QStringLiteral("Fais le point");
        result.text = QStringLiteral("Voici le point");
        result.engine = QStringLiteral("gpt");
        result.completedAt = 123.5;
        const QString path = world.xdg.dataFolder() + QStringLiteral("/ScheduledResults/") +
                             id.toString(QUuid::WithoutBraces) + QStringLiteral(".json");
        world.writeFile(path, QJsonDocument(result.toJson()).toJson());
        return path;
    };
    // Uses the id of a conversation the library already holds; that shared id is what makes this
    // result a known one.
    const QString known = resultFile(library[4].id, QStringLiteral("Tâche"));
    const QUuid added = QUuid::createUuid();
    const QString fresh = resultFile(added, QStringLiteral("Nouvelle tâche"));
    at.startLoading();
    QVERIFY(store->loading());

    // Called once, during the load. The files must stay for now, since a result can be recognised
    // as known only when the whole library is there.
    store->importScheduledResults();
    QCOMPARE(store->conversations().size(), 1);
    QVERIFY(QFile::exists(known));
    QVERIFY(QFile::exists(fresh));

    gate.open();
    // The import is not called again, so the removal of both files shows that the earlier request
    // was carried out after the load.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(fresh) && !QFile::exists(known), 60000);
    QList<QUuid> ids;
    for (const Conversation &conversation : store->conversations())
        ids.append(conversation.id);
    // Each id exactly once: the new result was added, and the known one was not added a second
    // time.
    QCOMPARE(ids.count(added), 1);
    QCOMPARE(ids.count(library[4].id), 1);
    const auto kept = std::find_if(store->conversations().cbegin(), store->conversations().cend(),
                                   [&](const Conversation &c) { return c.id == library[4].id; });
    // The whole record is compared, so the title given above must survive and no message may have
    // been added.
    QCOMPARE(*kept, library[4]);
    store->waitForSaves();
    QCOMPARE(Library::decode(world.readFile(world.libraryPath())).conversations, store->conversations());
}

void StoreLoadingTest::savesFinishedWaitsForTheLoad()
{
    LoadingLibrary at(StoreFixture::manyConversations(30, QStringLiteral("titre ")));
    auto &[world, library, gate, store] = at;
    at.startLoading();
    QVERIFY(store->loading());
    sendFromWelcome(*store);
    store->save();
    // What the file held, and whether the store was still loading, when the
    // wait ended.
    std::optional<std::pair<bool, qsizetype>> ended;
    // Everything comes in as a parameter because a coroutine keeps its parameters in its own
    // frame, while captures would live in the lambda object.
    auto waiting = [](AssistantStore *store, std::optional<std::pair<bool, qsizetype>> &ended,
                      StoreFixture &world) -> QCoro::Task<void> {
        co_await store->savesFinished();
        // Recorded at the moment the wait ends, not later, so a wait that ended too early would
        // leave true or a smaller count here.
        ended = {store->loading(), fileConversations(world).size()};
    };
    // A QCoro task starts at once and runs to its first suspension, so the wait is already under
    // way when the next line runs. The variable keeps hold of it.
    QCoro::Task<void> task = waiting(store.get(), ended, world);
    // The save waits for the library: nothing reaches the worker meanwhile.
    QCoro::waitFor(store->writesFinished());
    QVERIFY(!ended);
    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(ended.has_value(), 60000);
    QCOMPARE(ended->first, false);
    // 30 from the file and the question sent meanwhile: 31 were on disk when the wait ended.
    QCOMPARE(ended->second, library.size() + 1);
    // A store that goes while loading ends the wait too, and writes nothing.
    HeldLibraryDecode second;
    // The second gate is never opened, so only the destruction of this store can end the wait on
    // it.
    auto goes = makeLoadingStore(world, second);
    QVERIFY(goes->loading());
    bool over = false;
    // After the wait it touches only the flag: the store it was given no longer exists by then.
    auto waitingOnGone = [](AssistantStore *store, bool &over) -> QCoro::Task<void> {
        co_await store->savesFinished();
        over = true;
    };
    QCoro::Task<void> other = waitingOnGone(goes.get(), over);
    goes.reset();
    QTRY_VERIFY_WITH_TIMEOUT(over, 60000);
}

void StoreLoadingTest::wholeLibraryWorkWaitsForTheLoad_data()
{
    QTest::addColumn<QString>("work");
    // The test branches on these keys; a key it does not compare with falls to the last branch,
    // the background import.
    QTest::newRow("export of the library") << "export";
    QTest::newRow("a conversation already there imported again") << "conversation";
    QTest::newRow("an archive already there imported again") << "archive";
    QTest::newRow("the same in the background") << "background archive";
}

// Starts one piece of work during the load, checks that it had no effect yet, then opens the gate
// and checks that it was done against the whole library.
void StoreLoadingTest::wholeLibraryWorkWaitsForTheLoad()
{
    QFETCH(QString, work);
    QList<Conversation> conversations = StoreFixture::manyConversations(30, QStringLiteral("titre "));
    // These two source ids are what the imports must recognise: the conversation import passes
    // "codex-thread" as it stands, while the archive's chat "c2" has to match "export:c2".
    conversations[7].sourceID = QStringLiteral("codex-thread");
    conversations[12].sourceID = QStringLiteral("export:c2");
    LoadingLibrary at(conversations);
    auto &[world, library, gate, store] = at;
    at.startLoading();
    QVERIFY(store->loading());
    PresetFilePanels panels;
    const QString target = world.xdg.root() + QStringLiteral("/export.json");
    // The answer to the save panel is set beforehand, and proposedNames records the requests, so
    // an empty list shows that nothing was asked.
    panels.saveLocation = target;
    ExportArchive archive;
    archive.conversations = {ExportArchive::Chat{QStringLiteral("c2"),
                                                 QStringLiteral("Déjà importée"),
                                                 {{QStringLiteral("user"), QStringLiteral("Encore ?")}},
                                                 std::nullopt,
                                                 std::nullopt}};
    // Has no value until the background import returns. The test waits for a value but does not
    // compare it.
    std::optional<bool> applied;
    const QSet<QString> chosen{QStringLiteral("c2")};
    // The archive and the selection are taken by value, so the coroutine has its own copies to use
    // after it has been suspended. The flag is a reference and must outlive the task.
    auto inTheBackground = [](AssistantStore *store, ExportArchive archive, QSet<QString> chosen,
                              std::optional<bool> &applied) -> QCoro::Task<void> {
        applied = co_await store->importArchiveInBackground(archive, chosen, true, Cancellation::Token(), {});
    };
    // Optional, as only one row starts a task. It is declared out here so that the task is held
    // until the end of the test.
    std::optional<QCoro::Task<void>> background;
    if (work == QLatin1String("export"))
        store->exportProject(true);
    else if (work == QLatin1String("conversation"))
        store->importConversation(QStringLiteral("Encore"), {{QStringLiteral("user"), QStringLiteral("Encore ?")}},
                                  QStringLiteral("Codex"), QStringLiteral("codex-thread"));
    else if (work == QLatin1String("archive"))
        store->importArchive(archive, chosen, true);
    else
        background.emplace(inTheBackground(store.get(), archive, chosen, applied));
    // Nothing is asked or added for a part of the library.
    QVERIFY(panels.proposedNames.isEmpty());
    QVERIFY(!QFile::exists(target));
    QCOMPARE(store->conversations().size(), 1);
    QVERIFY(store->conversations().first().messages.isEmpty());

    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(!store->loading(), 60000);
    // The end of the load only lets the import go on; it may return later, so its own end is
    // awaited too.
    if (background)
        QTRY_VERIFY_WITH_TIMEOUT(applied.has_value(), 60000);
    if (work == QLatin1String("export")) {
        QCOMPARE(panels.proposedNames, QStringList{QStringLiteral("Bibliothèque.json")});
        QCOMPARE(Library::decode(world.readFile(target)).conversations, library);
        return;
    }
    // Found in the whole library: not added a second time, and shown.
    QCOMPARE(store->selectedID(), std::optional<QUuid>(library[work == QLatin1String("conversation") ? 7 : 12].id));
    QList<Conversation> held = store->conversations();
    held.removeIf([](const Conversation &conversation) { return conversation.messages.isEmpty(); });
    // A second copy would make 31 conversations with messages instead of 30, and a message added
    // to the existing one would also differ.
    QCOMPARE(held, library);
    store->waitForSaves();
    QList<Conversation> saved = fileConversations(world);
    saved.removeIf([](const Conversation &conversation) { return conversation.messages.isEmpty(); });
    QCOMPARE(saved, library);
}

void StoreLoadingTest::emptyingTheTrashDuringTheLoad_data()
{
    // Which of the trash the user confirmed: the file's, the one trashed
    // meanwhile, or both.
    QTest::addColumn<bool>("fileTrash");
    QTest::addColumn<bool>("trashedMeanwhile");
    QTest::newRow("the trash of the file") << true << false;
    QTest::newRow("a conversation trashed meanwhile") << false << true;
    QTest::newRow("both") << true << true;
}

// Confirms a set of ids while the decode is held and checks that the removal is applied later, to
// exactly that set, wherever each conversation came from.
void StoreLoadingTest::emptyingTheTrashDuringTheLoad()
{
    QFETCH(bool, fileTrash);
    QFETCH(bool, trashedMeanwhile);
    QList<Conversation> conversations = StoreFixture::manyConversations(30, QStringLiteral("titre "));
    QSet<QUuid> inTheFileTrash;
    for (const int index : {3, 11, 27}) {
        // A time of trashing is what puts a conversation in the trash: indexes 3, 11 and 27 get
        // 1003, 1011 and 1027.
        conversations[index].trashedAt = 1000.0 + index;
        inTheFileTrash.insert(conversations[index].id);
    }
    LoadingLibrary at(conversations);
    auto &[world, library, gate, store] = at;
    at.startLoading();
    QVERIFY(store->loading());
    // One made and trashed meanwhile, one made and kept.
    sendFromWelcome(*store);
    const QUuid meanwhile = *store->selectedID();
    // Trashing has to move the selection elsewhere, or the next question would go into the trashed
    // conversation; the comparison of the two ids below checks this.
    store->trashConversation(meanwhile);
    sendFromWelcome(*store);
    const QUuid kept = *store->selectedID();
    QVERIFY(kept != meanwhile);
    QSet<QUuid> confirmed;
    if (fileTrash)
        confirmed += inTheFileTrash;
    if (trashedMeanwhile)
        confirmed.insert(meanwhile);
    const QByteArray before = world.readFile(world.libraryPath());

    // Back at once: the window does not wait for the decode, still held.
    QCOMPARE(store->emptyTrash(confirmed), 0);
    QVERIFY(store->loading());
    // Nothing of the library is written, nor lost, meanwhile.
    QCOMPARE(world.readFile(world.libraryPath()), before);
    QVERIFY(idsOf(store->conversations()).contains(meanwhile));

    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(!store->loading(), 60000);
    // Emptied of what was confirmed, once the library is in.
    QSet<QUuid> expected = idsOf(library) + QSet<QUuid>{meanwhile, kept};
    // From 30 + 2 = 32 ids, the rows leave 29 (three of the file's removed), 31 (one removed) and
    // 28 (four removed). An extra empty conversation would fail the comparison too.
    expected -= confirmed;
    // Retried, because the emptying may finish after loading has turned false.
    QTRY_COMPARE_WITH_TIMEOUT(idsOf(store->conversations()), expected, 60000);
    // Trash that was not confirmed stays in the trash: in the first row the conversation trashed
    // meanwhile, in the second the three from the file, in the third none.
    QCOMPARE(store->trashedConversationIDs(), (inTheFileTrash + QSet<QUuid>{meanwhile}) - confirmed);
    QVERIFY(!store->errorMessage());
    store->save();
    store->waitForSaves();
    QCOMPARE(idsOf(fileConversations(world)), expected);
    // The ids alone would not show a changed order or altered content, so the records are compared
    // as well.
    QCOMPARE(fileConversations(world), store->conversations());
}

// Runs the tests with a QCoreApplication: there is an event loop for the retried checks and the
// coroutines, but no display is needed.
QTEST_GUILESS_MAIN(StoreLoadingTest)
#include "StoreLoadingTest.moc"
