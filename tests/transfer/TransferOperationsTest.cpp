/*
 * Drives an AssistantStore through its imports and exports, then checks what it holds in memory
 * and, in many tests, what reached the library file. A test prepares a StoreFixture, marks it
 * migrated and writes the library file if it needs one, and only then makes the store that reads
 * it. Archive tests hand the store an ExportArchive and find the results by the source identifier
 * "export:" plus the archive's own; Codex tests fill a CodexHome and find threads by their bare
 * identifier. Saves and background imports outlive the call that starts them, so tests wait for
 * them before they read the file or the final state.
 */
#include "tests/conversations/OperationsFixture.h"
#include "tests/support/CodexHome.h"

#include "Tavrel/codex/CodexThread.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/platform/PresetFilePanels.h"
#include "Tavrel/sync/DataChangedNotifier.h"
#include "Tavrel/transfer/ExportArchive.h"
#include "Tavrel/transfer/ExportReader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

namespace {

// The single message is the title with " ?" added, so the title "Premier" gives the text "Premier
// ?". Without a project argument the chat belongs to none. Tests that need documents assign them
// to the chat afterwards.
ExportArchive::Chat chat(const QString &id, const QString &title, std::optional<QString> project = std::nullopt)
{
    return ExportArchive::Chat{
        id, title, {{QStringLiteral("user"), title + QStringLiteral(" ?")}}, project, std::nullopt};
}

// Alpha (a project of the archive), a conversation in it, one outside
// every project, one in a project the archive does not list, one with a
// document.
ExportArchive sampleArchive(std::optional<QString> source)
{
    ExportArchive archive;
    archive.conversations = {chat(QStringLiteral("c1"), QStringLiteral("Dans Alpha"), QStringLiteral("p1")),
                             chat(QStringLiteral("c2"), QStringLiteral("Sans projet")),
                             chat(QStringLiteral("c3"), QStringLiteral("Projet inconnu"), QStringLiteral("inconnu")),
                             chat(QStringLiteral("c4"), QStringLiteral("Avec document"))};
    // Index 3 is "c4". importArchive reads the original document back from the same position, so
    // the order of the list above is part of what the tests rely on.
    archive.conversations[3].documents =
        QList<TavrelDocument>{TavrelDocument(QStringLiteral("a.txt"), QStringLiteral("A"))};
    // Only "p1" is listed, which makes "inconnu" of "c3" a reference that resolves to nothing. The
    // instructions are compared after an import that keeps projects.
    archive.projects =
        QList<ExportArchive::Project>{{QStringLiteral("p1"), QStringLiteral("Alpha"), QStringLiteral("Soyez bref")}};
    archive.source = source;
    return archive;
}

// A library of one conversation, "Avant", and an archive of four
// conversations to import into it.
struct ImportSetUp {
    // Declared before the store on purpose of order: members are initialised from top to bottom,
    // and the store's initialiser already uses this fixture. Destruction runs the other way, so
    // the store goes before the fixture whose files it uses.
    StoreFixture world;
    // prepared() writes the library before makeStore() runs on the reference it returns, so the
    // store starts with "Avant" in it.
    std::unique_ptr<AssistantStore> store = prepared(world).makeStore();
    // The source name ends up in the message shown after the import, which is why the expected
    // texts end in "Tavrel".
    const ExportArchive archive = sampleArchive(QStringLiteral("Tavrel"));
    const QSet<QString> all{QStringLiteral("c1"), QStringLiteral("c2"), QStringLiteral("c3"), QStringLiteral("c4")};

    static StoreFixture &prepared(StoreFixture &world)
    {
        world.markMigrated();
        world.writeLibrary({StoreFixture::conversation(QStringLiteral("Avant"))});
        return world;
    }
};

// Gives the first match, or null when there is none, so a caller that needs to notice duplicates
// has to count them itself. The pointer leads into the list the store hands out: use it before the
// next change to the conversations, and copy the identifier if it must last longer. A conversation
// without a source identifier matches no text, not even an empty one.
const Conversation *withSource(const AssistantStore &store, const QString &sourceID)
{
    for (const Conversation &conversation : store.conversations()) {
        if (conversation.sourceID == sourceID)
            return &conversation;
    }
    return nullptr;
}

// Returns copies of every match rather than the first one, so that a test can assert that a
// project is absent (size 0) or was not created twice (size 1).
QList<Project> projectsNamed(const AssistantStore &store, const QString &name)
{
    QList<Project> found;
    for (const Project &project : store.projects()) {
        if (project.name == name)
            found.append(project);
    }
    return found;
}

// Turns a project identifier into something a failed comparison can show. "-" means no project at
// all; "?" means an identifier that no project of the store has, so a dangling reference differs
// from both "-" and the expected name.
QString projectName(const AssistantStore &store, const std::optional<QUuid> &id)
{
    if (!id)
        return QStringLiteral("-");
    for (const Project &project : store.projects()) {
        if (project.id == *id)
            return project.name;
    }
    return QStringLiteral("?");
}

} // namespace

// Qt Test runs the private slots as tests, feeds a slot from the one with the same name and
// "_data", and calls init() and cleanup() around each row. Nothing is shared between rows except
// the process environment, as each body makes its own fixture and store.
class TransferOperationsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Set before the body runs, so a store made there finds the variable in place. The environment
    // belongs to the whole process, hence the matching removal in cleanup().
    void init() { qputenv("TAVREL_CODEX_PATH", FAKE_CODEX_PATH); }
    void cleanup() { qunsetenv("TAVREL_CODEX_PATH"); }

    // "added" counts conversations on top of the one already in the library, and "alphas" the
    // projects named "Alpha" afterwards. The twice row expects the same 4 and 1 as a single
    // import: the second round must find everything already there.
    void importArchive_data()
    {
        QTest::addColumn<bool>("keepProjects");
        QTest::addColumn<QStringList>("chosen");
        QTest::addColumn<bool>("twice");
        QTest::addColumn<QString>("source"); // "" for none
        QTest::addColumn<int>("added");
        QTest::addColumn<int>("alphas");
        QTest::addColumn<QString>("firstProject"); // project of "c1" once imported
        QTest::addColumn<QString>("information");
        // The %1 takes the archive's source name. The text has to match the store's message
        // character for character, including the typographic apostrophe.
        const QString imported = QStringLiteral("Conversation importée dans Tavrel. L’original reste dans %1.");
        const QStringList all{"c1", "c2", "c3", "c4"};
        QTest::newRow("projects kept") << true << all << false << "Tavrel" << 4 << 1 << "Alpha"
                                       << imported.arg("Tavrel");
        QTest::newRow("twice with projects kept") << true << all << true << "Tavrel" << 4 << 1 << "Alpha"
                                                  << "Cette conversation est déjà importée.";
        // Without kept projects "Alpha" is not created, so "c1" falls into the project that was
        // open during the import, as "c3" does in every row that chooses it.
        QTest::newRow("projects not kept")
            << false << all << false << "Tavrel" << 4 << 0 << "Existant" << imported.arg("Tavrel");
        // Projects come with the archive, not with the chosen conversations: nothing is chosen,
        // yet "Alpha" is created. The last two columns stay empty because the checks that use them
        // are skipped when nothing is chosen.
        QTest::newRow("nothing chosen with projects") << true << QStringList{} << false << "Tavrel" << 0 << 1 << ""
                                                      << "";
        QTest::newRow("ChatGPT archive") << false << QStringList{"c2"} << false << "ChatGPT" << 1 << 0 << ""
                                         << imported.arg("ChatGPT");
        // An archive that names no source is called "Export" in the message.
        QTest::newRow("no source") << false << QStringList{"c2"} << false << "" << 1 << 0 << ""
                                   << imported.arg("Export");
    }

    void importArchive()
    {
        QFETCH(bool, keepProjects);
        QFETCH(QStringList, chosen);
        QFETCH(bool, twice);
        QFETCH(QString, source);
        QFETCH(int, added);
        QFETCH(int, alphas);
        QFETCH(QString, firstProject);
        QFETCH(QString, information);
        StoreFixture world;
        world.markMigrated();
        Project existing(QStringLiteral("Existant"));
        Conversation kept = StoreFixture::conversation(QStringLiteral("Déjà là"));
        kept.projectID = existing.id;
        world.writeLibrary({kept}, {existing});
        auto store = world.makeStore();
        // Opening the project sets the filter before the import. Both the fallback project of the
        // imported conversations and the filter expected afterwards depend on this call.
        store->openProject(existing.id);
        // A column holds a plain string, so the empty one is turned into a missing source here;
        // the archive itself must see nullopt.
        const ExportArchive archive = sampleArchive(source.isEmpty() ? std::nullopt : std::optional<QString>(source));
        const QSet<QString> ids(chosen.begin(), chosen.end());
        // Both rounds pass the same archive and the same identifiers, so everything the second
        // round meets is a duplicate.
        for (int round = 0; round < (twice ? 2 : 1); ++round)
            store->importArchive(archive, ids, keepProjects);

        // The 1 is "Déjà là", which was in the library beforehand: with four added the store must
        // hold 5, also after two rounds.
        QCOMPARE(store->conversations().size(), 1 + added);
        QCOMPARE(projectsNamed(*store, QStringLiteral("Alpha")).size(), alphas);
        if (alphas)
            QCOMPARE(projectsNamed(*store, QStringLiteral("Alpha")).first().instructions, QStringLiteral("Soyez bref"));
        // The filter the user had is back; conversations without a known
        // project went into it.
        QCOMPARE(store->projectFilter(), std::optional<QUuid>(existing.id));
        if (chosen.contains(QStringLiteral("c1")))
            QCOMPARE(projectName(*store, withSource(*store, QStringLiteral("export:c1"))->projectID), firstProject);
        // The archive does not list the project of "c3", so it lands in the open project whether
        // projects are kept or not.
        if (chosen.contains(QStringLiteral("c3")))
            QCOMPARE(projectName(*store, withSource(*store, QStringLiteral("export:c3"))->projectID),
                     QStringLiteral("Existant"));
        if (chosen.contains(QStringLiteral("c4"))) {
            // The document's name and text, under an identifier of its own.
            const Conversation *withDocument = withSource(*store, QStringLiteral("export:c4"));
            QVERIFY(withDocument->documents);
            QCOMPARE(withDocument->documents->size(), 1);
            const TavrelDocument &document = withDocument->documents->first();
            const TavrelDocument &original = archive.conversations.at(3).documents->first();
            QCOMPARE(document.name, original.name);
            QCOMPARE(document.text, original.text);
            QVERIFY(document.id != original.id);
        }
        // "chosen" keeps the archive's order while the set given to the store has none, so its
        // last entry is the last conversation the import reaches: "c4" when all are chosen.
        if (!chosen.isEmpty()) {
            // The last one handled is selected, at the top.
            const Conversation *last = withSource(*store, QStringLiteral("export:") + chosen.last());
            QCOMPARE(store->selectedID(), std::optional<QUuid>(last->id));
            QCOMPARE(store->infoMessage(), std::optional<QString>(information));
            QCOMPARE(store->conversations().first().id, last->id);
        }
        // What the library file holds is what the store holds.
        store->waitForSaves();
        const Library written = Library::decode(world.readFile(world.libraryPath()));
        QCOMPARE(written.conversations.size(), store->conversations().size());
        QCOMPARE(written.projects.size(), store->projects().size());
    }

    // Two archive conversations with one identifier: the second is the
    // first's duplicate.
    void sameIdentifierTwiceInOneArchive()
    {
        StoreFixture world;
        world.markMigrated();
        auto store = world.makeStore();
        ExportArchive archive;
        archive.conversations = {chat(QStringLiteral("x"), QStringLiteral("Premier")),
                                 chat(QStringLiteral("x"), QStringLiteral("Second"))};
        // One entry in the set covers both conversations, since they are chosen by identifier
        // alone.
        store->importArchive(archive, {QStringLiteral("x")}, true);
        const Conversation *first = withSource(*store, QStringLiteral("export:x"));
        QVERIFY(first);
        QCOMPARE(first->title, QStringLiteral("Premier"));
        // The duplicate is handled last, so the message speaks of a conversation already imported,
        // and the selection goes to the copy that exists, which is the first one.
        QCOMPARE(store->selectedID(), std::optional<QUuid>(first->id));
        QCOMPARE(store->infoMessage(), std::optional<QString>(QStringLiteral("Cette conversation est déjà importée.")));
        // withSource() stops at the first match and would not notice a second copy, so the copies
        // are counted over the whole list.
        int copies = 0;
        for (const Conversation &conversation : store->conversations())
            copies += conversation.sourceID == QStringLiteral("export:x") ? 1 : 0;
        QCOMPARE(copies, 1);
    }

    // Documents that come with an archive meet the limits of every other
    // way in: a conversation whose documents break one is left out, named in
    // the error, and the others of the archive still come.
    void archiveDocumentsMeetTheLimits_data()
    {
        // The rows sit on both sides of each limit: 10 documents pass and 11 do not, 100 000
        // characters pass and 100 001 do not. Both limits are therefore inclusive.
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error"); // "" when the conversation comes
        // The %1 takes the reason, and the quoted name is the title of the conversation that the
        // test body fills with documents.
        const QString refused = QStringLiteral("« Avec documents » n’a pas été importée : %1");
        QTest::newRow("one") << 1 << QStringLiteral("Texte") << QString();
        QTest::newRow("ten") << 10 << QStringLiteral("Texte") << QString();
        QTest::newRow("eleven") << 11 << QStringLiteral("Texte")
                                << refused.arg(QStringLiteral("Une conversation peut contenir jusqu’à 10 documents."));
        QTest::newRow("at the character limit") << 1 << QString(100'000, QLatin1Char('x')) << QString();
        QTest::newRow("over the character limit")
            << 1 << QString(100'001, QLatin1Char('x'))
            << refused.arg(QStringLiteral("Ce document dépasse la limite de 100 000 caractères."));
        // Spaces, a line break and a tab count as no text, although the string is not empty. Two
        // such documents still give one error for the conversation.
        QTest::newRow("no readable text")
            << 2 << QStringLiteral(" \n\t ")
            << refused.arg(QStringLiteral("Ce document ne contient pas de texte lisible."));
    }

    void archiveDocumentsMeetTheLimits()
    {
        QFETCH(int, count);
        QFETCH(QString, text);
        QFETCH(QString, error);
        StoreFixture world;
        world.markMigrated();
        auto store = world.makeStore();
        ExportArchive archive;
        // The conversation with the documents stands in the middle, so that a refusal shows both
        // that the one before it is kept and that the import goes on to the one after it.
        archive.conversations = {chat(QStringLiteral("a"), QStringLiteral("Avant")),
                                 chat(QStringLiteral("d"), QStringLiteral("Avec documents")),
                                 chat(QStringLiteral("z"), QStringLiteral("Après"))};
        QList<TavrelDocument> documents;
        for (int index = 0; index < count; ++index)
            documents.append(TavrelDocument(QStringLiteral("doc%1.txt").arg(index), text));
        archive.conversations[1].documents = documents;
        store->importArchive(archive, {QStringLiteral("a"), QStringLiteral("d"), QStringLiteral("z")}, false);

        QVERIFY(withSource(*store, QStringLiteral("export:a")));
        QVERIFY(withSource(*store, QStringLiteral("export:z")));
        const Conversation *withDocuments = withSource(*store, QStringLiteral("export:d"));
        // No refusal must leave the error unset, not set to an empty text, so the empty column is
        // translated to nullopt.
        QCOMPARE(store->errorMessage(), error.isEmpty() ? std::nullopt : std::optional<QString>(error));
        // Ties both outcomes together: the conversation is there exactly when no error is
        // expected. A partial import that drops only the offending documents would fail here.
        QCOMPARE(withDocuments != nullptr, error.isEmpty());
        if (withDocuments) {
            QCOMPARE(withDocuments->documents->size(), count);
            // Position by position, so the order of the documents must survive as well as their
            // names and texts, while each identifier is replaced.
            for (int index = 0; index < count; ++index) {
                QCOMPARE(withDocuments->documents->at(index).name, documents.at(index).name);
                QCOMPARE(withDocuments->documents->at(index).text, text);
                QVERIFY(withDocuments->documents->at(index).id != documents.at(index).id);
            }
        }
        store->waitForSaves();
        // Compared with the store rather than with a fixed number, as the refused rows hold one
        // conversation less.
        QCOMPARE(Library::decode(world.readFile(world.libraryPath())).conversations.size(),
                 store->conversations().size());
    }

    // The library's own export read back and imported: the copy's documents
    // are not the original's (the document window is keyed by identifier).
    void ownExportImportedBackHasDocumentsOfItsOwn()
    {
        StoreFixture world;
        world.markMigrated();
        Conversation original = StoreFixture::conversation(
            QStringLiteral("Rapport"), {ChatMessage(QStringLiteral("user"), QStringLiteral("Lis ceci"))});
        original.documents = QList<TavrelDocument>{TavrelDocument(QStringLiteral("a.txt"), QStringLiteral("A")),
                                                   TavrelDocument(QStringLiteral("b.txt"), QStringLiteral("B"))};
        world.writeLibrary({original});
        auto store = world.makeStore();
        // Only the conversations are copied into this library, then encoded and read through
        // ExportReader, so the import gets what a file would give it rather than objects from
        // memory.
        Library own;
        own.conversations = store->conversations();
        const ExportArchive archive = ExportReader::archive(own.encode());
        QCOMPARE(archive.conversations.size(), 1);
        // The chosen identifier is taken from the archive as read, since that is the form in which
        // the import compares it.
        store->importArchive(archive, {archive.conversations.first().id}, true);

        QCOMPARE(store->conversations().size(), 2);
        // Two conversations with two documents each give 4 distinct identifiers. Had the copy kept
        // those of the original, the set would end with 2.
        QSet<QUuid> identifiers;
        for (const Conversation &conversation : store->conversations()) {
            QCOMPARE(conversation.documents->size(), 2);
            for (const TavrelDocument &document : *conversation.documents)
                identifiers.insert(document.id);
        }
        QCOMPARE(identifiers.size(), 4);
        // Imported conversations go to the top, so the first one is the copy and not the original.
        const Conversation &copy = store->conversations().first();
        QCOMPARE(copy.documents->at(0).text, QStringLiteral("A"));
        QCOMPARE(copy.documents->at(1).name, QStringLiteral("b.txt"));
    }

    // Built on a worker and applied in one step once the interface thread
    // is free again: nothing changes before, what the library gained
    // meanwhile stays, the progress ends at the count, and a cancel before
    // the step changes nothing.
    void importArchiveInBackground_data()
    {
        QTest::addColumn<bool>("meanwhile");
        QTest::addColumn<bool>("cancel");
        QTest::newRow("applied") << false << false;
        QTest::newRow("library changed meanwhile") << true << false;
        QTest::newRow("cancelled") << false << true;
    }

    void importArchiveInBackground()
    {
        QFETCH(bool, meanwhile);
        QFETCH(bool, cancel);
        ImportSetUp set;
        std::unique_ptr<AssistantStore> &store = set.store;
        const ExportArchive &archive = set.archive;
        const QSet<QString> &all = set.all;
        Cancellation stop;
        QList<std::pair<qsizetype, qsizetype>> reports;
        // Made before the import starts, so that a change of the list during the call itself would
        // be counted and fail the check for 0 below.
        QSignalSpy lists(store.get(), &AssistantStore::conversationsChanged);
        // When the call hands back its task the import is marked as running, but the list is
        // untouched. The callback and the references to the archive and the set belong to this
        // frame, which stays alive until the task has been awaited.
        QCoro::Task<bool> import =
            store->importArchiveInBackground(archive, all, true, stop.token(), [&](qsizetype done, qsizetype total) {
                reports.append({done, total});
            });
        QVERIFY(store->importing());
        QCOMPARE(store->conversations().size(), 1);
        QCOMPARE(lists.count(), 0);
        // These changes happen while the import is pending. Applying a result built from the
        // earlier library as a replacement would lose them, which the checks after the wait would
        // show.
        if (meanwhile) {
            store->importConversation(QStringLiteral("Pendant"), {{QStringLiteral("user"), QStringLiteral("x")}},
                                      QStringLiteral("Fichier"));
            store->createProject(QStringLiteral("Nouveau"), QString());
        }
        if (cancel)
            stop.cancel();
        // The starting points are taken after the changes above and just before the wait, so the
        // differences below are the import's own. The list of conversations is a copy, needed
        // later to tell old from new.
        const qsizetype before = store->conversations().size();
        const int changes = int(lists.count());
        const quint64 generation = store->generation();
        const QList<Conversation> held = store->conversations();
        // Runs the event loop until the task ends, which is what lets the result be applied. The
        // value tells whether it was: false after a cancel.
        const bool applied = Async::waitFor(std::move(import));

        QCOMPARE(applied, !cancel);
        QVERIFY(!store->importing());
        QCOMPARE(store->conversations().size(), before + (cancel ? 0 : 4));
        // One signal for all four conversations, and none at all when cancelled.
        QCOMPARE(int(lists.count()), changes + (cancel ? 0 : 1));
        QCOMPARE(projectsNamed(*store, QStringLiteral("Alpha")).size(), cancel ? 0 : 1);
        if (meanwhile) {
            QCOMPARE(projectsNamed(*store, QStringLiteral("Nouveau")).size(), 1);
            QVERIFY(std::any_of(store->conversations().begin(), store->conversations().end(),
                                [](const Conversation &c) { return c.title == QStringLiteral("Pendant"); }));
        }
        // The rest looks at reports and added conversations, which a cancelled import need not
        // have; last() on an empty list would not be valid.
        if (cancel)
            return;
        QCOMPARE(reports.last(), (std::pair<qsizetype, qsizetype>(4, 4)));
        // The import names the conversations it added, and them alone.
        QSet<QUuid> added;
        // Whatever was not in the earlier copy is new. With a change made meanwhile, "Pendant" is
        // in that copy and was there before the generation was read, so it must appear neither
        // here nor in changesSince().
        for (const Conversation &conversation : store->conversations()) {
            if (std::none_of(held.cbegin(), held.cend(), [&](const Conversation &c) { return c.id == conversation.id; }))
                added.insert(conversation.id);
        }
        QCOMPARE(added.size(), 4);
        QCOMPARE(store->changesSince(generation).conversations, added);
        // The count done must grow strictly from one report to the next: the same value reported
        // twice fails as much as a step back.
        for (qsizetype index = 1; index < reports.size(); ++index)
            QVERIFY(reports.at(index).first > reports.at(index - 1).first);
        // The newest first, as the synchronous import leaves them.
        QCOMPARE(store->conversations().first().sourceID, std::optional<QString>(QStringLiteral("export:c4")));
        QCOMPARE(store->selectedID(), std::optional<QUuid>(store->conversations().first().id));
        QCOMPARE(projectName(*store, withSource(*store, QStringLiteral("export:c1"))->projectID),
                 QStringLiteral("Alpha"));
        store->waitForSaves();
        const Library written = Library::decode(set.world.readFile(set.world.libraryPath()));
        QCOMPARE(written.conversations.size(), store->conversations().size());
        QCOMPARE(written.projects.size(), store->projects().size());
    }

    // The list's change, the selection of the last conversation and the
    // message come in turns of their own, so that their listeners and the
    // paints that follow never add up in one long turn; whoever awaits the
    // import sees all of them. A queued call made at each step counts the
    // returns to the event loop.
    void importArchiveInBackgroundStepsThroughTurns_data()
    {
        // In the second row everything is a duplicate, so the selection and the message come
        // without any change to the list.
        QTest::addColumn<bool>("again");
        QTest::newRow("new conversations") << false;
        QTest::newRow("already imported") << true;
    }

    void importArchiveInBackgroundStepsThroughTurns()
    {
        QFETCH(bool, again);
        ImportSetUp set;
        std::unique_ptr<AssistantStore> &store = set.store;
        const ExportArchive &archive = set.archive;
        const QSet<QString> &all = set.all;
        // Loading ends before the listeners are connected, so that what they note comes from the
        // import.
        QTRY_VERIFY(!store->loading());
        if (again) {
            store->importArchive(archive, all, true);
            // The import above left "c4" selected. Moving to the last conversation, "Avant", makes
            // the second import change the selection again; otherwise there might be no selection
            // signal to time.
            store->select(store->conversations().last().id);
        }
        int turns = 0;
        // Each holds the turn in which its signal first came, and stays empty if it never came.
        std::optional<int> listAt;
        std::optional<int> selectionAt;
        std::optional<int> messageAt;
        // Notes the first occurrence only, then queues an increment that cannot run before control
        // returns to the event loop. If the list changes at turn 0, the counter reaches 1 once
        // that turn is over, and a selection made then notes 1. Were both made in one turn, both
        // would note 0 and the strict comparisons at the end would fail.
        const auto step = [&](std::optional<int> &at) {
            if (!at)
                at = turns;
            QMetaObject::invokeMethod(
                store.get(), [&turns] { ++turns; }, Qt::QueuedConnection);
        };
        connect(store.get(), &AssistantStore::conversationsChanged, this, [&] { step(listAt); });
        connect(store.get(), &AssistantStore::selectionChanged, this, [&] { step(selectionAt); });
        connect(store.get(), &AssistantStore::infoMessageChanged, this, [&] {
            // The signal also comes when a message is cleared; only one that sets a message
            // counts.
            if (store->infoMessage())
                step(messageAt);
        });
        Cancellation stop;
        QVERIFY(Async::waitFor(store->importArchiveInBackground(archive, all, true, stop.token(), {})));
        // The connections refer to local variables, and changes after the import are not to be
        // timed.
        disconnect(store.get(), nullptr, this, nullptr);

        const Conversation *last = withSource(*store, QStringLiteral("export:c4"));
        QVERIFY(last);
        QCOMPARE(store->selectedID(), std::optional<QUuid>(last->id));
        QCOMPARE(store->infoMessage(),
                 std::optional<QString>(
                     again ? QStringLiteral("Cette conversation est déjà importée.")
                           : QStringLiteral("Conversation importée dans Tavrel. L’original reste dans Tavrel.")));
        // "Avant" and the four of the archive in both rows, as the repeated import adds nothing.
        QCOMPARE(store->conversations().size(), 5);
        QVERIFY(selectionAt);
        QVERIFY(messageAt);
        // Importing duplicates only must not announce a change of the list at all.
        QCOMPARE(listAt.has_value(), !again);
        if (listAt)
            QVERIFY2(*selectionAt > *listAt, "the selection came in the list's turn");
        QVERIFY2(*messageAt > *selectionAt, "the message came in the selection's turn");
    }

    // A conversation picked between the import's turns (a click waiting
    // while the list changed) stays picked: the message's turn does not
    // select the import again.
    void selectionBetweenTheImportsTurnsStays()
    {
        ImportSetUp set;
        std::unique_ptr<AssistantStore> &store = set.store;
        const ExportArchive &archive = set.archive;
        const QSet<QString> &all = set.all;
        QTRY_VERIFY(!store->loading());
        // The library holds only "Avant" at this point, so this is the conversation that the
        // simulated click goes back to.
        const QUuid before = store->conversations().first().id;
        bool picked = false;
        // Reacts to the import's own selection, the first that is not "Avant". The flag keeps it
        // to one click, since selecting "Avant" again raises the same signal.
        connect(store.get(), &AssistantStore::selectionChanged, this, [&] {
            if (picked || store->selectedID() == std::optional<QUuid>(before))
                return;
            picked = true;
            // Queued so that it runs as an event of its own, after the turn that selected the
            // import and ahead of the message's turn. A direct call would change the selection
            // from within its own signal.
            QMetaObject::invokeMethod(
                store.get(), [&] { store->select(before); }, Qt::QueuedConnection);
        });
        Cancellation stop;
        QVERIFY(Async::waitFor(store->importArchiveInBackground(archive, all, true, stop.token(), {})));
        disconnect(store.get(), nullptr, this, nullptr);
        // Without this the test could pass with no selection ever made by the import, as "Avant"
        // would simply have stayed selected.
        QVERIFY(picked);
        QCOMPARE(store->selectedID(), std::optional<QUuid>(before));
        // The click takes back the selection only; the message about the finished import still
        // comes.
        QCOMPARE(store->infoMessage(),
                 std::optional<QString>(QStringLiteral("Conversation importée dans Tavrel. L’original reste dans Tavrel.")));
    }

    // Many conversations: the list changes once, the library is written and
    // announced once.
    void importArchiveWritesOnce()
    {
        StoreFixture world;
        world.markMigrated();
        world.writeLibrary({StoreFixture::conversation(QStringLiteral("Avant"))});
        auto store = world.makeStore();
        ExportArchive archive;
        QSet<QString> chosen;
        // Identifiers run from "0" to "49" in the order of the archive, which makes "Conversation
        // 49" the last handled and so the first in the list.
        for (int index = 0; index < 50; ++index) {
            const QString id = QString::number(index);
            archive.conversations.append(chat(id, QStringLiteral("Conversation ") + id));
            chosen.insert(id);
        }
        // Both spies start just before the import, so what the store announced while it was being
        // made is not counted.
        QSignalSpy posts(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);
        QSignalSpy lists(store.get(), &AssistantStore::conversationsChanged);
        store->importArchive(archive, chosen, false);
        store->waitForSaves();
        QCOMPARE(posts.count(), 1);
        QCOMPARE(lists.count(), 1);
        store->waitForSaves();
        // The 50 imported ones and "Avant".
        QCOMPARE(Library::decode(world.readFile(world.libraryPath())).conversations.size(), 51);
        QCOMPARE(store->conversations().first().title, QStringLiteral("Conversation 49"));
    }

    // The first import creates the project with both threads and opens it; the second one must
    // recognise what is there and bring the difference only.
    void codexProjectTwice()
    {
        StoreFixture world;
        world.markMigrated();
        CodexHome codex;
        codex.project(QStringLiteral("proj"), QStringLiteral("Outils"), 0);
        codex.thread(
            QStringLiteral("t1"), QStringLiteral("Un"), QStringLiteral("proj"), 1,
            {{QStringLiteral("user"), QStringLiteral("Q1")}, {QStringLiteral("assistant"), QStringLiteral("R1")}});
        codex.thread(QStringLiteral("t2"), QStringLiteral("Deux"), QStringLiteral("proj"), 2,
                     {{QStringLiteral("user"), QStringLiteral("Q2")}});
        auto store = world.makeStore();
        store->importCodexProject({QStringLiteral("proj"), QStringLiteral("Outils")});
        // The call returns while the import is still running. QTRY_VERIFY then keeps the event
        // loop going until it ends, and nothing about the result may be checked before that.
        QVERIFY(store->importing());
        QTRY_VERIFY(!store->importing());
        QCOMPARE(store->errorMessage(), std::nullopt);
        QCOMPARE(projectsNamed(*store, QStringLiteral("Outils")).size(), 1);
        const Project project = projectsNamed(*store, QStringLiteral("Outils")).first();
        // A project is recorded under a prefixed identifier, its threads under their bare ones.
        // The checks that follow look up "t1" and "t2" without a prefix.
        QCOMPARE(project.sourceID, std::optional<QString>(QStringLiteral("codex-project:proj")));
        // Unlike an archive import, which gives the user's filter back, this one moves it to the
        // imported project.
        QCOMPARE(store->projectFilter(), std::optional<QUuid>(project.id));
        for (const QString id : {QStringLiteral("t1"), QStringLiteral("t2")}) {
            const Conversation *conversation = withSource(*store, id);
            QVERIFY(conversation);
            QCOMPARE(conversation->projectID, std::optional<QUuid>(project.id));
            QCOMPARE(conversation->source, QStringLiteral("Codex"));
        }
        // The second message is the assistant's answer, so the whole exchange comes in order and
        // not just the question.
        QCOMPARE(withSource(*store, QStringLiteral("t1"))->messages.at(1).text, QStringLiteral("R1"));

        // Again, with one new thread: the project is reused, only the new
        // thread comes.
        codex.thread(QStringLiteral("t3"), QStringLiteral("Trois"), QStringLiteral("proj"), 3,
                     {{QStringLiteral("user"), QStringLiteral("Q3")}});
        const qsizetype before = store->conversations().size();
        store->importCodexProject({QStringLiteral("proj"), QStringLiteral("Outils")});
        QTRY_VERIFY(!store->importing());
        QCOMPARE(projectsNamed(*store, QStringLiteral("Outils")).size(), 1);
        // The project now has three threads, but two are already in the library: exactly one more
        // conversation may appear.
        QCOMPARE(store->conversations().size(), before + 1);
        QCOMPARE(withSource(*store, QStringLiteral("t3"))->projectID, std::optional<QUuid>(project.id));
        store->waitForSaves();
        QCOMPARE(Library::decode(world.readFile(world.libraryPath())).conversations.size(),
                 store->conversations().size());
    }

    // A thread imported from the conversations window stays where it is; a
    // project whose threads all exist elsewhere opens on a new conversation.
    void codexProjectKeepsEarlierThreads()
    {
        StoreFixture world;
        world.markMigrated();
        CodexHome codex;
        codex.project(QStringLiteral("proj"), QStringLiteral("Outils"), 0);
        codex.thread(QStringLiteral("t1"), QStringLiteral("Un"), QStringLiteral("proj"), 1,
                     {{QStringLiteral("user"), QStringLiteral("Q1")}});
        auto store = world.makeStore();
        CodexThread thread;
        thread.id = QStringLiteral("t1");
        thread.title = QStringLiteral("Un");
        // Brings the thread on its own, outside any project, before the project import meets it
        // again.
        store->importCodex(thread);
        QTRY_VERIFY(!store->importing());
        // The identifier is copied because the next import changes the list, after which a pointer
        // from withSource() may no longer be good.
        const QUuid earlier = withSource(*store, QStringLiteral("t1"))->id;
        const qsizetype before = store->conversations().size();

        store->importCodexProject({QStringLiteral("proj"), QStringLiteral("Outils")});
        QTRY_VERIFY(!store->importing());
        const Project project = projectsNamed(*store, QStringLiteral("Outils")).first();
        const Conversation *kept = withSource(*store, QStringLiteral("t1"));
        QCOMPARE(kept->id, earlier);
        // The import of the project finds the thread but neither copies it nor moves it in.
        QCOMPARE(kept->projectID, std::nullopt);
        // Opened on a new, empty conversation of the project.
        QCOMPARE(store->projectFilter(), std::optional<QUuid>(project.id));
        // The one additional conversation is the empty one, not a second copy of the thread.
        QCOMPARE(store->conversations().size(), before + 1);
        QVERIFY(store->selected());
        QCOMPARE(store->selected()->projectID, std::optional<QUuid>(project.id));
        QVERIFY(store->selected()->messages.isEmpty());
    }

    void codexProjectWithoutThreads()
    {
        StoreFixture world;
        world.markMigrated();
        CodexHome codex;
        codex.project(QStringLiteral("vide"), QStringLiteral("Vide"), 0);
        // Belongs to another project, so it shows that threads are picked by their project and not
        // merely because they exist.
        codex.thread(QStringLiteral("ailleurs"), QStringLiteral("Ailleurs"), QStringLiteral("autre"), 1,
                     {{QStringLiteral("user"), QStringLiteral("x")}});
        auto store = world.makeStore();
        store->importCodexProject({QStringLiteral("vide"), QStringLiteral("Vide")});
        QTRY_VERIFY(!store->importing());
        // A project without threads is no failure: it is created, opened and given an empty
        // conversation to start in.
        QCOMPARE(store->errorMessage(), std::nullopt);
        const Project project = projectsNamed(*store, QStringLiteral("Vide")).first();
        QCOMPARE(store->projectFilter(), std::optional<QUuid>(project.id));
        QVERIFY(!withSource(*store, QStringLiteral("ailleurs")));
        QVERIFY(store->selected()->messages.isEmpty());
    }

    // No CodexHome is made here, so the import has no Codex database to read and must end with an
    // error that leaves the library as it was.
    void codexProjectWithoutDatabase()
    {
        StoreFixture world;
        world.markMigrated();
        world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
        auto store = world.makeStore();
        // Saves still pending from the store's start must be finished, or they could change the
        // file between the two readings and blur the comparison.
        store->waitForSaves();
        const QByteArray before = world.readFile(world.libraryPath());
        store->importCodexProject({QStringLiteral("proj"), QStringLiteral("Outils")});
        QTRY_VERIFY(!store->importing());
        QCOMPARE(store->errorMessage(),
                 std::optional<QString>(QStringLiteral("Les projets Codex locaux sont indisponibles.")));
        // The error has to come before the project is created, or an empty "Outils" would stay
        // behind.
        QVERIFY(store->projects().isEmpty());
        QCOMPARE(store->conversations().size(), 1);
        store->waitForSaves();
        QCOMPARE(world.readFile(world.libraryPath()), before);
    }

    // The selection decides what is exported unless the whole library is asked for: its project,
    // or the conversations outside every project. The expected titles follow the order of the
    // library file. "Rangée dehors" is archived and still exported; "Jetée" is in the trash and
    // appears in no row.
    void exportProject_data()
    {
        QTest::addColumn<bool>("wholeLibrary");
        QTest::addColumn<QString>("selection"); // "none", "inside", "outside"
        QTest::addColumn<QString>("proposed");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("projects");
        QTest::addColumn<bool>("agents");
        QTest::newRow("no selection") << false << "none"
                                      << "Conversations.json" << QStringList{"Dehors", "Rangée dehors"} << QStringList{}
                                      << false;
        QTest::newRow("in a project") << false << "inside"
                                      << "Alpha & Cie.json" << QStringList{"Dedans"} << QStringList{"Alpha & Cie"}
                                      << false;
        // Only the whole library carries the agents. It also lists "Bêta", a project that has no
        // conversation.
        QTest::newRow("whole library") << true << "inside"
                                       << "Bibliothèque.json" << QStringList{"Dedans", "Dehors", "Rangée dehors"}
                                       << QStringList{"Alpha & Cie", "Bêta"} << true;
    }

    void exportProject()
    {
        QFETCH(bool, wholeLibrary);
        QFETCH(QString, selection);
        QFETCH(QString, proposed);
        QFETCH(QStringList, titles);
        QFETCH(QStringList, projects);
        QFETCH(bool, agents);
        StoreFixture world;
        world.markMigrated();
        Project alpha(QStringLiteral("Alpha & Cie"));
        alpha.instructions = QStringLiteral("Soyez bref");
        Project beta(QStringLiteral("Bêta"));
        Conversation inside = StoreFixture::conversation(
            QStringLiteral("Dedans"), {ChatMessage(QStringLiteral("user"), QStringLiteral("Question"))});
        inside.projectID = alpha.id;
        inside.documents = QList<TavrelDocument>{TavrelDocument(QStringLiteral("n.txt"), QStringLiteral("note"))};
        const QList<ChatMessage> said{ChatMessage(QStringLiteral("user"), QStringLiteral("Bonjour"))};
        Conversation outside = StoreFixture::conversation(QStringLiteral("Dehors"), said);
        Conversation archived = StoreFixture::conversation(QStringLiteral("Rangée dehors"), said);
        archived.archived = true;
        Conversation trashed = StoreFixture::conversation(QStringLiteral("Jetée"), said);
        trashed.trashedAt = 1000;
        world.writeLibrary({inside, outside, archived, trashed}, {alpha, beta});
        auto store = world.makeStore();
        store->setAgents({AgentConfig(QStringLiteral("Relecteur"))});
        // Set through the store after it is made, as the export takes its project from the current
        // selection.
        if (selection == QLatin1String("inside"))
            store->setSelectedID(inside.id);
        else
            store->setSelectedID(std::nullopt);
        // Answers the save panel in place of the user: it records the names proposed and returns
        // the location set here.
        PresetFilePanels panels;
        const QString target = world.xdg.root() + QStringLiteral("/export.json");
        panels.saveLocation = target;
        store->exportProject(wholeLibrary);
        // Comparing the whole list also checks that one panel was asked for, not several.
        QCOMPARE(panels.proposedNames, QStringList{proposed});
        QCOMPARE(store->errorMessage(), std::nullopt);

        const QByteArray bytes = world.readFile(target);
        const Library written = Library::decode(bytes);
        QStringList writtenTitles;
        for (const Conversation &conversation : written.conversations)
            writtenTitles.append(conversation.title);
        QCOMPARE(writtenTitles, titles);
        QStringList writtenProjects;
        for (const Project &project : written.projects)
            writtenProjects.append(project.name);
        QCOMPARE(writtenProjects, projects);
        QCOMPARE(written.agents.has_value(), agents);
        // The key must be there even when no project is exported, as in the row without a
        // selection, where its list is empty.
        QCOMPARE(QJsonDocument::fromJson(bytes).object().contains(QStringLiteral("projects")), true);
        // Encoded as the library file is.
        QCOMPARE(bytes, written.encode());

        // Read back as an archive: the same identifiers, titles, messages,
        // projects and documents.
        const ExportArchive archive = ExportArchive::fromJson(ExportReader::decode(bytes));
        QCOMPARE(archive.conversations.size(), written.conversations.size());
        for (qsizetype index = 0; index < archive.conversations.size(); ++index) {
            const ExportArchive::Chat &chat = archive.conversations.at(index);
            const Conversation &original = written.conversations.at(index);
            // Archive identifiers are text, so those of the library are put into the text form
            // that the export writes before they are compared.
            QCOMPARE(chat.id, RecordJson::uuidText(original.id));
            QCOMPARE(chat.title, original.title);
            QCOMPARE(chat.messages.size(), original.messages.size());
            for (qsizetype at = 0; at < chat.messages.size(); ++at)
                QCOMPARE(chat.messages.at(at).text, original.messages.at(at).text);
            QCOMPARE(chat.projectID, original.projectID
                                         ? std::optional<QString>(RecordJson::uuidText(*original.projectID))
                                         : std::nullopt);
            // Compares the optional lists themselves, so a conversation without documents must
            // come back without a list and not with an empty one.
            QCOMPARE(chat.documents, original.documents);
        }
        // A missing list counts as 0. Since the sizes must agree, the loop below only reaches into
        // the archive's list when there is one.
        QCOMPARE(archive.projects.value_or(QList<ExportArchive::Project>{}).size(), written.projects.size());
        for (qsizetype index = 0; index < written.projects.size(); ++index) {
            QCOMPARE(archive.projects->at(index).id, RecordJson::uuidText(written.projects.at(index).id));
            QCOMPARE(archive.projects->at(index).instructions, written.projects.at(index).instructions);
        }
    }

    void exportCancelledOrFailing()
    {
        StoreFixture world;
        world.markMigrated();
        world.writeLibrary({StoreFixture::conversation(QStringLiteral("Une"))});
        auto store = world.makeStore();
        PresetFilePanels panels;
        const QString target = world.xdg.root() + QStringLiteral("/export.json");
        // An existing file of known content: a write that truncates it before failing, or a
        // cancelled export that touches it, would show in the bytes.
        world.writeFile(target, QByteArray(5000, 'z'));

        // No location is set yet, which the panel reports as a cancel. That is not an error, so no
        // message may appear.
        store->exportProject(true); // cancelled: nothing
        QCOMPARE(world.readFile(target), QByteArray(5000, 'z'));
        QCOMPARE(store->errorMessage(), std::nullopt);

        panels.saveLocation = target;
        {
            // The limit lasts for this block only. It makes the write fail, and is gone again
            // before the test reads the file.
            FileSizeLimit limit;
            store->exportProject(true);
        }
        QVERIFY(store->errorMessage());
        // A failed export reports an error and keeps the earlier file whole, so the new content
        // may not replace it until it is completely written.
        QCOMPARE(world.readFile(target), QByteArray(5000, 'z'));
    }
};

QTEST_MAIN(TransferOperationsTest)
#include "TransferOperationsTest.moc"
