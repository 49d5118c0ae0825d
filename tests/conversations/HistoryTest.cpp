/*
 * Drives an AssistantStore through archiving, trashing, restoring, moving and emptying the trash,
 * and compares its memory with the library file. A test writes a library through StoreFixture,
 * makes a store on it, acts, then calls waitForSaves before it reads the file or counts change
 * notices, since saving is not finished when a call returns. Most of the tests concern emptyTrash:
 * it deletes the confirmed ids that are still in the trash, and when it cannot write, it throws
 * and leaves everything as it was. Running answers, a reset and scheduled results are each set
 * against it as well.
 */
#include "tests/conversations/OperationsFixture.h"

#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/schedule/ScheduledResult.h"
#include "Tavrel/sync/DataChangedNotifier.h"

#include <QDir>
#include <QSignalSpy>

using namespace Operations;

class HistoryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void archiveTogglesAndMovesTheSelection();
    void trashingTheOnlyConversationCreatesANewOne();
    void restoreBringsBackIntoTheArchive();
    void openHistoryKeepsTheDraft();
    void moveNeverTouchesTheDate();
    void emptyTrashDeletesOnlyConfirmedTrash();
    void emptyTrashWriteFailureChangesNothing();
    void emptyTrashKeepsAnUnreadableLibrary();
    void emptyTrashStopsARunningAnswer();
    void emptyTrashDoesNothingWhileResetting();
    void emptiedConversationsNeverComeBack();
    void emptyTrashSelectsTheRemainingTrash();
};

namespace {

// Makes a conversation with one user message, so it does not count as empty. The date matters for
// the selection: the tests expect the highest one in the list to be selected first. A trashed
// conversation gets the same value as its trashing date.
Conversation dated(const QString &title, double updated, bool trashed = false, bool archived = false)
{
    Conversation c = StoreFixture::conversation(title, {message(QStringLiteral("user"), title)});
    c.updated = updated;
    if (trashed)
        c.trashedAt = updated;
    // Left unset unless asked for, because absent and false are distinct values of this optional.
    if (archived)
        c.archived = true;
    return c;
}

// Looks in the store's memory only; what was saved has to be checked in the file.
bool has(const AssistantStore &store, const QUuid &id)
{
    return std::any_of(store.conversations().cbegin(), store.conversations().cend(),
                       [&](const Conversation &c) { return c.id == id; });
}

} // namespace

void HistoryTest::archiveTogglesAndMovesTheSelection()
{
    // Declared before the store and so destroyed after it: the store works in the fixture's
    // folders until its end. The library must also be written before makeStore, which already
    // selects from it.
    StoreFixture world;
    world.markMigrated();
    const Conversation a = dated(QStringLiteral("A"), 300);
    const Conversation b = dated(QStringLiteral("B"), 200);
    world.writeLibrary({a, b});
    auto store = world.makeStore();
    QCOMPARE(store->selectedID(), a.id);

    // An archived conversation leaves the active list, so the selection cannot stay on it and goes
    // to B. The same call made again takes it back out of the archive.
    store->archiveConversation(a.id);
    QCOMPARE(store->conversations().at(0).archived, std::optional<bool>(true));
    QCOMPARE(store->selectedID(), b.id);
    store->archiveConversation(a.id);
    // Un-archiving is stored as false, not as absent.
    QCOMPARE(store->conversations().at(0).archived, std::optional<bool>(false));
    store->waitForSaves();
    QCOMPARE(Library::decode(world.readFile(world.libraryPath())).conversations.at(0).archived,
             std::optional<bool>(false));
}

void HistoryTest::trashingTheOnlyConversationCreatesANewOne()
{
    StoreFixture world;
    world.markMigrated();
    const Conversation only = dated(QStringLiteral("seule"), 100);
    world.writeLibrary({only});
    auto store = world.makeStore();
    store->trashConversation(only.id);
    // The trashed conversation is still in the list, now at index 1, behind the new empty one that
    // took the selection.
    QCOMPARE(store->conversations().size(), 2);
    QVERIFY(store->selectedID() != only.id);
    QVERIFY(store->selected()->messages.isEmpty());
    QVERIFY(store->conversations().at(1).trashedAt);
    store->waitForSaves();
    QCOMPARE(Library::decode(world.readFile(world.libraryPath())).conversations.size(), 2);
}

void HistoryTest::restoreBringsBackIntoTheArchive()
{
    StoreFixture world;
    world.markMigrated();
    const Conversation keep = dated(QStringLiteral("active"), 300);
    const Conversation archived = dated(QStringLiteral("archivée"), 200, false, true);
    world.writeLibrary({keep, archived});
    auto store = world.makeStore();
    store->trashConversation(archived.id);
    // A random project, to which no conversation belongs. Left in place, this filter would hide
    // the restored conversation, so restoring has to clear it.
    store->setProjectFilter(QUuid::createUuid());
    store->restoreConversation(archived.id);
    // Being trashed did not clear the archived flag, so the conversation returns to the archive
    // and the history switches there to show it selected.
    QCOMPARE(store->historyMode(), QStringLiteral("archive"));
    QCOMPARE(store->projectFilter(), std::nullopt);
    QCOMPARE(store->selectedID(), archived.id);
    QCOMPARE(store->conversations().at(1).archived, std::optional<bool>(true));
    QVERIFY(!store->conversations().at(1).trashedAt);
}

void HistoryTest::openHistoryKeepsTheDraft()
{
    StoreFixture world;
    world.markMigrated();
    const Conversation a = dated(QStringLiteral("A"), 300);
    world.writeLibrary({a});
    auto store = world.makeStore();
    store->setDraft(QStringLiteral("pas encore envoyé"));
    store->setSearch(QStringLiteral("x"));
    // The trash is empty, so nothing is selected and the draft shown is empty. The text typed for
    // A is kept with A and returns when A is selected again; the search is not kept.
    store->openHistory(QStringLiteral("trash"));
    QCOMPARE(store->selectedID(), std::nullopt);
    QCOMPARE(store->draft(), QString());
    QCOMPARE(store->search(), QString());
    store->openHistory(QStringLiteral("active"));
    QCOMPARE(store->selectedID(), a.id);
    QCOMPARE(store->draft(), QStringLiteral("pas encore envoyé"));
}

void HistoryTest::moveNeverTouchesTheDate()
{
    StoreFixture world;
    world.markMigrated();
    const Conversation a = dated(QStringLiteral("A"), 300);
    world.writeLibrary({a});
    auto store = world.makeStore();
    QSignalSpy saves(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);
    // Neither id is known to the store, so nothing changes and no notice goes out.
    store->moveConversation(QUuid::createUuid(), QUuid::createUuid());
    store->waitForSaves();
    QCOMPARE(saves.count(), 0);
    const QUuid project = QUuid::createUuid();
    store->moveConversation(a.id, project);
    store->waitForSaves();
    QCOMPARE(saves.count(), 1);
    QCOMPARE(store->conversations().at(0).projectID, project);
    // The date decides the place in the list, so filing a conversation under a project must not
    // make it look recent.
    QCOMPARE(store->conversations().at(0).updated, 300.0);
}

void HistoryTest::emptyTrashDeletesOnlyConfirmedTrash()
{
    StoreFixture world;
    world.markMigrated();
    const Conversation active = dated(QStringLiteral("active"), 300);
    const Conversation trashed = dated(QStringLiteral("corbeille"), 200, true);
    const Conversation late = dated(QStringLiteral("tard"), 100);
    world.writeLibrary({active, trashed, late});
    auto store = world.makeStore();
    QSignalSpy posts(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);
    // Any save still pending must land first, or the bytes kept for comparison could change for
    // reasons unrelated to the trash.
    store->waitForSaves();
    const QByteArray before = world.readFile(world.libraryPath());

    // Confirmed ids that are no longer (or not yet) in the trash stay.
    QCOMPARE(store->emptyTrash({active.id}), 0);
    store->waitForSaves();
    QCOMPARE(world.readFile(world.libraryPath()), before);
    QCOMPARE(posts.count(), 0);

    store->trashConversation(late.id);
    store->waitForSaves();
    // Drops the notice caused by trashing, so that the count below is that of emptyTrash alone.
    posts.clear();
    // Three cases at once: one id is confirmed and in the trash, and goes; the active one is
    // confirmed but not in the trash, and stays; the late one is in the trash but was not
    // confirmed, and stays. That makes one deletion and leaves two of three conversations in the
    // file.
    QCOMPARE(store->emptyTrash({trashed.id, active.id}), 1);
    store->waitForSaves();
    QCOMPARE(posts.count(), 1);
    QVERIFY(!has(*store, trashed.id));
    QVERIFY(has(*store, late.id));
    const Library saved = Library::decode(world.readFile(world.libraryPath()));
    QCOMPARE(saved.conversations.size(), 2);
}

// The library cannot be read, nor moved aside: its folder's path is so long
// that the name it would be kept under is past the system's limit.
void HistoryTest::emptyTrashKeepsAnUnreadableLibrary()
{
    StoreFixture world;
    world.markMigrated();
    QString folder = world.xdg.root();
    // "/library.json" takes 13 characters, so the folder must be 4057 long for the file's path to
    // reach 4070. Linux allows 4095 bytes before the terminator: the file itself can be opened,
    // with 25 bytes to spare for a longer name.
    const qsizetype wanted = 4070 - qsizetype(qstrlen("/library.json"));
    // Each turn adds a slash and at most 200 letters, which keeps a folder name under the usual
    // limit of 255 bytes. The min makes the last turn end exactly at the wanted length: from 4000
    // it adds the slash and 56 letters.
    while (folder.size() < wanted)
        folder += QLatin1Char('/') + QString(std::min<qsizetype>(200, wanted - folder.size() - 1), QLatin1Char('d'));
    QVERIFY(QDir().mkpath(folder));
    const QString library = folder + QStringLiteral("/library.json");
    QCOMPARE(library.size(), 4070);
    world.writeFile(library, "{ pas une bibliothèque");
    AssistantStore::Environment environment = world.environment();
    environment.storageFolder = folder;
    AssistantStore store(environment);
    QVERIFY(store.errorMessage());

    // The store still works in memory after the failed load, which lets the test fill a trash
    // without a readable library.
    store.newConversation();
    const QUuid id = *store.selectedID();
    store.trashConversation(id);
    QVERIFY(store.trashedConversationIDs().contains(id));
    // Saving here would write over a file that could be neither read nor kept elsewhere. The call
    // must therefore throw, leave the conversation in the trash and leave the file's bytes alone.
    QVERIFY_THROWS_EXCEPTION(FileError, store.emptyTrash({id}));
    QVERIFY(store.trashedConversationIDs().contains(id));
    QCOMPARE(world.readFile(library), QByteArray("{ pas une bibliothèque"));
}

void HistoryTest::emptyTrashWriteFailureChangesNothing()
{
    StoreFixture world;
    world.markMigrated();
    const Conversation active = dated(QStringLiteral("active"), 300);
    const Conversation trashed = dated(QStringLiteral("corbeille"), 200, true);
    world.writeLibrary({active, trashed});
    auto store = world.makeStore();
    store->openHistory(QStringLiteral("trash"));
    QCOMPARE(store->selectedID(), trashed.id);
    store->setDraft(QStringLiteral("brouillon"));
    bool cancelled = false;
    // Gives the trashed conversation a running answer, so the test can see whether a failed
    // emptyTrash stops it too early.
    auto task = startAnswer(*store, trashed.id, true, &cancelled);
    store->waitForSaves();
    const QByteArray before = world.readFile(world.libraryPath());
    const QList<Conversation> memoryBefore = store->conversations();
    QSignalSpy posts(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);

    bool threw = false;
    {
        // Lives just for the emptyTrash call. The outcome is kept in threw and checked after the
        // block, when the limit is gone.
        FileSizeLimit limit;
        try {
            store->emptyTrash({trashed.id});
        } catch (const FileError &) {
            threw = true;
        }
    }
    QVERIFY(threw);
    // Memory, selection, draft and the running answer must all be untouched. So nothing may be
    // dropped or cancelled for good before the write has succeeded.
    QCOMPARE(store->conversations(), memoryBefore);
    QCOMPARE(store->selectedID(), trashed.id);
    QCOMPARE(store->draft(), QStringLiteral("brouillon"));
    QVERIFY(store->runningIDs().contains(trashed.id));
    QVERIFY(store->computerRunningIDs().contains(trashed.id));
    QVERIFY(!task->isCancelled());
    store->waitForSaves();
    QCOMPARE(posts.count(), 0);
    QCOMPARE(world.readFile(world.libraryPath()), before);
    // The answer is still running and holds a pointer to cancelled, so it has to finish before
    // this function returns.
    store->stopConversation(trashed.id);
    QTRY_VERIFY(task->isFinished());
}

void HistoryTest::emptyTrashStopsARunningAnswer()
{
    StoreFixture world;
    world.markMigrated();
    const Conversation active = dated(QStringLiteral("active"), 300);
    const Conversation trashed = dated(QStringLiteral("corbeille"), 200, true);
    world.writeLibrary({active, trashed});
    auto store = world.makeStore();
    bool cancelled = false;
    auto task = startAnswer(*store, trashed.id, true, &cancelled);
    QVERIFY(world.wakeLock.isHeld());

    QCOMPARE(store->emptyTrash({trashed.id}), 1);
    // Gone from the running sets at once, before the answer's own clean-up.
    QVERIFY(!store->runningIDs().contains(trashed.id));
    QVERIFY(!store->computerRunningIDs().contains(trashed.id));
    QVERIFY(task->isCancelled());
    QVERIFY(!world.wakeLock.isHeld());
    // Turns the event loop so that the cancelled answer can run its clean-up, which is what sets
    // the flag. The checks above come before that on purpose: they must hold as soon as emptyTrash
    // returns.
    QTRY_VERIFY(task->isFinished());
    QVERIFY(cancelled);
    QVERIFY(!has(*store, trashed.id));
}

void HistoryTest::emptyTrashDoesNothingWhileResetting()
{
    StoreFixture world;
    world.markMigrated();
    const Conversation active = dated(QStringLiteral("active"), 300);
    const Conversation trashed = dated(QStringLiteral("corbeille"), 200, true);
    world.writeLibrary({active, trashed});
    auto store = world.makeStore();
    bool done = false;
    // The pointers are passed as parameters because a coroutine copies these into its frame.
    // Captures would live in the temporary lambda, which is gone at the end of this statement
    // while the coroutine may still be suspended.
    [](AssistantStore *s, bool *flag) -> QCoro::Task<void> {
        co_await s->prepareForReset();
        *flag = true;
    }(store.get(), &done);
    QTRY_VERIFY(done);
    // The reset erases the library; emptying the trash must not write it back.
    QFile::remove(world.libraryPath());
    // A return of 0 with the conversation still in memory shows that the call was refused as a
    // whole; deleting it would have meant saving the library again.
    QCOMPARE(store->emptyTrash({trashed.id}), 0);
    QVERIFY(!QFile::exists(world.libraryPath()));
    QVERIFY(has(*store, trashed.id));
}

void HistoryTest::emptiedConversationsNeverComeBack()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({dated(QStringLiteral("active"), 300)});
    // A scheduled result, imported as a conversation and then deleted for good.
    ScheduledResult result;
    // The imported conversation bears this same id, which is how the test finds it, and the
    // result's file is named after it.
    result.id = QUuid::createUuid();
    result.taskID = QUuid::createUuid();
    result.name = QStringLiteral("Tâche du matin");
    result.prompt = QStringLiteral("Résume");
    result.text = QStringLiteral("Résumé");
    result.engine = QStringLiteral("apple");
    result.completedAt = 700;
    const QString resultPath =
        world.xdg.dataFolder() + QStringLiteral("/ScheduledResults/") + uuidText(result.id) + QStringLiteral(".json");
    world.writeFile(resultPath, QJsonDocument(result.toJson()).toJson());

    {
        auto store = world.makeStore();
        store->importScheduledResults();
        QVERIFY(has(*store, result.id));
        store->trashConversation(result.id);
        QCOMPARE(store->emptyTrash({result.id}), 1);
        // The import must not bring back a conversation that has just been deleted for good.
        store->importScheduledResults();
        QVERIFY(!has(*store, result.id));
    }
    // A result file left behind by an earlier version goes with the conversation
    // too.
    world.writeFile(resultPath, QJsonDocument(result.toJson()).toJson());
    {
        auto store = world.makeStore();
        store->importScheduledResults();
        store->trashConversation(result.id);
        // Puts the file there anew after the import, so that emptyTrash meets one whatever the
        // import did with it. The return of 1 also shows that this store had imported the result.
        QFile::remove(resultPath);
        world.writeFile(resultPath, QJsonDocument(result.toJson()).toJson());
        QCOMPARE(store->emptyTrash({result.id}), 1);
        store->importScheduledResults();
        QVERIFY(!has(*store, result.id));
    }
    // A new store has nothing but the disk to go by, so this shows that the deletion outlasts a
    // restart and that the result file went with it.
    auto restarted = world.makeStore();
    restarted->importScheduledResults();
    QVERIFY(!has(*restarted, result.id));
    QVERIFY(!QFile::exists(resultPath));
}

void HistoryTest::emptyTrashSelectsTheRemainingTrash()
{
    StoreFixture world;
    world.markMigrated();
    const Conversation active = dated(QStringLiteral("active"), 300);
    const Conversation first = dated(QStringLiteral("un"), 200, true);
    const Conversation second = dated(QStringLiteral("deux"), 100, true);
    world.writeLibrary({active, first, second});
    auto store = world.makeStore();
    store->openHistory(QStringLiteral("trash"));
    QCOMPARE(store->selectedID(), first.id);
    store->setDraft(QStringLiteral("perdu avec elle"));
    // The selected conversation is the one deleted. The history stays on the trash and selects
    // what remains there instead of going back to the active list; the draft goes with its
    // conversation, and the next one has none.
    QCOMPARE(store->emptyTrash({first.id}), 1);
    QCOMPARE(store->historyMode(), QStringLiteral("trash"));
    QCOMPARE(store->selectedID(), second.id);
    QCOMPARE(store->draft(), QString());
}

QTEST_GUILESS_MAIN(HistoryTest)
#include "HistoryTest.moc"
