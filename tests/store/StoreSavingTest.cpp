/*
 * Checks when the store writes its library, what the file then holds and when the data-changed
 * signal is posted. The usual path is to change the store, call save, call waitForSaves because
 * the write runs on a worker, and then read the file back. The notifier is one instance shared by
 * the whole process, so a spy is created just before the calls whose signals count. Libraries of
 * 1500 conversations make a write last long enough for later calls to find it under way. Settings
 * go to the preferences and leave the library file alone.
 */
#include "tests/store/StoreFixture.h"
#include "tests/support/FileSizeLimit.h"

#include "Tavrel/sync/DataChangedNotifier.h"

#include <QCoroTask>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

class StoreSavingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void saveWritesTheLibrary_data();
    void saveWritesTheLibrary();
    void nothingIsSavedWhileResetting();
    void failedWriteKeepsTheOldFile_data();
    void failedWriteKeepsTheOldFile();
    void unknownConversationChangesNothing();
    void settingsOperationsPostOnlyWhenSynchronising_data();
    void settingsOperationsPostOnlyWhenSynchronising();
    void destroyingTheStoreFinishesItsSaves_data();
    void destroyingTheStoreFinishesItsSaves();
    void quickChangesAreWrittenOnceBehindTheWriteUnderWay();
    void unreadableLibraryThatStaysIsNeverOverwritten();
    void resetWaitsForTheWriteUnderWay();
    void changeWhileWritingCopiesNoRecords();
};

void StoreSavingTest::saveWritesTheLibrary_data()
{
    // The file is written in both rows. What differs is the notification: one for a local change,
    // none for a change that came from the sync engine.
    QTest::addColumn<bool>("synchronize");
    QTest::addColumn<int>("posted");
    QTest::newRow("synchronising") << true << 1;
    QTest::newRow("from the sync engine") << false << 0;
}

void StoreSavingTest::saveWritesTheLibrary()
{
    QFETCH(bool, synchronize);
    QFETCH(int, posted);
    StoreFixture world;
    world.markMigrated();
    auto store = world.makeStore();
    QList<Conversation> conversations = store->conversations();
    conversations.append(StoreFixture::conversation(QStringLiteral("deuxième"),
                                                    {ChatMessage(QStringLiteral("user"), QStringLiteral("é"))}));
    store->setConversations(conversations);
    store->setAgents({AgentConfig(QStringLiteral("Agent"))});
    // Created after the two setters, so that the count covers the save alone.
    QSignalSpy spy(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);

    store->save(synchronize);
    // Besides waiting for the worker, this reports the finished write on the calling thread: the
    // count below is read without a turn of the event loop in between.
    store->waitForSaves();

    QCOMPARE(spy.count(), posted);
    const QByteArray bytes = world.readFile(world.libraryPath());
    const Library saved = Library::decode(bytes);
    QCOMPARE(saved.conversations, store->conversations());
    // The list is optional in a Library and plain in the store, so the store's side is wrapped to
    // compare like with like.
    QCOMPARE(saved.agents, std::optional<QList<AgentConfig>>(store->agents()));
    QVERIFY(bytes.contains("\n    \"")); // pretty-printed
    // Zeroed first: if stat fails, the mode stays 0 and the comparison below fails instead of
    // reading an undefined value.
    struct stat info {};
    ::stat(QFile::encodeName(world.libraryPath()).constData(), &info);
    // The mask drops the file type bits and keeps the permissions: 0600 is read and write for the
    // owner and nothing for the others.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
    QVERIFY(!store->errorMessage());
}

void StoreSavingTest::nothingIsSavedWhileResetting()
{
    StoreFixture world;
    world.markMigrated();
    auto store = world.makeStore();
    // Puts a file on disk before the reset, so that "unchanged" can be checked against real bytes
    // and not against a missing file.
    store->save(false);
    store->waitForSaves();
    const QByteArray before = world.readFile(world.libraryPath());
    QVERIFY(!before.isEmpty());

    bool done = false;
    // The store and the flag go in as parameters because a coroutine's frame keeps copies of its
    // parameters. Captures would live in the temporary lambda, which is gone after this statement,
    // while the coroutine may resume later.
    [](AssistantStore *s, bool *flag) -> QCoro::Task<void> {
        co_await s->prepareForReset();
        *flag = true;
    }(store.get(), &done);
    // Keeps the event loop turning, which lets the coroutine resume, until the flag is set.
    QTRY_VERIFY(done);
    QVERIFY(store->resetting());

    QSignalSpy spy(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);
    // An edit, an explicit save and the quit's stopAll are tried in turn. With the reset prepared,
    // none of them may touch the file, post a signal or leave an error.
    store->newConversation();
    store->save(true);
    store->stopAll();
    store->waitForSaves();
    QCOMPARE(spy.count(), 0);
    QCOMPARE(world.readFile(world.libraryPath()), before);
    QVERIFY(!store->errorMessage());
    QVERIFY(!store->canSend());
}

void StoreSavingTest::failedWriteKeepsTheOldFile_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("folder not writable") << "folder";
    QTest::newRow("write refused by the system") << "size limit";
    QTest::newRow("a file where the folder was") << "file";
}

void StoreSavingTest::failedWriteKeepsTheOldFile()
{
    QFETCH(QString, failure);
    if (failure == QLatin1String("folder") && ::geteuid() == 0)
        QSKIP("file modes do not stop root; the size-limit row covers the failure path");
    StoreFixture world;
    world.markMigrated();
    auto store = world.makeStore();
    store->save(false);
    store->waitForSaves();
    const QByteArray before = world.readFile(world.libraryPath());
    // Inserted after the old bytes were read, so this conversation exists in memory and not in the
    // file.
    store->insertConversation(0, StoreFixture::conversation(QStringLiteral("jamais écrite")));
    QSignalSpy spy(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);

    const QString folder = world.xdg.dataFolder();
    {
        // Filled in the size-limit row and destroyed with this block, so the limit is gone before
        // the last save of the test, which must succeed.
        std::optional<FileSizeLimit> limit;
        if (failure == QLatin1String("folder")) {
            // Read and search rights without the write right: the library can still be opened, but
            // no entry can be created or renamed in its folder.
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
        } else if (failure == QLatin1String("file")) {
            // The real folder is set aside whole and a plain file takes its name, so the path to
            // the library runs through something that is not a folder. The old library waits under
            // ".kept".
            QVERIFY(QDir().rename(folder, folder + QStringLiteral(".kept")));
            world.writeFile(folder, "pas un dossier");
        } else {
            limit.emplace();
        }
        // The write happens on a worker: the failure must still be there.
        store->save(true);
        store->waitForSaves();
        // Runs for all three failures. In the "file" row the path is still the plain file at this
        // point, and the real folder comes back just below. The folder must be usable again before
        // the old bytes are compared and the next save is tried.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (failure == QLatin1String("file")) {
            QVERIFY(QFile::remove(folder));
            QVERIFY(QDir().rename(folder + QStringLiteral(".kept"), folder));
        }
    }

    QVERIFY(store->errorMessage());
    // The text after the colon depends on what went wrong, so the fixed beginning is compared and
    // no more.
    QVERIFY2(store->errorMessage()->startsWith(QStringLiteral("L’historique n’a pas pu être sauvegardé : ")),
             qPrintable(*store->errorMessage()));
    QCOMPARE(spy.count(), 0);
    QCOMPARE(world.readFile(world.libraryPath()), before);
    // One conversation the store made for itself when it found no file, plus the inserted one: the
    // failed write takes nothing out of memory.
    QCOMPARE(store->conversations().size(), 2);
    // A failed write must not leave a partial or temporary file beside the library.
    QCOMPARE(QDir(world.xdg.dataFolder()).entryList(QDir::Files), QStringList{QStringLiteral("library.json")});

    // The next save writes what memory still holds.
    store->save(true);
    store->waitForSaves();
    QCOMPARE(Library::decode(world.readFile(world.libraryPath())).conversations.size(), 2);
    // The spy has been listening since before the failure, so this total is 0 for the failed save
    // and 1 for this one.
    QCOMPARE(spy.count(), 1);
}

void StoreSavingTest::unknownConversationChangesNothing()
{
    StoreFixture world;
    world.markMigrated();
    auto store = world.makeStore();
    QSignalSpy changed(store.get(), &AssistantStore::changed);
    QSignalSpy posted(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);
    const QUuid unknown = QUuid::createUuid();

    QVERIFY(!store->updateConversation(unknown, [](Conversation &c) { c.title = QStringLiteral("x"); }));
    store->stopConversation(unknown);

    QCOMPARE(changed.count(), 0);
    QCOMPARE(posted.count(), 0);
    // Nothing has been saved in this world, so the file must not exist: building a store does not
    // create it either.
    QVERIFY(!QFile::exists(world.libraryPath()));
}

void StoreSavingTest::settingsOperationsPostOnlyWhenSynchronising_data()
{
    QTest::addColumn<bool>("synchronize");
    QTest::newRow("local change") << true;
    QTest::newRow("applied from another computer") << false;
}

void StoreSavingTest::settingsOperationsPostOnlyWhenSynchronising()
{
    QFETCH(bool, synchronize);
    StoreFixture world;
    world.markMigrated();
    auto store = world.makeStore();
    QSignalSpy posted(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);

    // The two setters take no synchronize argument and post nothing. applySettings posts once for
    // both of them and setInterfaceLanguage once for itself, which gives 2 when synchronising and
    // 0 when not.
    store->setGlobalContext(QStringLiteral("Je m’appelle Ana."));
    store->setTemperature(0.9);
    store->applySettings(synchronize);
    store->setInterfaceLanguage(QStringLiteral("en"), synchronize);

    QCOMPARE(posted.count(), synchronize ? 2 : 0);
    // The preferences must hold the new values in both rows: the argument decides the signal, not
    // whether the setting is kept.
    QCOMPARE(world.preferences().stringValue(QStringLiteral("globalContext")), QStringLiteral("Je m’appelle Ana."));
    QCOMPARE(world.preferences().doubleValue(QStringLiteral("temperature")), 0.9);
    QCOMPARE(world.preferences().stringValue(QStringLiteral("interfaceLanguage")), QStringLiteral("en"));
    QVERIFY(!QFile::exists(world.libraryPath()));
}

void StoreSavingTest::destroyingTheStoreFinishesItsSaves_data()
{
    QTest::addColumn<int>("saves");
    QTest::newRow("one write under way") << 1;
    QTest::newRow("one under way, one waiting") << 2;
}

void StoreSavingTest::destroyingTheStoreFinishesItsSaves()
{
    QFETCH(int, saves);
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary(StoreFixture::manyConversations(1500, QStringLiteral("avant ")));
    auto store = world.makeStore();
    QList<Conversation> expected;
    // Each round renames every conversation and adds one, so an older or half-finished state
    // cannot equal the expected one. After two rounds a seeded title begins with "tour 2 tour 1 "
    // and the list has 1502 entries.
    for (int round = 1; round <= saves; ++round) {
        QList<Conversation> changed = store->conversations();
        for (Conversation &conversation : changed)
            conversation.title = QStringLiteral("tour %1 ").arg(round) + conversation.title;
        changed.append(StoreFixture::conversation(QStringLiteral("ajoutée au tour %1").arg(round)));
        store->setConversations(changed);
        // Not waited for: the second round's save is asked for while the first may still be
        // writing, and the destructor has to finish both.
        store->save(true);
        expected = changed;
    }

    // As the application's quit does: no event loop turn in between.
    store.reset();

    const Library saved = Library::decode(world.readFile(world.libraryPath()));
    QCOMPARE(saved.conversations.size(), 1500 + saves);
    QCOMPARE(saved.conversations, expected);
    QCOMPARE(QDir(world.xdg.dataFolder()).entryList(QDir::Files), QStringList{QStringLiteral("library.json")});
}

void StoreSavingTest::quickChangesAreWrittenOnceBehindTheWriteUnderWay()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary(StoreFixture::manyConversations(1500, QStringLiteral("conversation ")));
    auto store = world.makeStore();
    // Waiting at once, before the worker took the write: a library this large
    // is encoded in parallel, which must not wait on the waiting thread.
    store->save(false);
    store->waitForSaves();
    QSignalSpy posted(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);
    const QUuid id = store->conversations().first().id;

    for (int change = 1; change <= 10; ++change) {
        // The counter is captured by value, so the title belongs to the round that made it: "titre
        // 1" up to "titre 10".
        store->updateConversation(id, [change](Conversation &c) { c.title = QStringLiteral("titre %1").arg(change); });
        store->save(true);
    }
    // Nothing is reported before the interface thread is free again.
    QCOMPARE(posted.count(), 0);
    store->waitForSaves();

    // The first change went to the worker at once; the nine others waited
    // behind it and only the last of them was written.
    QCOMPARE(posted.count(), 2);
    const Library saved = Library::decode(world.readFile(world.libraryPath()));
    QCOMPARE(saved.conversations.first().title, QStringLiteral("titre 10"));
    QCOMPARE(saved.conversations, store->conversations());
    QVERIFY(!store->errorMessage());

    // Waiting again when nothing is left returns at once and reports nothing.
    store->waitForSaves();
    QCOMPARE(posted.count(), 2);
}

// The library cannot be read, nor moved aside: its folder's path is so long
// that the name it would be kept under is past the system's limit.
void StoreSavingTest::unreadableLibraryThatStaysIsNeverOverwritten()
{
    StoreFixture world;
    world.markMigrated();
    QString folder = world.xdg.root();
    // "/library.json" is 13 characters, so the folder must be 4057 long for the library's path to
    // be 4070. Linux allows 4096 bytes with the closing null, which leaves 25 for anything added
    // to the name.
    const qsizetype wanted = 4070 - qsizetype(qstrlen("/library.json"));
    // Each pass adds a slash and up to 200 letters, below the usual limit of 255 for one name. The
    // last pass takes what is left less the slash: with 150 missing it adds the slash and 149
    // letters, so the length lands exactly on the wanted one.
    while (folder.size() < wanted)
        folder += QLatin1Char('/') + QString(std::min<qsizetype>(200, wanted - folder.size() - 1), QLatin1Char('d'));
    QVERIFY(QDir().mkpath(folder));
    const QString library = folder + QStringLiteral("/library.json");
    // The array and the object are never closed, so decoding fails.
    const QByteArray corrupt = "{\"conversations\": [";
    world.writeFile(library, corrupt);
    AssistantStore::Environment environment = world.environment();
    // The rest of the environment stays the fixture's own. The store is built by hand because its
    // folder is not the one the fixture uses.
    environment.storageFolder = folder;
    auto store = std::make_unique<AssistantStore>(environment);
    QVERIFY(store->errorMessage());
    QVERIFY2(store->errorMessage()->contains(QStringLiteral("Il ne sera pas remplacé")),
             qPrintable(*store->errorMessage()));
    QSignalSpy posted(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);

    // The store still takes changes in memory. It is the save that must refuse, and say why.
    store->newConversation();
    store->save(true);
    store->waitForSaves();

    QVERIFY(store->errorMessage());
    QVERIFY2(store->errorMessage()->startsWith(
                 QStringLiteral("L’historique n’a pas pu être sauvegardé : le fichier illisible n’a pas pu être mis")),
             qPrintable(*store->errorMessage()));
    QCOMPARE(world.readFile(library), corrupt);
    QCOMPARE(posted.count(), 0);
    // Destroying a store finishes its saves, so this is one more moment at which the unreadable
    // file could be overwritten.
    store.reset();
    QCOMPARE(world.readFile(library), corrupt);
}

void StoreSavingTest::resetWaitsForTheWriteUnderWay()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary(StoreFixture::manyConversations(1500, QStringLiteral("avant ")));
    auto store = world.makeStore();
    QList<Conversation> changed = store->conversations();
    for (Conversation &conversation : changed)
        conversation.title = QStringLiteral("après ") + conversation.title;
    store->setConversations(changed);
    // Not waited for, so that the reset is asked for while this write is still to be done.
    store->save(true);

    bool done = false;
    [](AssistantStore *s, bool *flag) -> QCoro::Task<void> {
        co_await s->prepareForReset();
        *flag = true;
    }(store.get(), &done);
    // The reset ends after 1500 records have been written, so it gets a minute instead of the
    // default five seconds.
    QTRY_VERIFY_WITH_TIMEOUT(done, 60000);

    // The reset may now erase the folder: nothing is left to land in it.
    const QByteArray bytes = world.readFile(world.libraryPath());
    QCOMPARE(Library::decode(bytes).conversations, changed);
    // The destructor must find nothing left to write: the bytes read before it and after it are
    // the same.
    store.reset();
    QCOMPARE(world.readFile(world.libraryPath()), bytes);
}

// A change made while a large library is written (the answer's engine, a
// streamed piece) must not copy every record on the interface thread: the
// write keeps a list of its own.
void StoreSavingTest::changeWhileWritingCopiesNoRecords()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary(StoreFixture::manyConversations(1500, QStringLiteral("conversation ")));
    auto store = world.makeStore();
    // The write is held where it begins on its worker: a removal's step runs
    // there first.
    QSemaphore writing;
    // Both semaphores start at zero. The first tells this thread that the worker has reached the
    // step; this one holds the worker there until the test lets it go.
    QSemaphore resume;
    // The keeper returns the step to run on the worker, and the step is what blocks. Removing a
    // conversation is what brings it into play, hence the shorter list below.
    store->setRemovalKeeper([&writing, &resume](const AssistantStore::Removals &) -> std::function<void()> {
        return [&writing, &resume] {
            writing.release();
            resume.acquire();
        };
    });
    QList<Conversation> fewer = store->conversations();
    fewer.removeLast();
    store->setConversations(fewer);
    // Qt lists share their storage until one is changed. This gives up the test's own share,
    // without which the check below could not come true.
    fewer = {};
    // Nothing else holds the records (the search's fold takes a list of its own).
    QTRY_VERIFY(store->conversations().isDetached());
    store->save(false);
    // Returns once the worker is inside the step, so the change that follows is sure to meet a
    // write under way.
    writing.acquire();

    // The address of the list's storage. A copy of the records would be made in new storage, so
    // the same address after the change shows that none was made. constData itself does not detach
    // the list.
    const Conversation *records = store->conversations().constData();
    const QUuid id = store->conversations().first().id;
    QVERIFY(store->updateConversation(id, [](Conversation &c) { c.title = QStringLiteral("pendant l’écriture"); }));
    QCOMPARE(store->conversations().constData(), records);
    // Must come before the wait: the worker would otherwise stay in the step and this thread would
    // wait for it without end.
    resume.release();
    store->waitForSaves();

    // The write held the library as it was handed; the change is the next one's.
    QCOMPARE(Library::decode(world.readFile(world.libraryPath())).conversations.size(), 1499);
    // Nothing has been removed since the first write. The step must not run again here, because
    // nobody would release it.
    store->save(false);
    store->waitForSaves();
    QCOMPARE(Library::decode(world.readFile(world.libraryPath())).conversations, store->conversations());
    QVERIFY(!store->errorMessage());
}

QTEST_GUILESS_MAIN(StoreSavingTest)
#include "StoreSavingTest.moc"
