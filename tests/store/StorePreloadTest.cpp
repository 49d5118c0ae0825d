// The library decoded ahead at launch: the store built after it is the store
// built from the file, whatever the file holds.

#include "tests/store/LibraryRows.h"

#include "Tavrel/library/LibraryPreload.h"
#include "Tavrel/platform/AtomicFile.h"

#include <QFile>
#include <QTest>

class StorePreloadTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sameStoreAsWithoutIt_data();
    void sameStoreAsWithoutIt();
    void aReplacedFileIsNeverTaken();
    void aFileRewrittenInPlaceIsNeverTaken();
    void onlyThePathItReadIsTaken();
};

void StorePreloadTest::sameStoreAsWithoutIt_data()
{
    QTest::addColumn<QString>("content");
    QTest::newRow("a library") << "library";
    QTest::newRow("a library of whole pages") << "whole pages";
    QTest::newRow("no file") << "missing";
    QTest::newRow("malformed JSON") << "broken";
    QTest::newRow("a record fault") << "record fault";
    QTest::newRow("a message fault") << "message fault";
    QTest::newRow("blank file") << "blank";
    QTest::newRow("a folder in its place") << "folder";
}

void StorePreloadTest::sameStoreAsWithoutIt()
{
    QFETCH(QString, content);
    const QMap<QString, QByteArray> files = libraryRowFiles(content);
    const StoreOutcome plain = plainOutcome(content, files);
    StoreFixture world;
    seedLibraryRow(world, content, files);
    LibraryPreload::start(world.libraryPath());
    auto store = world.makeStore();
    const StoreOutcome preloaded = outcomeOf(world, *store);

    QVERIFY(!LibraryPreload::take(world.libraryPath())); // the store took it
    compareOutcomes(preloaded, plain);
    if (QTest::currentTestFailed())
        return;
    if (content == QLatin1String("library")) {
        QCOMPARE(preloaded.conversations.size(), 40);
        QCOMPARE(preloaded.conversations[3].messages.size(), 4); // the empty answer left by an ended process
    }
}

void StorePreloadTest::aReplacedFileIsNeverTaken()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary(StoreFixture::manyConversations(600, QStringLiteral("avant ")));
    LibraryPreload::start(world.libraryPath());
    Library after;
    after.conversations = StoreFixture::manyConversations(3, QStringLiteral("après "));
    AtomicFile::write(world.libraryPath(), after.encode());

    // Whether the preload read the file before or after it was replaced.
    auto store = world.makeStore();
    QCOMPARE(store->conversations(), after.conversations);
}

void StorePreloadTest::aFileRewrittenInPlaceIsNeverTaken()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary(StoreFixture::manyConversations(600, QStringLiteral("avant ")));
    LibraryPreload::start(world.libraryPath());
    Library after;
    after.conversations = StoreFixture::manyConversations(3, QStringLiteral("après "));
    // Shortened and written over where it is, as some editors save.
    QFile file(world.libraryPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const QByteArray bytes = after.encode();
    QCOMPARE(file.write(bytes), bytes.size());
    file.close();

    // Whether the preload read the file before, while or after it was cut.
    auto store = world.makeStore();
    QCOMPARE(store->conversations(), after.conversations);
}

void StorePreloadTest::onlyThePathItReadIsTaken()
{
    StoreFixture world;
    Library library;
    library.conversations = StoreFixture::manyConversations(2, QStringLiteral("titre "));
    world.writeFile(world.libraryPath(), library.encode());
    const QString other = world.xdg.dataHome() + QStringLiteral("/Autre/library.json");
    world.writeFile(other, library.encode());
    LibraryPreload::start(world.libraryPath());
    LibraryPreload::start(other); // one preload at a time: this one is not started

    QVERIFY(!LibraryPreload::take(other));
    const std::optional<Library> taken = LibraryPreload::take(world.libraryPath());
    QVERIFY(taken);
    QCOMPARE(*taken, library);
    QVERIFY(!LibraryPreload::take(world.libraryPath()));
}

QTEST_GUILESS_MAIN(StorePreloadTest)
#include "StorePreloadTest.moc"
