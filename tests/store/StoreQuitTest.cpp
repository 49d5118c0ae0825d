/*
 * Runs one store operation per data row on a seeded library, goes through the calls a quit makes,
 * then compares the bytes on disk with a fresh encoding of what the store holds in memory. The
 * data rows carry the operation itself as a function, so one test body serves them all. Rows pick
 * conversations and projects out of the seed by position, so the order of the seed built in the
 * body and the rows must change together. The seed has to be on disk before the store is built,
 * and the file is read after stopAll and waitForSaves, in that order.
 */
#include "tests/store/StoreFixture.h"

#include <QTest>

#include <functional>

namespace {

using Operation = std::function<void(AssistantStore &, const Library &seed)>;

// What the store holds, as the file must hold it.
QByteArray encoded(const AssistantStore &store)
{
    // Goes through the same Library type that wrote the seed, so the later comparison is one of
    // bytes: a change in layout or key order fails it just as a lost record does.
    Library library;
    library.conversations = store.conversations();
    library.projects = store.projects();
    library.agents = store.agents();
    return library.encode();
}

} // namespace

// Test columns travel through QVariant, which must know the type. The macro specialises a Qt
// template, so it has to stand at global scope, outside the unnamed namespace above.
Q_DECLARE_METATYPE(Operation)

// Each operation that changes the library, then the quit: the file holds the
// change, in the library's own encoding.
class StoreQuitTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void quitWritesEveryChange_data();
    void quitWritesEveryChange();
};

void StoreQuitTest::quitWritesEveryChange_data()
{
    QTest::addColumn<Operation>("operation");
    // The parameter type turns each lambda into an Operation before it is streamed. Streamed
    // directly, a lambda would have its own type and would not match the column.
    auto row = [](const char *name, Operation operation) { QTest::newRow(name) << operation; };
    // The seed: [0] selected with an answer and a document, [1] in the
    // project, [2] in the trash, [3] archived; one project, one agent.
    row("new conversation", [](AssistantStore &store, const Library &) { store.newConversation(); });
    row("project created", [](AssistantStore &store, const Library &) {
        store.createProject(QStringLiteral("Nouveau"), QStringLiteral("Consignes"));
    });
    // No conversation is named here, unlike in the move row below. The seeded conversation at 0
    // has no project yet, so there is something to change.
    row("project assigned", [](AssistantStore &store, const Library &seed) {
        store.assignProject(seed.projects.first().id);
    });
    row("project instructions", [](AssistantStore &store, const Library &seed) {
        store.updateProject(seed.projects.first().id, QStringLiteral("Autres consignes"));
    });
    row("conversation moved", [](AssistantStore &store, const Library &seed) {
        store.moveConversation(seed.conversations.at(0).id, seed.projects.first().id);
    });
    row("archived", [](AssistantStore &store, const Library &seed) {
        store.archiveConversation(seed.conversations.at(0).id);
    });
    // The same call as the row above, on the conversation whose archived flag the seed already
    // sets, so both directions are covered.
    row("unarchived", [](AssistantStore &store, const Library &seed) {
        store.archiveConversation(seed.conversations.at(3).id);
    });
    row("trashed", [](AssistantStore &store, const Library &seed) {
        store.trashConversation(seed.conversations.at(1).id);
    });
    row("restored", [](AssistantStore &store, const Library &seed) {
        store.restoreConversation(seed.conversations.at(2).id);
    });
    row("trash emptied", [](AssistantStore &store, const Library &seed) {
        // A failed comparison returns from this lambda, not from the test body: the quit still
        // runs, with the test already marked as failed.
        QCOMPARE(store.emptyTrash({seed.conversations.at(2).id}), 1);
    });
    row("conversation imported", [](AssistantStore &store, const Library &) {
        store.importConversation(QStringLiteral("Importée"), {{QStringLiteral("user"), QStringLiteral("Bonjour")}},
                                 QStringLiteral("Fichier"));
    });
    row("agents edited", [](AssistantStore &store, const Library &) {
        store.setAgents(store.agents() + QList<AgentConfig>{AgentConfig(QStringLiteral("Relecteur"))});
    });
    row("answer text, saved only by the quit", [](AssistantStore &store, const Library &seed) {
        const Conversation &first = seed.conversations.at(0);
        // Message 0 is the question and message 1 the assistant's "Réponse", so this index depends
        // on the order of the messages in the seed.
        store.updateAnswer(first.id, first.messages.at(1).id, QStringLiteral("Réponse corrigée"));
    });
    row("automatic engine", [](AssistantStore &store, const Library &) { store.chooseAutomaticEngine(); });
    row("automatic model", [](AssistantStore &store, const Library &) {
        store.setAutomaticModel(true, QStringLiteral("gpt"));
    });
    row("engine chosen", [](AssistantStore &store, const Library &) { store.chooseEngine(QStringLiteral("apple")); });
    row("Codex settings", [](AssistantStore &store, const Library &) {
        CodexRunSettings settings;
        settings.model = QStringLiteral("gpt-5-codex");
        store.setCodexSettings(settings);
    });
    row("conversation model", [](AssistantStore &store, const Library &) {
        store.chooseConversationModel(QStringLiteral("modèle-x"));
    });
    row("document attached", [](AssistantStore &store, const Library &seed) {
        store.addAttachedDocuments({TavrelDocument(QStringLiteral("notes.txt"), QStringLiteral("texte"))},
                                   seed.conversations.at(0).id);
    });
    row("document removed", [](AssistantStore &store, const Library &seed) {
        store.removeAttachedDocument(seed.conversations.at(0).documents->first().id);
    });
    // Leaves an answer running, so that stopAll has something to cut. The file must then hold the
    // conversation as the cut left it.
    row("answer cut by the quit", [](AssistantStore &store, const Library &seed) {
        store.beginAnswer(seed.conversations.at(0).id, false);
    });
}

void StoreQuitTest::quitWritesEveryChange()
{
    QFETCH(Operation, operation);
    StoreFixture world;
    world.markMigrated();
    Library seed;
    const Project project(QStringLiteral("Projet"));
    seed.projects = {project};
    Conversation selected = StoreFixture::conversation(
        QStringLiteral("Choisie"), {ChatMessage(QStringLiteral("user"), QStringLiteral("Question")),
                                    ChatMessage(QStringLiteral("assistant"), QStringLiteral("Réponse"))});
    selected.documents = QList<TavrelDocument>{TavrelDocument(QStringLiteral("a.txt"), QStringLiteral("a"))};
    Conversation inProject = StoreFixture::conversation(QStringLiteral("Dans le projet"));
    // The link is the project's id, so it must come from the same object that goes into the seed's
    // project list.
    inProject.projectID = project.id;
    Conversation trashed = StoreFixture::conversation(QStringLiteral("Corbeille"));
    trashed.trashedAt = 700000000.0;
    Conversation archived = StoreFixture::conversation(QStringLiteral("Archivée"));
    archived.archived = true;
    seed.conversations = {selected, inProject, trashed, archived};
    seed.agents = QList<AgentConfig>{AgentConfig(QStringLiteral("Agent"))};
    // The whole Library is written, projects and agents included, and in its own encoding: the
    // check further down that the bytes differ from the seed's would mean nothing if the layout
    // differed from the start.
    world.writeFile(world.libraryPath(), seed.encode());
    auto store = world.makeStore();
    // Rows that name no conversation depend on this one being selected, so a different choice at
    // start stops the row here.
    QCOMPARE(store->selectedID(), std::optional<QUuid>(selected.id));
    // Read after the store is built, so that what its construction did is not taken for the
    // operation's change.
    const quint64 before = store->generation();

    operation(*store, seed);
    // The quit.
    store->stopAll();
    // Writes run on a worker. Without this wait the file could be read before the last one has
    // landed.
    store->waitForSaves();

    // This check and the one that the bytes differ from the seed's keep an operation that did
    // nothing from passing: untouched memory and an untouched file would agree too.
    QVERIFY(store->generation() != before);
    QVERIFY2(!store->errorMessage(), qPrintable(store->errorMessage().value_or(QString())));
    const QByteArray bytes = world.readFile(world.libraryPath());
    QVERIFY(bytes != seed.encode());
    QCOMPARE(bytes, encoded(*store));
    // Equal generations mean that no change made since the last write is still waiting.
    QCOMPARE(store->savedGeneration(), store->generation());
}

QTEST_GUILESS_MAIN(StoreQuitTest)
#include "StoreQuitTest.moc"
