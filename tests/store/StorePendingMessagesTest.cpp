// The library decoded at launch leaves its messages to be built later: a
// store over such a library does everything as the store built from the file
// alone, whichever of its readers meets a list still to be built.

#include "tests/store/StoreFixture.h"

#include "Tavrel/library/LibraryPreload.h"

#include <QTest>

namespace pendingMessages {

const QString rareWord = QStringLiteral("ornithorynque");

// Four conversations: the first is shown at start; only a message of the
// third holds the rare word; the last ends on an answer left empty by an
// ended process.
QList<Conversation> library()
{
    QList<Conversation> conversations = StoreFixture::manyConversations(4, QStringLiteral("conversation "));
    conversations[2].messages.append(
        ChatMessage(QStringLiteral("assistant"), QStringLiteral("Un ") + rareWord + QStringLiteral(" nage.")));
    conversations[3].messages.append(ChatMessage(QStringLiteral("assistant"), QString()));
    return conversations;
}

// One store over the same bytes, with or without the launch's decode.
struct World {
    StoreFixture fixture;
    std::unique_ptr<AssistantStore> store;

    World(const QByteArray &bytes, bool preloaded)
    {
        fixture.markMigrated();
        fixture.writeFile(fixture.libraryPath(), bytes);
        if (preloaded)
            LibraryPreload::start(fixture.libraryPath());
        store = fixture.makeStore();
    }

    QUuid idAt(int index) const { return store->conversations().at(index).id; }
    bool pendingAt(int index) const { return store->conversations().at(index).messages.isPending(); }
    QByteArray libraryBytes() const { return fixture.readFile(fixture.libraryPath()); }
};

// Made once: every store of a test reads the same bytes.
const QByteArray &libraryBytes()
{
    static const QByteArray bytes = [] {
        Library library;
        library.conversations = pendingMessages::library();
        library.agents = QList<AgentConfig>();
        return library.encode();
    }();
    return bytes;
}

QList<QUuid> pendingIdsOf(const QList<Conversation> &conversations)
{
    QList<QUuid> ids;
    for (const Conversation &conversation : conversations)
        ids.append(conversation.id);
    return ids;
}

} // namespace pendingMessages

using namespace pendingMessages;

class StorePendingMessagesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void onlyTheShownConversationIsBuiltAtStart()
    {
        const World pending(libraryBytes(), true);
        QVERIFY(!pending.pendingAt(0));
        QVERIFY(pending.pendingAt(1));
        QVERIFY(pending.pendingAt(2));
        // Its count is known unbuilt, the empty answer already left out.
        QCOMPARE(pending.store->conversations().at(3).messages.size(), 4);
        QVERIFY(pending.pendingAt(3));
        const World plain(libraryBytes(), false);
        QCOMPARE(pending.store->conversations(), plain.store->conversations());
    }

    void aSearchFindsAMessageStillToBeBuilt()
    {
        const World pending(libraryBytes(), true);
        const World plain(libraryBytes(), false);
        QVERIFY(pending.pendingAt(2));
        pending.store->setSearch(rareWord);
        plain.store->setSearch(rareWord);
        QCOMPARE(pendingIdsOf(plain.store->visibleConversations()), QList<QUuid>{plain.idAt(2)});
        QCOMPARE(pendingIdsOf(pending.store->visibleConversations()),
                 pendingIdsOf(plain.store->visibleConversations()));
    }

    void anExportHoldsTheMessages()
    {
        const World pending(libraryBytes(), true);
        const World plain(libraryBytes(), false);
        QVERIFY(pending.pendingAt(2));
        QByteArray exported[2];
        int at = 0;
        for (const World *world : {&pending, &plain}) {
            world->store->select(world->idAt(2));
            const QString path = world->fixture.xdg.dataHome() + QStringLiteral("/export.md");
            world->store->exportConversation(path);
            exported[at++] = world->fixture.readFile(path);
        }
        QVERIFY(exported[1].contains(rareWord.toUtf8()));
        QCOMPARE(exported[0], exported[1]);
    }

    // Select, rename and trash: the same records (the time of the trash aside).
    void changesAreThoseOfTheWholeLibrary()
    {
        World pending(libraryBytes(), true);
        World plain(libraryBytes(), false);
        QVERIFY(pending.pendingAt(1) && pending.pendingAt(2) && pending.pendingAt(3));
        QList<Conversation> after[2];
        int at = 0;
        for (World *world : {&pending, &plain}) {
            AssistantStore &store = *world->store;
            store.select(world->idAt(3));
            store.updateConversation(world->idAt(1), [](Conversation &c) { c.title = QStringLiteral("renommée"); });
            store.trashConversation(world->idAt(2));
            after[at] = store.conversations();
            for (Conversation &conversation : after[at++]) {
                if (conversation.trashedAt)
                    conversation.trashedAt = 0;
            }
        }
        QCOMPARE(pending.store->selectedID(), plain.store->selectedID());
        QVERIFY(after[1].at(2).isTrashed());
        QCOMPARE(after[0], after[1]);
    }

    // A change, then quit: the same bytes written.
    void theQuitSaveWritesTheWholeLibrary()
    {
        World pending(libraryBytes(), true);
        World plain(libraryBytes(), false);
        QVERIFY(pending.pendingAt(1) && pending.pendingAt(2));
        for (World *world : {&pending, &plain}) {
            world->store->updateConversation(world->idAt(1),
                                             [](Conversation &c) { c.title = QStringLiteral("renamed"); });
            world->store->stopAll();
            world->store->waitForSaves();
        }
        const QByteArray written = plain.libraryBytes();
        QVERIFY(written.contains("renamed"));
        QVERIFY(written.contains(rareWord.toUtf8()));
        QCOMPARE(pending.libraryBytes(), written);
    }

    // Built on several threads at once (the fold after the first paint and
    // the interface thread): one build, shared by every copy.
    void copiesShareOneBuild()
    {
        const World pending(libraryBytes(), true);
        const QList<Conversation> copy = pending.store->conversations();
        QVERIFY(copy.at(2).messages.isPending());
        pending.store->foldInBackground();
        const QList<ChatMessage> &messages = copy.at(2).messages.list();
        QVERIFY(!pending.pendingAt(2));
        QVERIFY(pending.store->conversations().at(2).messages.isSharedWith(copy.at(2).messages));
        QCOMPARE(messages.last().text, QStringLiteral("Un ") + rareWord + QStringLiteral(" nage."));
        QTRY_VERIFY(!pending.store->isFolding());
    }
};

QTEST_GUILESS_MAIN(StorePendingMessagesTest)
#include "StorePendingMessagesTest.moc"
