/*
 * Checks how a store takes in conversations from a picked or named file, from ready-made messages
 * and from a Codex thread. Each test builds its own StoreFixture, marks it migrated, writes a
 * library when it needs a known start, and only then makes the store, which reads that library. A
 * new conversation lands at index 0; a refused or repeated import leaves the count as it was and
 * reports through errorMessage() or infoMessage(). Saves run behind the caller, so tests call
 * waitForSaves() before they look at the library file.
 */
#include "tests/conversations/OperationsFixture.h"
#include "tests/support/CodexHome.h"
#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/codex/BridgeJobs.h"

#include "Tavrel/codex/CodexThread.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/PresetFilePanels.h"
#include "Tavrel/sync/DataChangedNotifier.h"

#include <QSignalSpy>

#include <cstring>
#include <sqlite3.h>
#include <sys/stat.h>

using namespace Operations;

// Qt Test calls a slot whose name ends in _data first, to fill the rows of the test it is named
// after, then runs that test once per row. The class has no fields, so tests share only
// process-wide state such as the Codex executable.
class ImportsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void textFiles_data();
    void textFiles();
    void fileSourceIsStoredInFrench();
    void refusedFiles_data();
    void refusedFiles();
    void conversationFileKeepsOnlyItsTexts();
    void conversationFileDocumentsMeetTheLimits_data();
    void conversationFileDocumentsMeetTheLimits();
    void sameSourceIdSelectsTheEarlierCopy();
    void titleIsCutAt100Characters();
    void importGoesIntoTheFilteredProject();
    void codexThread();
    void codexFailureLeavesImportingOff();
};

namespace {

// Expected both for an empty file and for bytes that are not valid UTF-8, so two rows of
// refusedFiles_data() share it.
const QString utf8Message = QStringLiteral("Le fichier doit contenir du texte UTF-8 ou une "
                                           "conversation Tavrel en JSON.");

} // namespace

void ImportsTest::textFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("title");
    // Only the last extension is cut: report.final.md gives report.final.
    QTest::newRow("two extensions") << "report.final.md" << QByteArray("# Bilan\n") << "report.final";
    // A space, a newline and a space count as content and are kept, while refusedFiles() expects a
    // file of 0 bytes to be turned down.
    QTest::newRow("white space is text") << "blanc.txt" << QByteArray(" \n ") << "blanc";
    // Valid JSON alone does not make a conversation file: an array stays plain text in a single
    // message.
    QTest::newRow("JSON array is text") << "liste.json" << QByteArray("[1, 2]") << "liste";
    // An object with the keys of a library is not unpacked into its conversations; its JSON source
    // becomes the text of one message.
    QTest::newRow("whole library is text")
        << "library.json" << QByteArray("{\"conversations\": [], \"projects\": []}") << "library";
    // The only dot starts the name, so cutting there as if it were an extension would leave an
    // empty title.
    QTest::newRow("hidden name keeps its dot") << ".notes" << QByteArray("x") << ".notes";
}

void ImportsTest::textFiles()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, title);
    StoreFixture world;
    world.markMigrated();
    PresetFilePanels panels;
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    auto store = world.makeStore();
    const QString path = world.xdg.root() + QLatin1Char('/') + name;
    world.writeFile(path, bytes);
    // importFile() gets no path below, so the file it reads is the one these preset panels hand
    // back.
    panels.files = QStringList{path};
    store->importFile();
    // The library held one conversation, so the import makes two, with the new one in front.
    QCOMPARE(store->conversations().size(), 2);
    const Conversation &imported = store->conversations().at(0);
    QCOMPARE(imported.title, title);
    QCOMPARE(imported.messages.size(), 1);
    QCOMPARE(imported.messages.at(0).role, QStringLiteral("user"));
    // The whole file decoded as UTF-8 must come back, so leading, trailing and blank characters
    // may not be trimmed.
    QCOMPARE(imported.messages.at(0).text, QString::fromUtf8(bytes));
    QCOMPARE(imported.source, QStringLiteral("Fichier"));
    QCOMPARE(store->selectedID(), imported.id);
    QCOMPARE(store->infoMessage(), QStringLiteral("Conversation importée dans Tavrel. L’original reste dans Fichier."));
    // Read before the pending save ends, the file could still hold a single conversation.
    store->waitForSaves();
    QCOMPARE(Library::decode(world.readFile(world.libraryPath())).conversations.size(), 2);

    // No outside identifier: the same file comes in a second time.
    store->importFile();
    QCOMPARE(store->conversations().size(), 3);
}

// The source is stored data and stays Fichier under an English interface, while the message shown
// to the user is translated. Storing the translated word would make the library depend on the
// language in use at the time of the import.
void ImportsTest::fileSourceIsStoredInFrench()
{
    StoreFixture world;
    world.markMigrated();
    world.preferences().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
    PresetFilePanels panels;
    auto store = world.makeStore();
    // No library was written here, so the test counts from whatever number the store starts with.
    const qsizetype before = store->conversations().size();
    const QString path = world.xdg.root() + QStringLiteral("/notes.txt");
    world.writeFile(path, "bonjour");
    panels.files = QStringList{path};
    store->importFile();
    QCOMPARE(store->conversations().size(), before + 1);
    QCOMPARE(store->conversations().at(0).source, QStringLiteral("Fichier"));
    QCOMPARE(store->infoMessage(), L("Conversation importée dans Tavrel. L’original reste dans %@.", L("Fichier")));
    // Puts French back, because the other tests compare messages with French literals.
    world.preferences().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
}

// Each kind is a key that refusedFiles() turns into something on disk. The last three messages are
// built with strerror(), so they follow the system's own wording for the error code.
void ImportsTest::refusedFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("0 bytes") << "0 bytes" << utf8Message;
    // In Latin-1, é is the single byte 0xE9, which in UTF-8 opens a three-byte sequence. The space
    // after it cannot continue that sequence, so the decoding fails.
    QTest::newRow("Latin-1") << "Latin-1" << utf8Message;
    QTest::newRow("10,000,001 bytes") << "10,000,001 bytes" << QStringLiteral("Le fichier est trop volumineux.");
    QTest::newRow("missing") << "missing" << QString::fromLocal8Bit(std::strerror(ENOENT));
    // A plain open for reading blocks on a FIFO that has no writer, so the import has to answer
    // EINVAL rather than wait.
    QTest::newRow("fifo") << "fifo" << QString::fromLocal8Bit(std::strerror(EINVAL));
    QTest::newRow("folder") << "folder" << QString::fromLocal8Bit(std::strerror(EISDIR));
}

void ImportsTest::refusedFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    auto store = world.makeStore();
    // Lets a save begun at start-up finish first. The bytes read next are then settled, and a
    // later difference can only come from the import.
    store->waitForSaves();
    const QByteArray before = world.readFile(world.libraryPath());
    QString path = world.xdg.root() + QStringLiteral("/entrée.txt");
    // The kind "missing" matches none of these branches, so nothing is created and the path does
    // not exist.
    if (kind == QLatin1String("0 bytes"))
        world.writeFile(path, QByteArray());
    else if (kind == QLatin1String("Latin-1"))
        world.writeFile(path, QByteArray("caf\xe9 cr\xe8me"));
    else if (kind == QLatin1String("10,000,001 bytes"))
        world.writeFile(path, QByteArray(10'000'001, 'a'));
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));
    store->importFile(path);
    // An absent error becomes an empty string, which equals none of the expected messages and so
    // fails the test.
    QCOMPARE(store->errorMessage().value_or(QString()), message);
    QCOMPARE(store->conversations().size(), 1);
    store->waitForSaves();
    QCOMPARE(world.readFile(world.libraryPath()), before);
}

// A file holding one conversation as JSON comes in as a conversation, but only its title, messages
// and documents cross over. The source is rewritten to Fichier.
void ImportsTest::conversationFileKeepsOnlyItsTexts()
{
    StoreFixture world;
    world.markMigrated();
    // The project exists in this library, so losing projectID below cannot be put down to an
    // unknown project.
    Project p(QStringLiteral("P"));
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))}, {p});
    auto store = world.makeStore();
    Conversation outside = StoreFixture::conversation(QStringLiteral("Venue d’ailleurs"),
                                                      {message(QStringLiteral("user"), QStringLiteral("Q")),
                                                       message(QStringLiteral("assistant"), QStringLiteral("R"))});
    // These fields place the conversation in another library. Each gets a value here so that
    // finding it empty after the import proves it was dropped, not merely never set.
    outside.archived = true;
    outside.trashedAt = 3;
    outside.projectID = p.id;
    outside.engine = QStringLiteral("codex");
    outside.sourceID = QStringLiteral("x");
    const TavrelDocument document(QStringLiteral("a.txt"), QStringLiteral("texte"));
    outside.documents = QList<TavrelDocument>{document};
    const QString path = world.xdg.root() + QStringLiteral("/conversation.json");
    world.writeFile(path, QJsonDocument(outside.toJson()).toJson());

    store->importFile(path);
    const Conversation &imported = store->conversations().at(0);
    // New ids for the conversation and its messages keep the copy apart from the original should
    // both end up in one library.
    QVERIFY(imported.id != outside.id);
    QCOMPARE(imported.title, outside.title);
    QCOMPARE(imported.messages.size(), 2);
    QCOMPARE(imported.messages.at(1).role, QStringLiteral("assistant"));
    QVERIFY(imported.messages.at(0).id != outside.messages.at(0).id);
    QCOMPARE(imported.source, QStringLiteral("Fichier"));
    QCOMPARE(imported.sourceID, std::nullopt);
    QCOMPARE(imported.archived, std::nullopt);
    QCOMPARE(imported.trashedAt, std::nullopt);
    QCOMPARE(imported.projectID, std::nullopt);
    QCOMPARE(imported.engine, std::nullopt);
    QCOMPARE(imported.documents->size(), 1);
    QCOMPARE(imported.documents->at(0).name, document.name);
    QCOMPARE(imported.documents->at(0).text, document.text);
    // Fresh ids: importing the file twice never gives two documents one id.
    QVERIFY(imported.documents->at(0).id != document.id);
}

// Each row breaks one limit only: eleven documents of one character, one document of 100,001
// characters, or one document with no text.
void ImportsTest::conversationFileDocumentsMeetTheLimits_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("message");
    QTest::newRow("eleven documents") << 11 << 1
                                      << QStringLiteral("Une conversation peut contenir jusqu’à 10 documents.");
    QTest::newRow("100,001 characters") << 1 << 100'001
                                        << QStringLiteral("Ce document dépasse la limite de 100 000 caractères.");
    QTest::newRow("blank document") << 1 << 0 << QStringLiteral("Ce document ne contient pas de texte lisible.");
}

// One document too many, too long or blank refuses the whole file: the count stays at 1 and no
// shortened conversation appears.
void ImportsTest::conversationFileDocumentsMeetTheLimits()
{
    QFETCH(int, count);
    QFETCH(int, length);
    QFETCH(QString, message);
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    auto store = world.makeStore();
    Conversation outside = StoreFixture::conversation(QStringLiteral("lourde"));
    // The optional must hold a list before append() can be called through it.
    outside.documents = QList<TavrelDocument>();
    // In UTF-8, 100,001 é take 200,002 bytes, so even the longest row stays far below the
    // 10,000,001 bytes that refusedFiles() uses for the size error, and the document limit is what
    // answers.
    for (int i = 0; i < count; ++i)
        outside.documents->append(TavrelDocument(QStringLiteral("d"), QStringLiteral("é").repeated(length)));
    const QString path = world.xdg.root() + QStringLiteral("/lourde.json");
    world.writeFile(path, QJsonDocument(outside.toJson()).toJson());
    store->importFile(path);
    QCOMPARE(store->errorMessage().value_or(QString()), message);
    QCOMPARE(store->conversations().size(), 1);
}

void ImportsTest::sameSourceIdSelectsTheEarlierCopy()
{
    StoreFixture world;
    world.markMigrated();
    Conversation trashed = StoreFixture::conversation(QStringLiteral("déjà là"));
    trashed.sourceID = QStringLiteral("codex:42");
    // A copy in the trash still counts as already imported: the store selects it instead of adding
    // a second one.
    trashed.trashedAt = 1;
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c")), trashed});
    auto store = world.makeStore();
    // Created after the store, so signals sent while the store starts up are not counted.
    QSignalSpy saves(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);
    store->importConversation(QStringLiteral("nouveau"), {{QStringLiteral("user"), QStringLiteral("x")}},
                              QStringLiteral("Codex"), QStringLiteral("codex:42"));
    QCOMPARE(store->conversations().size(), 2);
    QCOMPARE(store->selectedID(), trashed.id);
    QCOMPARE(store->infoMessage(), QStringLiteral("Cette conversation est déjà importée."));
    // A save still pending could announce itself later, so the count is read once saves are done.
    // Zero shows that a repeated import changes no data.
    store->waitForSaves();
    QCOMPARE(saves.count(), 0);
}

// A title of 250 characters is cut to its first 100. An empty title stays empty, with no default
// put in its place, and an import without messages is accepted.
void ImportsTest::titleIsCutAt100Characters()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    auto store = world.makeStore();
    store->importConversation(QStringLiteral("é").repeated(250), {}, QStringLiteral("Fichier"));
    QCOMPARE(store->conversations().at(0).title, QStringLiteral("é").repeated(100));
    QVERIFY(store->conversations().at(0).messages.isEmpty());
    store->importConversation(QString(), {}, QStringLiteral("Fichier"));
    QCOMPARE(store->conversations().at(0).title, QString());
}

// The new conversation takes its project from the active filter, since importConversation() is
// given no project. Without a filter, as in conversationFileKeepsOnlyItsTexts(), it belongs to
// none.
void ImportsTest::importGoesIntoTheFilteredProject()
{
    StoreFixture world;
    world.markMigrated();
    Project p(QStringLiteral("P"));
    Conversation inP = StoreFixture::conversation(QStringLiteral("c"));
    inP.projectID = p.id;
    world.writeLibrary({inP}, {p});
    auto store = world.makeStore();
    store->setProjectFilter(p.id);
    // Set before the import to show that importing does not switch the history view away from the
    // archive.
    store->setHistoryMode(QStringLiteral("archive"));
    store->importConversation(QStringLiteral("t"), {{QStringLiteral("robot"), QStringLiteral("x")}},
                              QStringLiteral("Fichier"), std::nullopt,
                              QList<TavrelDocument>{TavrelDocument(QStringLiteral("d"), QStringLiteral("t"))});
    const Conversation &imported = store->conversations().at(0);
    QCOMPARE(imported.projectID, p.id);
    // A role other than user or assistant passes through unchanged.
    QCOMPARE(imported.messages.at(0).role, QStringLiteral("robot"));
    QCOMPARE(imported.documents->size(), 1);
    QCOMPARE(store->historyMode(), QStringLiteral("archive"));
}

void ImportsTest::codexThread()
{
    StoreFixture world;
    world.markMigrated();
    // The executable is a process-wide setting, so the test clears it again at its end; left in
    // place, it would carry over to later tests.
    BridgeJobs::setExecutableForTesting(QStringLiteral(FAKE_CODEX_PATH));
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    CodexHome codex;
    // The title in the Codex home differs from the one in the list entry below, so the later check
    // shows which is kept: the list's.
    codex.thread(QStringLiteral("thread-1"), QStringLiteral("Titre de Codex"), {}, 1,
                 {{QStringLiteral("user"), QStringLiteral("Question")},
                  {QStringLiteral("assistant"), QStringLiteral("Réponse")}});
    auto store = world.makeStore();
    CodexThread thread;
    thread.id = QStringLiteral("thread-1");
    thread.title = QStringLiteral("Titre de la liste");
    store->setErrorMessage(QStringLiteral("ancienne erreur"));
    store->importCodex(thread);
    // importCodex() returns while the work is still running. The flag must already be up and the
    // old error gone before the event loop turns.
    QVERIFY(store->importing());
    QCOMPARE(store->errorMessage(), std::nullopt);
    // Runs the event loop until the flag drops, and fails if that takes longer than the macro's
    // timeout.
    QTRY_VERIFY(!store->importing());
    QCOMPARE(store->conversations().size(), 2);
    const Conversation &imported = store->conversations().at(0);
    QCOMPARE(imported.title, QStringLiteral("Titre de la liste"));
    QCOMPARE(imported.source, QStringLiteral("Codex"));
    QCOMPARE(imported.sourceID, QStringLiteral("thread-1"));
    QCOMPARE(imported.messages.size(), 2);
    QCOMPARE(imported.messages.at(1).text, QStringLiteral("Réponse"));

    // Selects the other conversation first, so that ending on the imported one proves the repeated
    // import moved the selection.
    store->setSelectedID(store->conversations().at(1).id);
    store->importCodex(thread);
    QTRY_VERIFY(!store->importing());
    QCOMPARE(store->conversations().size(), 2);
    QCOMPARE(store->selectedID(), imported.id);
    QCOMPARE(store->infoMessage(), QStringLiteral("Cette conversation est déjà importée."));
    BridgeJobs::setExecutableForTesting(std::nullopt);
}

void ImportsTest::codexFailureLeavesImportingOff()
{
    StoreFixture world;
    world.markMigrated();
    BridgeJobs::setExecutableForTesting(QStringLiteral(FAKE_CODEX_PATH));
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("c"))});
    CodexHome codex;
    // The home holds only the thread "autre", so asking for "absent" has to fail. The importing
    // flag must drop on this path too, or the store would look busy for good.
    codex.thread(QStringLiteral("autre"), QStringLiteral("Autre"), {}, 1, {{QStringLiteral("user"), QStringLiteral("x")}});
    auto store = world.makeStore();
    CodexThread thread;
    thread.id = QStringLiteral("absent");
    thread.title = QStringLiteral("t");
    store->importCodex(thread);
    QTRY_VERIFY(!store->importing());
    QCOMPARE(store->errorMessage(), QStringLiteral("Conversation indisponible."));
    QCOMPARE(store->conversations().size(), 1);
    BridgeJobs::setExecutableForTesting(std::nullopt);
}

// Runs without a GUI but with an application object, whose event loop the Codex tests need to
// receive their answer.
QTEST_GUILESS_MAIN(ImportsTest)
#include "ImportsTest.moc"
