/*
 * Checks how AssistantStore numbers the states of its library and uses those numbers. A change
 * moves generation(), changesSince() names the records touched after a given number, and
 * savedGeneration() tells which state the disk holds, so a save can be skipped when the two agree.
 * Tests that count writes start from writeSavedLibrary, whose file loads without any change, and
 * call waitForSaves before looking at the disk. The last two tests cover how a streamed answer's
 * text is announced to listeners and stored.
 */
#include "tests/store/StoreFixture.h"
#include "tests/support/FileSizeLimit.h"

#include "Tavrel/sync/DataChangedNotifier.h"

#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <sys/stat.h>

namespace {

// The identity of the file on disk: an atomic write replaces it by another.
struct FileIdentity {
    ino_t inode = 0;
    // Time in nanoseconds. It is compared along with the inode because a file system may give a
    // freed inode number to the next file.
    qint64 modified = 0;
    bool operator==(const FileIdentity &) const = default;
};

// A file that cannot be examined gives the zero identity, so two missing files compare equal.
FileIdentity identity(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005. The
    // conversion to qint64 comes before the multiplication, so the product is worked out in 64
    // bits.
    return {info.st_ino, qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

using Change = std::function<QUuid(AssistantStore &)>;

} // namespace

// Lets a test table carry this function type through addColumn and QFETCH. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(Change)

class StoreGenerationTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyLibraryChangeMovesTheGeneration_data();
    void everyLibraryChangeMovesTheGeneration();
    void otherStateLeavesTheGeneration();
    void changesSinceNamesEachRecordOnce();
    void rebuiltListIsTakenWithTheChangesNamed();
    void largeChangesAreNamedLikeSmallOnes();
    void saveWithNothingChangedWritesNothing();
    void failedWriteLeavesItsGenerationUnsaved();
    void saveWaitingForTheSameStateIsNotRepeated();
    void answerTextChangeIsSaidOfAnswerTextsAlone();
    void finishedStreamKeepsTheTextItShows();
};

// Each row is a function that makes one change and returns the id of the record it touched, plus
// the kind of record. The ids exist only once the store is loaded, so the table cannot hold them
// itself.
void StoreGenerationTest::everyLibraryChangeMovesTheGeneration_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("kind");
    QTest::newRow("conversation updated") << Change([](AssistantStore &store) {
        const QUuid id = store.conversations().first().id;
        store.updateConversation(id, [](Conversation &c) { c.title = QStringLiteral("autre"); });
        return id;
    }) << "conversations";
    QTest::newRow("conversation inserted") << Change([](AssistantStore &store) {
        Conversation added = StoreFixture::conversation(QStringLiteral("ajoutée"));
        store.insertConversation(1, added);
        return added.id;
    }) << "conversations";
    // The id is taken before the list is handed over: afterwards no record in the store carries
    // it, yet the change must still name it.
    QTest::newRow("conversation removed") << Change([](AssistantStore &store) {
        QList<Conversation> conversations = store.conversations();
        const QUuid id = conversations.takeLast().id;
        store.setConversations(conversations);
        return id;
    }) << "conversations";
    // The whole list is given back with one record altered, so the store has to find which one
    // differs instead of naming all three.
    QTest::newRow("conversation replaced in the list") << Change([](AssistantStore &store) {
        QList<Conversation> conversations = store.conversations();
        conversations[1].messages.append(ChatMessage(QStringLiteral("user"), QStringLiteral("encore")));
        store.setConversations(conversations);
        return conversations[1].id;
    }) << "conversations";
    QTest::newRow("project added") << Change([](AssistantStore &store) {
        const Project project(QStringLiteral("Projet"));
        store.setProjects(store.projects() + QList<Project>{project});
        return project.id;
    }) << "projects";
    QTest::newRow("agent added") << Change([](AssistantStore &store) {
        const AgentConfig agent(QStringLiteral("Agent"));
        store.setAgents(store.agents() + QList<AgentConfig>{agent});
        return agent.id;
    }) << "agents";
}

void StoreGenerationTest::everyLibraryChangeMovesTheGeneration()
{
    QFETCH(Change, change);
    QFETCH(QString, kind);
    StoreFixture world;
    world.markMigrated();
    world.writeSavedLibrary({StoreFixture::conversation(QStringLiteral("une")),
                        StoreFixture::conversation(QStringLiteral("deux")),
                        StoreFixture::conversation(QStringLiteral("trois"))});
    auto store = world.makeStore();
    const quint64 before = store->generation();
    // Holds because the saved form of the library loads unchanged. It also makes the step of one
    // below countable.
    QCOMPARE(store->savedGeneration(), before);

    const QUuid id = change(*store);

    // Exactly one step: a change made through a whole list counts once, not once per record.
    QCOMPARE(store->generation(), before + 1);
    const AssistantStore::Changes changes = store->changesSince(before);
    // The two other sets must be empty, so a change of one kind is not reported as another.
    QCOMPARE(changes.conversations, kind == QLatin1String("conversations") ? QSet<QUuid>{id} : QSet<QUuid>());
    QCOMPARE(changes.projects, kind == QLatin1String("projects") ? QSet<QUuid>{id} : QSet<QUuid>());
    QCOMPARE(changes.agents, kind == QLatin1String("agents") ? QSet<QUuid>{id} : QSet<QUuid>());
    QVERIFY(!changes.everything);
    // The bound is exclusive: nothing has changed after the current generation.
    QVERIFY(store->changesSince(store->generation()).isEmpty());
}

void StoreGenerationTest::otherStateLeavesTheGeneration()
{
    StoreFixture world;
    world.markMigrated();
    world.writeSavedLibrary({StoreFixture::conversation(QStringLiteral("une")),
                        StoreFixture::conversation(QStringLiteral("deux"))});
    auto store = world.makeStore();
    const quint64 before = store->generation();
    // Attached after loading, so only the announcements of the calls below are counted.
    QSignalSpy announced(store.get(), &AssistantStore::conversationsChanged);

    // Equal values are announced again, but nothing in the library moved.
    store->setConversations(store->conversations());
    store->setProjects(store->projects());
    store->setAgents(store->agents());
    store->setDraft(QStringLiteral("brouillon"));
    store->select(store->conversations().last().id);
    store->setSearch(QStringLiteral("x"));

    // Only setConversations raises this signal here; the draft, the selection and the search do
    // not.
    QCOMPARE(announced.count(), 1);
    QCOMPARE(store->generation(), before);

    // A new order is a change of the file, though no record changed.
    QList<Conversation> reordered = store->conversations();
    // Reverses a copy. The store sees the new order only when the list is given back to it.
    std::reverse(reordered.begin(), reordered.end());
    store->setConversations(reordered);
    QCOMPARE(store->generation(), before + 1);
    // An empty set of changes therefore does not mean that the file is current: whether to save
    // depends on the generation, not on the names.
    QVERIFY(store->changesSince(before).isEmpty());
}

// The five changes are counted from `start`: title (+1, kept as `middle`), insertion (+2), second
// title (+3), project added (+4) and project removed (+5). Each query then cuts this sequence at
// another place.
void StoreGenerationTest::changesSinceNamesEachRecordOnce()
{
    StoreFixture world;
    world.markMigrated();
    auto store = world.makeStore();
    const QUuid first = store->conversations().first().id;
    const quint64 start = store->generation();

    store->updateConversation(first, [](Conversation &c) { c.title = QStringLiteral("a"); });
    const quint64 middle = store->generation();
    const Conversation second = StoreFixture::conversation(QStringLiteral("b"));
    store->insertConversation(0, second);
    store->updateConversation(first, [](Conversation &c) { c.title = QStringLiteral("c"); });
    const Project project(QStringLiteral("p"));
    store->setProjects({project});
    store->setProjects({});

    QCOMPARE(store->generation(), start + 5);
    QCOMPARE(store->changesSince(start).conversations, (QSet<QUuid>{first, second.id}));
    // The first title change lies before `middle`, but the conversation is named again because of
    // its second change at +3.
    QCOMPARE(store->changesSince(middle).conversations, (QSet<QUuid>{first, second.id}));
    // A record removed again is still named: its removal is a change.
    QCOMPARE(store->changesSince(middle).projects, QSet<QUuid>{project.id});
    // Both conversation changes after `middle` are at or below start + 3, so only the project's
    // two changes remain.
    QCOMPARE(store->changesSince(start + 3).conversations, QSet<QUuid>());
    QCOMPARE(store->changesSince(start + 3).projects, QSet<QUuid>{project.id});
}

void StoreGenerationTest::rebuiltListIsTakenWithTheChangesNamed()
{
    // A list worked out elsewhere from the store's list at `base` is taken
    // as it is, naming what it was told changed and what was edited here
    // since; the records it did not change stay the store's own.
    StoreFixture world;
    world.markMigrated();
    auto store = world.makeStore();
    QList<Conversation> start;
    for (const char *title : {"a", "b", "c", "d"}) {
        Conversation c = StoreFixture::conversation(QString::fromLatin1(title));
        c.messages = {ChatMessage(QStringLiteral("user"), QStringLiteral("question %1").arg(QLatin1String(title)))};
        start.append(c);
    }
    // Replaces the store's automatic conversation too, so the list at `base` is exactly a, b, c,
    // d.
    store->setConversations(start);
    const quint64 base = store->generation();
    const QList<Conversation> atBase = store->conversations();

    // Worked out from `atBase`: "a" replaced, "b" removed, "e" added.
    QList<Conversation> rebuilt = atBase;
    // Writing to the copy detaches it, so `atBase` keeps the old titles and order for the
    // comparisons below.
    rebuilt[0].title = QStringLiteral("a2");
    // Index 1 is still "b" at this point. Once "e" is put in front it would be "a".
    rebuilt.removeAt(1);
    const Conversation added = StoreFixture::conversation(QStringLiteral("e"));
    rebuilt.prepend(added);
    // Meanwhile "c" is edited here; the rebuilt list takes the store's record.
    const QUuid edited = atBase.at(2).id;
    store->updateConversation(edited, [](Conversation &c) { c.title = QStringLiteral("c2"); });
    // The edited record is fetched from the store, where "c" is still third because the rebuilt
    // list has not been taken yet.
    for (Conversation &c : rebuilt) {
        if (c.id == edited)
            c = store->conversations().at(2);
    }
    // Taken after the edit of "c", so changes since this point should be only those brought by the
    // rebuilt list.
    const quint64 beforeTaking = store->generation();

    QSignalSpy announced(store.get(), &AssistantStore::conversationsChanged);
    const QList<Conversation> replaced =
        store->takeRebuiltConversations(rebuilt, base, {atBase.at(0).id, atBase.at(1).id, added.id}, true);
    QCOMPARE(announced.count(), 1);
    // The returned list is the one the store held just before: four records, already with the
    // title "c2".
    QCOMPARE(replaced.size(), atBase.size());
    QCOMPARE(replaced.at(2).title, QStringLiteral("c2"));
    QStringList titles;
    for (const Conversation &c : store->conversations())
        titles.append(c.title);
    QCOMPARE(titles, (QStringList{QStringLiteral("e"), QStringLiteral("a2"), QStringLiteral("c2"), QStringLiteral("d")}));
    QCOMPARE(store->changesSince(base).conversations,
             (QSet<QUuid>{atBase.at(0).id, atBase.at(1).id, added.id, edited}));
    // "c" is missing from this set: its record in the rebuilt list equals the store's, so taking
    // the list did not change it again.
    QCOMPARE(store->changesSince(beforeTaking).conversations,
             (QSet<QUuid>{atBase.at(0).id, atBase.at(1).id, added.id}));
    // Index 3 is "d" in both lists, "e" having filled the place left by "b". Its messages must
    // share storage with the old ones and not be an equal copy.
    QVERIFY(store->conversations().at(3).messages.isSharedWith(atBase.at(3).messages));
}

void StoreGenerationTest::largeChangesAreNamedLikeSmallOnes()
{
    // Changes of thousands of conversations at a time (imports), more of
    // them than the store keeps apart, between small edits: changesSince
    // names, from every generation, exactly what changed after it.
    StoreFixture world;
    world.markMigrated();
    auto store = world.makeStore();
    const QUuid first = store->conversations().first().id;
    // Entry i is the generation before step i, so the seven steps leave eight entries.
    QList<quint64> generations{store->generation()};
    QList<QSet<QUuid>> changedAt; // what each step changed
    for (int step = 0; step < 7; ++step) {
        QSet<QUuid> changed;
        // Steps 3 and 6 are small and the five others are imports. changedAt.first() is therefore
        // filled, by step 0, before it is read here.
        if (step == 3 || step == 6) {
            // Small edits: the oldest conversation, and one of the first import.
            const QUuid imported = *changedAt.first().cbegin();
            for (const QUuid &id : {first, imported}) {
                store->updateConversation(id, [step](Conversation &c) { c.title = QStringLiteral("edit %1").arg(step); });
                changed.insert(id);
            }
        } else {
            QList<Conversation> imported;
            imported.reserve(4096);
            for (int n = 0; n < 4096; ++n) {
                imported.append(StoreFixture::conversation(QStringLiteral("%1-%2").arg(step).arg(n)));
                changed.insert(imported.last().id);
            }
            // The existing records follow the new ones unchanged, so an import may name its own
            // 4096 conversations and none of the older ones.
            imported.append(store->conversations());
            store->setConversations(std::move(imported));
        }
        changedAt.append(changed);
        generations.append(store->generation());
    }
    // What is expected from entry i is the union of steps i to 6. From entry 4 that is two imports
    // and two edited records, 2 × 4096 + 2 = 8194 ids; from the last entry it is empty.
    for (qsizetype from = 0; from < generations.size(); ++from) {
        QSet<QUuid> expected;
        for (qsizetype step = from; step < changedAt.size(); ++step)
            expected.unite(changedAt.at(step));
        QCOMPARE(store->changesSince(generations.at(from)).conversations, expected);
    }
}

void StoreGenerationTest::saveWithNothingChangedWritesNothing()
{
    StoreFixture world;
    world.markMigrated();
    world.writeSavedLibrary({StoreFixture::conversation(QStringLiteral("une"))});
    const FileIdentity written = identity(world.libraryPath());
    auto store = world.makeStore();
    QSignalSpy posted(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);
    bool reported = false;

    // The flag starts false, so it proves both that the callback ran and that it was given true.
    store->save(true, [&reported](bool worked) { reported = worked; });
    store->stopAll();
    store->waitForSaves();

    // The file already holds this state: the caller hears so, nothing is written.
    QTRY_VERIFY(reported);
    // An atomic write of the same content would still have replaced the file, so an equal identity
    // shows that none took place.
    QCOMPARE(identity(world.libraryPath()), written);
    QCOMPARE(posted.count(), 0);

    store->updateConversation(store->conversations().first().id, [](Conversation &c) { c.title = QStringLiteral("x"); });
    // No save is asked for here: stopAll itself has to store the pending change.
    store->stopAll();
    store->waitForSaves();
    QVERIFY(!(identity(world.libraryPath()) == written));
    QCOMPARE(Library::decode(world.readFile(world.libraryPath())).conversations.first().title, QStringLiteral("x"));
    QCOMPARE(store->savedGeneration(), store->generation());
}

void StoreGenerationTest::failedWriteLeavesItsGenerationUnsaved()
{
    StoreFixture world;
    world.markMigrated();
    world.writeSavedLibrary({StoreFixture::conversation(QStringLiteral("une"))});
    auto store = world.makeStore();
    const quint64 saved = store->savedGeneration();
    // The change the failing write should have stored: it moves the generation while the saved one
    // stays behind.
    store->insertConversation(0, StoreFixture::conversation(QStringLiteral("jamais écrite")));
    // Starts true, so only a callback that really reports failure can turn it to false.
    bool worked = true;
    {
        // The limit lasts until the closing brace. waitForSaves stands inside the same block so
        // that the write happens while the limit applies.
        FileSizeLimit limit;
        store->save(false, [&worked](bool written) { worked = written; });
        store->waitForSaves();
    }
    QVERIFY(!worked);
    // A failed write must not move the saved generation, otherwise the next save would find
    // nothing to do and the new conversation would be lost.
    QCOMPARE(store->savedGeneration(), saved);
    QVERIFY(store->generation() != saved);

    // The quit writes the state the failed write never stored.
    store->setErrorMessage(std::nullopt);
    store->stopAll();
    store->waitForSaves();
    // The message was cleared before stopAll, so finding none here shows that the second write
    // reported no error.
    QVERIFY(!store->errorMessage());
    QCOMPARE(store->savedGeneration(), store->generation());
    QCOMPARE(Library::decode(world.readFile(world.libraryPath())).conversations.size(), 2);
}

void StoreGenerationTest::saveWaitingForTheSameStateIsNotRepeated()
{
    StoreFixture world;
    world.markMigrated();
    // 1500 conversations of four messages make 6000 long texts, so that the first write is still
    // running when the next requests arrive.
    world.writeSavedLibrary(StoreFixture::manyConversations(1500, QStringLiteral("conversation ")));
    auto store = world.makeStore();
    QSignalSpy posted(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);
    QList<bool> heard;
    // Given to two of the three saves, so two results are expected: a request that starts no write
    // of its own must still be answered.
    auto hear = [&heard](bool written) { heard.append(written); };

    store->updateConversation(store->conversations().first().id,
                              [](Conversation &c) { c.title = QStringLiteral("une fois"); });
    store->save(true, hear);
    // Asked again for the same state while its write is under way: the
    // callers hear of that write, which holds what they ask for.
    store->save(true);
    store->save(true, hear);
    store->stopAll();
    store->waitForSaves();

    QTRY_COMPARE(heard, (QList<bool>{true, true}));
    // Three saves and stopAll ask for the same state, and one write serves them all.
    QCOMPARE(posted.count(), 1);
    QCOMPARE(store->savedGeneration(), store->generation());
    QCOMPARE(Library::decode(world.readFile(world.libraryPath())).conversations.first().title,
             QStringLiteral("une fois"));
}

// Listeners learn that a change touched only an answer's text while they
// hear it, and from no other change: not one announced meanwhile by another
// listener, nor one announced after.
void StoreGenerationTest::answerTextChangeIsSaidOfAnswerTextsAlone()
{
    StoreFixture world;
    world.markMigrated();
    const ChatMessage question(QStringLiteral("user"), QStringLiteral("Bonjour"));
    const ChatMessage answer(QStringLiteral("assistant"), QStringLiteral("Une"));
    const Conversation conversation = StoreFixture::conversation(QStringLiteral("c"), {question, answer});
    world.writeLibrary({conversation});
    auto store = world.makeStore();
    const QUuid id = conversation.id;

    // Holds what answerTextChange() returns at each announcement: the conversation's id for a
    // change of answer text alone, nothing for any other change.
    QList<std::optional<QUuid>> heard;
    std::function<void()> first;
    // Qt calls slots in the order they were connected, so this listener can change the store
    // before the recording one hears the same announcement.
    connect(store.get(), &AssistantStore::conversationsChanged, this, [&] {
        // The function is emptied before it runs. Its own change announces conversationsChanged
        // again and re-enters this slot, which would otherwise call it without end.
        if (first)
            std::exchange(first, nullptr)();
    });
    connect(store.get(), &AssistantStore::conversationsChanged, this,
            [&] { heard.append(store->answerTextChange()); });

    store->appendToAnswer(id, answer.id, QStringLiteral(" réponse"));
    store->updateAnswer(id, answer.id, QStringLiteral("Une réponse entière"));
    store->updateConversation(id, [](Conversation &c) { c.title = QStringLiteral("renommée"); });
    store->updateConversation(id, [](Conversation &c) { c.messages.last().text.append(QStringLiteral(".")); });
    // The fourth change also touches only the answer's text, but goes through updateConversation,
    // whose function could alter anything, so it is not reported as a text change.
    QCOMPARE(heard, (QList<std::optional<QUuid>>{id, id, std::nullopt, std::nullopt}));
    QVERIFY(!store->answerTextChange());

    // A listener changes the title while the piece is announced: the
    // listeners after it can no longer take the change for text alone.
    heard.clear();
    first = [&] { store->updateConversation(id, [](Conversation &c) { c.title = QStringLiteral("encore"); }); };
    store->appendToAnswer(id, answer.id, QStringLiteral(" de plus"));
    // The nested title change is heard first, then the outer announcement reaches the recording
    // listener. Both are empty: the outer one lost its id when the title changed.
    QCOMPARE(heard, (QList<std::optional<QUuid>>{std::nullopt, std::nullopt}));
    QCOMPARE(store->conversations().first().messages.last().text.toString(),
             QStringLiteral("Une réponse entière. de plus"));
    QVERIFY(!store->answerTextChange());
}

// A stream ends by giving its whole text, most often the one its pieces
// made: the message keeps the storage the views share rather than a new
// encoding of a text that may be megabytes long.
void StoreGenerationTest::finishedStreamKeepsTheTextItShows()
{
    StoreFixture world;
    world.markMigrated();
    const ChatMessage question(QStringLiteral("user"), QStringLiteral("Bonjour"));
    const ChatMessage answer(QStringLiteral("assistant"), QStringLiteral("Une "));
    const Conversation conversation = StoreFixture::conversation(QStringLiteral("c"), {question, answer});
    world.writeLibrary({conversation});
    auto store = world.makeStore();
    const QUuid id = conversation.id;
    // Reads the message anew at each call, so it shows the store's present text and not one
    // captured earlier.
    const auto shown = [&] { return store->conversations().first().messages.last().text; };

    QString whole = answer.text;
    // The second piece holds a character outside the basic plane: two UTF-16 units in the QString
    // but four bytes in UTF-8. Comparing the two forms must cope with the different lengths.
    for (const QString &piece : {QStringLiteral("réponse "), QStringLiteral("\U0001F600 fin")}) {
        store->appendToAnswer(id, answer.id, piece);
        whole += piece;
    }
    // This copy also keeps the streamed buffer alive, so a newly made text could not land at the
    // same address and pass for the old one.
    const MessageText streamed = shown();
    store->updateAnswer(id, answer.id, whole);
    QCOMPARE(shown().toString(), whole);
    // QCOMPARE compares two char pointers by the text they point to. The casts to void pointers
    // make it compare the addresses, which is what shows that the storage was kept.
    QCOMPARE(static_cast<const void *>(shown().utf8().constData()), static_cast<const void *>(streamed.utf8().constData()));

    // Another text replaces it.
    store->updateAnswer(id, answer.id, whole + QStringLiteral("."));
    // One more character is enough to make it a different text: the storage is kept only for an
    // equal one, never at the cost of the new content.
    QCOMPARE(shown().toString(), whole + QStringLiteral("."));
}

QTEST_GUILESS_MAIN(StoreGenerationTest)
#include "StoreGenerationTest.moc"
