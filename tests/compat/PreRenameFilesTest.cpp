// The files an earlier build wrote (tests/fixtures/pre-rename, made by
// pre_rename_fixture_writer) read by this build's stores: every value comes
// back as written, a sync pass over them neither loses nor doubles a record,
// and no file is set aside as unreadable.

#include "tests/compat/PreRenameComputer.h"
#include "tests/compat/PreRenameContent.h"
#include "tests/support/TempXdg.h"

#include "Tavrel/companion/CompanionMemoryFile.h"
#include "Tavrel/engines/LocalModelOptions.h"
#include "Tavrel/computer/ComputerPermissions.h"
#include "Tavrel/computer/RememberedPermissions.h"
#include "Tavrel/computer/TavrelActionHistory.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/schedule/ScheduleRepository.h"
#include "Tavrel/sync/SyncFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QSet>
#include <QTest>

#include <algorithm>

namespace {

// Gives an empty string when the variable is not set; init() then fails at once, because that is
// not a folder.
QString fixtures()
{
    return qEnvironmentVariable("TAVREL_PRE_RENAME_FIXTURES");
}

// Copies the files below one folder to the same relative places below another, hidden ones
// included: "a/Zefra/library.json" copied from "a" to "b" lands in "b/Zefra/library.json". Folders
// without files are not created. It stops with false at the first file it cannot copy, and an
// existing target counts as such, since QFile::copy does not overwrite.
bool copyTree(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(source, target))
            return false;
        // QFile::copy takes over the source's permissions. From a read-only source tree the stores
        // would get files they cannot write again.
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner);
    }
    return true;
}

// Gives an empty array for a file that cannot be opened, the same as for an empty file.
QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Keeps the order and any duplicates, so comparing two such lists also checks count and position,
// and a failure prints readable text.
QStringList titles(const QList<Conversation> &conversations)
{
    QStringList result;
    for (const Conversation &conversation : conversations)
        result.append(conversation.title);
    return result;
}

// Keeps order and duplicates too: a record issued twice shows up as a repeated key.
QStringList keys(const QList<SyncRecord> &records)
{
    QStringList result;
    for (const SyncRecord &record : records)
        result.append(record.key());
    return result;
}

// QJsonObject keeps its keys sorted, so equal objects give equal bytes whatever the order in which
// they were filled.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

// Each test works on its own copy of the stored files: init() lays them out in a temporary home
// and cleanup() checks that none was set aside before dropping it. A test may therefore save,
// import or synchronize without touching the fixtures or the next test. The stores find the files
// through the standard folders, so nothing may open one before init() has run.
class PreRenameFilesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempXdg> m_xdg;

    QString shared() const { return m_xdg->root() + QStringLiteral("/sync"); }
    QString stateFolder() const { return shared() + QStringLiteral("/ZefraState"); }

    // The files the stores set aside as unreadable or damaged.
    QStringList setAside() const
    {
        QStringList found;
        QDirIterator it(m_xdg->root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString name = QFileInfo(path).fileName();
            if (name.contains(QLatin1String(".unreadable")) || name.contains(QLatin1String(".damaged")))
                found.append(path);
        }
        return found;
    }

private Q_SLOTS:
    // The temporary home has to exist before the files are copied into it, and the standard
    // preferences are reset last, so that they are next read from the copied files and not kept
    // from an earlier state.
    void init()
    {
        QVERIFY2(QFileInfo(fixtures()).isDir(), qPrintable(fixtures()));
        // Fixes the language whatever the machine's own; the sync test compares a status text in
        // French.
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
        m_xdg = std::make_unique<TempXdg>();
        QVERIFY(copyTree(fixtures() + QStringLiteral("/config"), m_xdg->configHome()));
        QVERIFY(copyTree(fixtures() + QStringLiteral("/data"), m_xdg->dataHome()));
        QVERIFY(copyTree(fixtures() + QStringLiteral("/sync"), shared()));
        Preferences::resetStandard();
    }

    void cleanup()
    {
        // These shared objects outlive a test. Without the resets the next one could meet the
        // rules and history of a home that is gone.
        ComputerPermissions::resetShared();
        RememberedPermissions::resetShared();
        TavrelActionHistory::resetShared();
        // Empty when init() stopped at its first check; setAside() needs it to find the root.
        if (m_xdg)
            QCOMPARE(setAside(), QStringList());
        m_xdg.reset();
        Preferences::resetStandard();
    }

    void libraryLoadsAsWritten()
    {
        PreRenameComputer computer;
        computer.makeStore();
        AssistantStore &store = *computer.store;
        const Library expected = PreRenameContent::library();
        QCOMPARE(store.errorMessage(), std::nullopt);
        // Compared before the loop: equal lists have equal lengths, so at(i) below stays in range,
        // and a failure shows the titles.
        QCOMPARE(titles(store.conversations()), titles(expected.conversations));
        for (qsizetype i = 0; i < expected.conversations.size(); ++i)
            QVERIFY2(store.conversations().at(i) == expected.conversations.at(i),
                     qPrintable(expected.conversations.at(i).title));
        QVERIFY(store.projects() == expected.projects);
        // The list of agents is optional in a Library; value() takes the list out of it.
        QVERIFY(store.agents() == expected.agents.value());
        QCOMPARE(store.trashedConversationIDs(), QSet<QUuid>{expected.conversations.at(2).id});

        // Selects what visibleConversations() returns, so each of the two calls comes before its
        // own comparison.
        store.openHistory(QStringLiteral("active"));
        QCOMPARE(titles(store.visibleConversations()), PreRenameContent::activeTitles());
        store.openHistory(QStringLiteral("trash"));
        QCOMPARE(titles(store.visibleConversations()), QStringList{PreRenameContent::trashedTitle()});

        // Written again, the library keeps the very bytes it was read from.
        store.save(false);
        // The file may be compared only once the pending saves have ended.
        store.waitForSaves();
        QCOMPARE(store.errorMessage(), std::nullopt);
        // Compared with the fixture and not with the copy, which the save has just written over.
        QCOMPARE(bytesOf(store.historyPath()), bytesOf(fixtures() + QStringLiteral("/data/Zefra/library.json")));
    }

    // One row for each key: the 16 plain preferences and five that other owners write, 21 in all.
    // The key is also the row's name, so a failure tells which setting was lost.
    void preferenceKeepsItsValue_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        const QJsonObject plain = PreRenameContent::plainPreferences();
        for (auto it = plain.begin(); it != plain.end(); ++it)
            QTest::newRow(qPrintable(it.key())) << it.key() << QJsonValue(it.value());
        QTest::newRow("macPermissionMode")
            << QStringLiteral("macPermissionMode") << QJsonValue(PreRenameContent::permissionMode());
        QTest::newRow("cloudFolder") << QStringLiteral("cloudFolder")
                                     << QJsonValue(PreRenameContent::syncFolderChoice());
        QTest::newRow("cloudEnabled") << QStringLiteral("cloudEnabled") << QJsonValue(true);
        QTest::newRow("cloudIncludePreferences")
            << QStringLiteral("cloudIncludePreferences") << QJsonValue(PreRenameContent::syncIncludePreferences());
        QTest::newRow("cloudIncludeUsage")
            << QStringLiteral("cloudIncludeUsage") << QJsonValue(PreRenameContent::syncIncludeUsage());
    }

    void preferenceKeepsItsValue()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        // Comparing QJsonValue objects checks the type as well as the value: a stored false is not
        // equal to a key that is absent.
        QCOMPARE(Preferences::standard().value(key), value);
    }

    // The settings as their owners read them from the stored keys.
    void settingsReadBackByTheirOwners()
    {
        Preferences &preferences = Preferences::standard();
        QCOMPARE(ComputerPermissions(&preferences).mode().rawValue(), PreRenameContent::permissionMode());
        QCOMPARE(PreferenceSyncFolder(preferences).chosen(), PreRenameContent::syncFolderChoice());
        QVERIFY(LocalModelOptions::sensitiveTransformations(preferences));

        PreRenameComputer computer;
        // Built after the owners above have read their keys. The last comparison then looks at the
        // stored key again, in case the store's start has changed it.
        computer.makeStore();
        const AssistantStore &store = *computer.store;
        QVERIFY(store.computerActions());
        QCOMPARE(store.workFolder(),
                 PreRenameContent::plainPreferences().value(QStringLiteral("workFolder")).toString());
        QCOMPARE(store.temperature(), 0.9);
        QVERIFY(store.permissive());
        QCOMPARE(store.interfaceLanguage(), QStringLiteral("fr"));
        // The answer settings still hold after the store's start.
        QCOMPARE(preferences.value(QStringLiteral("permissive")), QJsonValue(true));
    }

    void scheduleLoadsAsWritten()
    {
        const QList<ScheduledTask> expected = PreRenameContent::tasks();
        // Run twice, on the file as it was copied and again after a write. A failed QCOMPARE in
        // here leaves only the lambda, not the test.
        const auto check = [&] {
            const QList<ScheduledTask> loaded = ScheduleRepository::load();
            QCOMPARE(loaded.size(), expected.size());
            for (qsizetype i = 0; i < expected.size(); ++i) {
                QCOMPARE(loaded.at(i).id, expected.at(i).id);
                QCOMPARE(loaded.at(i).name, expected.at(i).name);
                QCOMPARE(loaded.at(i).recurrence, expected.at(i).recurrence);
                // The fields above give a readable failure; this one covers whatever toJson()
                // writes, so a field without a line of its own is checked too.
                QCOMPARE(compact(loaded.at(i).toJson()), compact(expected.at(i).toJson()));
            }
        };
        check();
        // Stops here when the first check failed, since its return did not end the test function.
        if (QTest::currentTestFailed())
            return;
        // A locked write decodes the file first, and sets it aside if it cannot.
        ScheduleRepository::update(ScheduleRepository::root(), [](QList<ScheduledTask> &) {});
        QCOMPARE(ScheduleRepository::setAsideCopy(), std::nullopt);
        // The update changed nothing in the list, so the tasks must read the same afterwards.
        check();
    }

    // The result becomes one more conversation at the head of the list: three from the library
    // plus one makes four. It takes the result's identifier and name, with the prompt and the text
    // as its two messages.
    void scheduledResultJoinsTheLibrary()
    {
        const ScheduledResult result = PreRenameContent::result();
        PreRenameComputer computer;
        computer.makeStore();
        computer.store->importScheduledResults();
        // Waits for the writes that the import may have started, so that an error from them is
        // seen by the last comparison.
        computer.store->waitForSaves();
        const QList<Conversation> &conversations = computer.store->conversations();
        QCOMPARE(conversations.size(), PreRenameContent::library().conversations.size() + 1);
        QCOMPARE(conversations.first().id, result.id);
        QCOMPARE(conversations.first().title, result.name);
        QCOMPARE(conversations.first().messages.size(), 2);
        QCOMPARE(QString(conversations.first().messages.at(0).text), result.prompt);
        QCOMPARE(QString(conversations.first().messages.at(1).text), result.text);
        QCOMPARE(computer.store->errorMessage(), std::nullopt);
    }

    void actionStoresLoadAsWritten()
    {
        const RememberedPermissions permissions;
        QCOMPARE(permissions.rules().size(), 1);
        QVERIFY(permissions.rules().first() == PreRenameContent::permission());
        // Equal fields are not enough: the loaded rule must also be found when the same action is
        // asked for again.
        QVERIFY(permissions.allows(PreRenameContent::permission()));

        const TavrelActionHistory history;
        const QList<PreRenameContent::Action> expected = PreRenameContent::actions();
        // Sizes first, so that the loop can read both lists by position. The records are expected
        // in the order of actions().
        QCOMPARE(history.records().size(), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const TavrelActionRecord &record = history.records().at(i);
            QCOMPARE(record.action, expected.at(i).action);
            QCOMPARE(record.provider, expected.at(i).provider);
            QCOMPARE(record.target, expected.at(i).target);
            QCOMPARE(record.status, expected.at(i).status);
            QCOMPARE(record.authorization, expected.at(i).authorization);
            QVERIFY(record.finished.has_value());
        }
        QCOMPARE(history.error(), std::nullopt);
    }

    void companionMemoryLoadsAsWritten()
    {
        // The notes and the messages are compared in one go, with the file found through its usual
        // location in the temporary home.
        QVERIFY(CompanionMemoryFile::load(CompanionMemoryFile::location()) == PreRenameContent::companionMemory());
    }

    void usageJournalLoadsAsWritten()
    {
        UsageJournal journal(PreRenameComputer::journalFile());
        // The journal is read in the background, and its events are complete only once it says so;
        // after 20 seconds the test fails.
        QVERIFY(QTest::qWaitFor([&] { return journal.isLoaded(); }, 20000));
        QList<UsageEvent> events = journal.events().toList();
        QList<UsageEvent> expected = PreRenameContent::usageEvents();
        // Sorting both lists by identifier leaves the journal's order out of the comparison. The
        // identifiers differ from one another, so the sorted order is unambiguous.
        const auto byId = [](const UsageEvent &a, const UsageEvent &b) { return a.id < b.id; };
        std::sort(events.begin(), events.end(), byId);
        std::sort(expected.begin(), expected.end(), byId);
        QVERIFY(events == expected);
    }

    // Starts from a folder that holds one file, takes the engine's records and clock before a
    // pass, runs the pass, then compares the engine, the store, the journal and finally the folder
    // itself with what was there before.
    void syncPassKeepsEveryRecord()
    {
        const QStringList files = QDir(stateFolder()).entryList(QDir::Files, QDir::Name);
        QCOMPARE(files.size(), 1);
        QVERIFY(SyncFiles::isSyncFileName(files.first()));

        PreRenameComputer computer;
        computer.makeStore();
        // Returns after the first capture has been taken, so the records read below already
        // include its effect.
        QVERIFY(computer.makeSync(shared()));
        FolderSync &engine = computer.engine();
        QVERIFY(engine.enabled());
        QCOMPARE(engine.includePreferences(), PreRenameContent::syncIncludePreferences());
        QCOMPARE(engine.includeUsage(), PreRenameContent::syncIncludeUsage());
        QVERIFY(engine.lastSuccessfulSync().has_value());
        // The file's name follows from the engine's peer. A different peer after loading would
        // write under another name and leave a second file in the folder.
        QCOMPARE(SyncFiles::fileName(engine.peer()), files.first());

        // The state file's records, none issued again by the first capture.
        const QList<SyncRecord> before = engine.records();
        const Library library = PreRenameContent::library();
        // Three conversations, one project, two agents and three usage events: at least 9 records.
        // The engine may hold records of other kinds as well, hence the comparison with >= and not
        // an exact count.
        const qsizetype items = library.conversations.size() + library.projects.size() + library.agents->size() +
                                PreRenameContent::usageEvents().size();
        QVERIFY2(before.size() >= items, qPrintable(keys(before).join(QLatin1Char(' '))));
        // The trashed conversation is in this list too, so its record has to be there like the
        // others.
        for (const Conversation &conversation : library.conversations)
            QVERIFY(keys(before).contains(QStringLiteral("conversation:") + RecordJson::uuidText(conversation.id)));
        // Taken before the pass, as the records are: a clock that has moved afterwards would mean
        // that the pass had issued something new.
        const qint64 clock = engine.clock();

        QVERIFY(computer.pass());
        QCOMPARE(engine.status(), QStringLiteral("Données mises à jour dans le dossier de synchronisation."));
        // The keys come first because a failure prints them; the next line compares the records
        // whole but can only say that they differ.
        QCOMPARE(keys(engine.records()), keys(before));
        QVERIFY(engine.records() == before);
        QCOMPARE(engine.clock(), clock);
        QCOMPARE(titles(computer.store->conversations()), titles(library.conversations));
        // Merging the folder's usage events back into the journal must not count them a second
        // time: still three.
        QCOMPARE(computer.journal->events().size(), PreRenameContent::usageEvents().size());
        QCOMPARE(computer.store->errorMessage(), std::nullopt);

        // The folder still holds this computer's file alone, every record
        // that leaves in it once, and nothing unreadable.
        QCOMPARE(QDir(stateFolder()).entryList(QDir::Files, QDir::Name), files);
        // Reads the folder from disk again, so what is compared is what the pass really wrote and
        // not what the engine holds.
        const SyncFiles::Fetched fetched = SyncFiles::fetch(stateFolder());
        QCOMPARE(fetched.skipped, 0);
        QStringList leaving;
        for (const SyncRecord &record : before) {
            // Some kinds of record may be held back by the settings, so the engine is asked for
            // each kind which ones belong in the file.
            if (engine.allowed(record.kind))
                leaving.append(record.key());
        }
        // Compares order and count too: a record written twice, or one that should have stayed
        // behind, makes the lists differ.
        QCOMPARE(keys(fetched.records), leaving);
    }
};

// Runs with a QCoreApplication, which gives the stores and the engine an event loop without
// needing a display.
QTEST_GUILESS_MAIN(PreRenameFilesTest)
#include "PreRenameFilesTest.moc"
