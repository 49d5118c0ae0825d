#include "tests/store/StoreFixture.h"

#include "Tavrel/sync/DataChangedNotifier.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Makes every write beyond a few bytes fail, for root too (file modes do
// not stop root). SIGXFSZ is ignored so the write reports EFBIG instead.
class FileSizeLimit {
public:
    FileSizeLimit()
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    rlimit m_saved{};
    void (*m_handler)(int) = nullptr;
};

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
};

void StoreSavingTest::saveWritesTheLibrary_data()
{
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
    QSignalSpy spy(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);

    store->save(synchronize);

    QCOMPARE(spy.count(), posted);
    const QByteArray bytes = world.readFile(world.libraryPath());
    const Library saved = Library::decode(bytes);
    QCOMPARE(saved.conversations, store->conversations());
    QCOMPARE(saved.agents, std::optional<QList<AgentConfig>>(store->agents()));
    QVERIFY(bytes.contains("\n    \"")); // pretty-printed
    struct stat info {};
    ::stat(QFile::encodeName(world.libraryPath()).constData(), &info);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
    QVERIFY(!store->errorMessage());
}

void StoreSavingTest::nothingIsSavedWhileResetting()
{
    StoreFixture world;
    world.markMigrated();
    auto store = world.makeStore();
    store->save(false);
    const QByteArray before = world.readFile(world.libraryPath());
    QVERIFY(!before.isEmpty());

    bool done = false;
    [](AssistantStore *s, bool *flag) -> QCoro::Task<void> {
        co_await s->prepareForReset();
        *flag = true;
    }(store.get(), &done);
    QTRY_VERIFY(done);
    QVERIFY(store->resetting());

    QSignalSpy spy(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);
    store->newConversation();
    store->save(true);
    store->stopAll();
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
    const QByteArray before = world.readFile(world.libraryPath());
    store->insertConversation(0, StoreFixture::conversation(QStringLiteral("jamais écrite")));
    QSignalSpy spy(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);

    {
        std::optional<FileSizeLimit> limit;
        if (failure == QLatin1String("folder"))
            QFile::setPermissions(world.xdg.dataFolder(), QFile::ReadOwner | QFile::ExeOwner);
        else
            limit.emplace();
        store->save(true);
        QFile::setPermissions(world.xdg.dataFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QVERIFY(store->errorMessage());
    QVERIFY2(store->errorMessage()->startsWith(QStringLiteral("L’historique n’a pas pu être sauvegardé : ")),
             qPrintable(*store->errorMessage()));
    QCOMPARE(spy.count(), 0);
    QCOMPARE(world.readFile(world.libraryPath()), before);
    QCOMPARE(store->conversations().size(), 2);
    QCOMPARE(QDir(world.xdg.dataFolder()).entryList(QDir::Files), QStringList{QStringLiteral("library.json")});

    // The next save writes what memory still holds.
    store->save(true);
    QCOMPARE(Library::decode(world.readFile(world.libraryPath())).conversations.size(), 2);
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

    store->setGlobalContext(QStringLiteral("Je m’appelle Ana."));
    store->setTemperature(0.9);
    store->applySettings(synchronize);
    store->setInterfaceLanguage(QStringLiteral("en"), synchronize);

    QCOMPARE(posted.count(), synchronize ? 2 : 0);
    QCOMPARE(world.preferences().stringValue(QStringLiteral("globalContext")), QStringLiteral("Je m’appelle Ana."));
    QCOMPARE(world.preferences().doubleValue(QStringLiteral("temperature")), 0.9);
    QCOMPARE(world.preferences().stringValue(QStringLiteral("interfaceLanguage")), QStringLiteral("en"));
    QVERIFY(!QFile::exists(world.libraryPath()));
}

QTEST_GUILESS_MAIN(StoreSavingTest)
#include "StoreSavingTest.moc"
