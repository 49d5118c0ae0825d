// Deletions between two computers over one shared folder, across the ends of
// a run: a deletion made here survives a run ended (killed) between the
// library's write and the state file's, and a state file refused for its
// size; a library that merely lacks items deletes nothing elsewhere.

#include "tests/sync/SyncMachine.h"
#include "tests/support/TempXdg.h"

#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/sync/SyncEnvelope.h"
#include "Tavrel/sync/SyncFiles.h"
#include "Tavrel/sync/SyncStateWriter.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <cstdio>

#include <unistd.h>

namespace {

const QString okText = QStringLiteral("Données mises à jour dans le dossier de synchronisation.");
const QString endOption = QStringLiteral("--delete-then-end");

QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList agentNames(const AssistantStore &store)
{
    QStringList names;
    for (const AgentConfig &agent : store.agents())
        names.append(agent.name);
    names.sort();
    return names;
}

// The run that the test ends: the computer of `root` deletes the item of
// `kind` ("trash": a conversation emptied from the trash; "agent") and `id`,
// says "held" once its state file's next write begins, and waits there to
// be killed.
int deleteThenEnd(const QString &root, const QString &kind, const QString &id)
{
    Machine machine(root);
    machine.sync.attach(machine.store.get());
    machine.engine().flushStateFile();
    SyncStateWriter::setWriteGateForTesting([] {
        std::fputs("held\n", stdout);
        std::fflush(stdout);
        for (;;)
            ::pause();
    });
    const QUuid uuid = QUuid::fromString(id);
    if (kind == QLatin1String("trash")) {
        machine.store->emptyTrash({uuid});
    } else {
        QList<AgentConfig> agents = machine.store->agents();
        agents.removeIf([&](const AgentConfig &agent) { return agent.id == uuid; });
        machine.store->setAgents(agents);
        machine.store->save();
    }
    return QCoreApplication::exec();
}

} // namespace

class SyncDeletionTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempXdg> m_xdg;
    std::unique_ptr<Machine> m_a;
    std::unique_ptr<Machine> m_b;
    QString shared() const { return m_xdg->root() + QStringLiteral("/shared"); }
    QString aRoot() const { return m_xdg->root() + QStringLiteral("/a"); }
    QString aLibrary() const { return aRoot() + QStringLiteral("/data/library.json"); }
    QString aState() const { return aRoot() + QStringLiteral("/data/sync-state.json"); }

    // A quits; it starts again later with restart().
    void quitA()
    {
        m_a->sync.engine.reset();
        m_a->store.reset();
    }
    void restartA()
    {
        m_a->makeStore();
        m_a->sync.make(m_a->preferences, aState());
        CONNECT(m_a, shared());
    }

    // The record of `key` in A's state file, as the file holds it now.
    std::optional<SyncRecord> stateRecord(const QString &key) const
    {
        for (const SyncRecord &record : SyncEnvelope::decode(bytesOf(aState())).records) {
            if (record.key() == key)
                return record;
        }
        return std::nullopt;
    }

    void addAgent(Machine &machine, const QString &name)
    {
        const AgentConfig agent(name);
        QList<AgentConfig> agents = machine.store->agents();
        agents.append(agent);
        machine.store->setAgents(agents);
        machine.store->save();
        machine.store->waitForSaves();
    }

private Q_SLOTS:
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
        QDir().mkpath(shared());
        m_a = std::make_unique<Machine>(aRoot());
        m_b = std::make_unique<Machine>(m_xdg->root() + QStringLiteral("/b"));
    }
    void cleanup()
    {
        m_a.reset();
        m_b.reset();
        // Lets the cancelled attempt loops wind down.
        QTest::qWait(100);
        SyncFiles::setMaximumSizeForTesting(0);
        m_xdg.reset();
    }

    // A conversation emptied from the trash, or an agent removed; the run
    // is killed once the library is written and before the state file is:
    // after a restart and a pass on each computer, the item is gone from
    // both and stays gone.
    void deletionSurvivesARunEndedBetweenTheTwoFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a conversation emptied from the trash") << QStringLiteral("trash");
        QTest::newRow("an agent removed") << QStringLiteral("agent");
    }
    void deletionSurvivesARunEndedBetweenTheTwoFiles()
    {
        QFETCH(QString, kind);
        const bool trash = kind == QLatin1String("trash");
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->add(QStringLiteral("keep"));
        m_a->add(QStringLiteral("gone"));
        addAgent(*m_a, QStringLiteral("kept agent"));
        addAgent(*m_a, QStringLiteral("gone"));
        QUuid id;
        if (trash) {
            id = m_a->find(QStringLiteral("gone"))->id;
            m_a->store->trashConversation(id);
            m_a->store->waitForSaves();
        } else {
            for (const AgentConfig &agent : m_a->store->agents()) {
                if (agent.name == QLatin1String("gone"))
                    id = agent.id;
            }
        }
        m_a->pass();
        m_b->pass();
        QCOMPARE(m_b->titles(), (QStringList{QStringLiteral("gone"), QStringLiteral("keep")}));
        QCOMPARE(agentNames(*m_b->store), (QStringList{QStringLiteral("gone"), QStringLiteral("kept agent")}));
        const QString key = (trash ? QStringLiteral("conversation:") : QStringLiteral("agent:")) + RecordJson::uuidText(id);
        quitA();

        QProcess run;
        run.setProcessChannelMode(QProcess::SeparateChannels);
        run.start(QCoreApplication::applicationFilePath(),
                  {endOption, aRoot(), kind, id.toString(QUuid::WithoutBraces)});
        QVERIFY(run.waitForStarted());
        QDeadlineTimer deadline(TAVREL_TEST_WAIT_MS);
        QByteArray said;
        while (!said.contains("held\n") && run.state() == QProcess::Running && !deadline.hasExpired()) {
            run.waitForReadyRead(100);
            said += run.readAllStandardOutput();
        }
        QVERIFY2(said.contains("held\n"), run.readAllStandardError().constData());
        run.kill();
        QVERIFY(run.waitForFinished());
        // Killed between the two writes: the library lacks the item, the state
        // file still holds it.
        const Library library = Library::decode(bytesOf(aLibrary()));
        QVERIFY(std::none_of(library.conversations.cbegin(), library.conversations.cend(),
                             [&](const Conversation &c) { return c.id == id; }));
        const QList<AgentConfig> agents = library.agents.value_or(QList<AgentConfig>());
        QVERIFY(std::none_of(agents.cbegin(), agents.cend(), [&](const AgentConfig &a) { return a.id == id; }));
        const std::optional<SyncRecord> before = stateRecord(key);
        QVERIFY(before && !before->isDeletion());

        restartA();
        m_a->pass();
        QCOMPARE(m_a->engine().status(), std::optional(okText));
        m_b->pass();
        m_a->pass();
        for (Machine *machine : {m_a.get(), m_b.get()}) {
            QCOMPARE(machine->titles(), trash ? QStringList{QStringLiteral("keep")}
                                              : (QStringList{QStringLiteral("gone"), QStringLiteral("keep")}));
            QCOMPARE(agentNames(*machine->store), trash ? (QStringList{QStringLiteral("gone"), QStringLiteral("kept agent")})
                                                        : QStringList{QStringLiteral("kept agent")});
        }
        m_a->engine().flushStateFile();
        const std::optional<SyncRecord> after = stateRecord(key);
        QVERIFY(after && after->isDeletion());
        // Once the state file holds the deletion, the journal has nothing left.
        QVERIFY(!QFileInfo::exists(m_a->engine().deletionJournalFile()));
    }

    // A state file refused for being over its cap (just above the file):
    // a deletion made then is kept through a quit and a start with the cap
    // back, on both computers.
    void deletionWhileTheStateFileIsRefusedSurvivesARestart()
    {
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->add(QStringLiteral("keep"));
        m_a->add(QStringLiteral("gone"));
        const QUuid gone = m_a->find(QStringLiteral("gone"))->id;
        m_a->store->trashConversation(gone);
        m_a->store->waitForSaves();
        m_a->pass();
        m_b->pass();
        QCOMPARE(m_b->titles(), (QStringList{QStringLiteral("gone"), QStringLiteral("keep")}));

        m_a->engine().flushStateFile();
        const QByteArray state = bytesOf(aState());
        SyncFiles::setMaximumSizeForTesting(state.size() + 64);
        m_a->add(QStringLiteral("long"), {ChatMessage(QStringLiteral("user"), QString(4000, QLatin1Char('x')))});
        QCOMPARE(m_a->store->emptyTrash({gone}), 1);
        m_a->engine().flushStateFile();
        QCOMPARE(bytesOf(aState()), state);
        QVERIFY(QFileInfo::exists(m_a->engine().deletionJournalFile()));
        QVERIFY2(m_a->engine().status().value_or(QString()).startsWith(
                     QStringLiteral("Le fichier de synchronisation de cet ordinateur atteindrait")),
                 qPrintable(m_a->engine().status().value_or(QString())));
        quitA();

        SyncFiles::setMaximumSizeForTesting(0);
        restartA();
        m_a->pass();
        QCOMPARE(m_a->engine().status(), std::optional(okText));
        m_b->pass();
        m_a->pass();
        QCOMPARE(m_a->titles(), (QStringList{QStringLiteral("keep"), QStringLiteral("long")}));
        QCOMPARE(m_b->titles(), (QStringList{QStringLiteral("keep"), QStringLiteral("long")}));
        m_a->engine().flushStateFile();
        QVERIFY(!QFileInfo::exists(m_a->engine().deletionJournalFile()));
    }

    // A deletion whose record cannot be kept first is not written either:
    // the library stays as it was, and the next save once the journal can
    // be written again deletes for good.
    void deletionThatCannotBeKeptLeavesTheLibraryAsItWas_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a conversation emptied from the trash") << QStringLiteral("trash");
        QTest::newRow("an agent removed") << QStringLiteral("agent");
    }
    void deletionThatCannotBeKeptLeavesTheLibraryAsItWas()
    {
        QFETCH(QString, kind);
        const bool trash = kind == QLatin1String("trash");
        CONNECT(m_a, shared());
        m_a->add(QStringLiteral("keep"));
        m_a->add(QStringLiteral("gone"));
        addAgent(*m_a, QStringLiteral("gone"));
        const QUuid agent = m_a->store->agents().constFirst().id;
        const QUuid conversation = m_a->find(QStringLiteral("gone"))->id;
        m_a->store->trashConversation(conversation);
        m_a->store->waitForSaves();
        m_a->pass();
        const QByteArray library = bytesOf(aLibrary());
        // A folder stands where the journal goes.
        const QString journal = m_a->engine().deletionJournalFile();
        QVERIFY(QDir().mkpath(journal + QStringLiteral("/blocked")));

        if (trash) {
            QVERIFY_THROWS_EXCEPTION(FileError, m_a->store->emptyTrash({conversation}));
            QCOMPARE(m_a->titles(), (QStringList{QStringLiteral("gone"), QStringLiteral("keep")}));
        } else {
            m_a->store->setAgents({});
            m_a->store->save();
            m_a->store->waitForSaves();
            QVERIFY(m_a->store->errorMessage().has_value());
        }
        QCOMPARE(bytesOf(aLibrary()), library);

        QVERIFY(QDir(journal).removeRecursively());
        if (trash) {
            QCOMPARE(m_a->store->emptyTrash({conversation}), 1);
        } else {
            m_a->store->save();
            m_a->store->waitForSaves();
        }
        const Library saved = Library::decode(bytesOf(aLibrary()));
        QCOMPARE(m_a->titles(), trash ? QStringList{QStringLiteral("keep")}
                                      : (QStringList{QStringLiteral("gone"), QStringLiteral("keep")}));
        QCOMPARE(saved.conversations, m_a->store->conversations());
        QCOMPARE(saved.agents.value_or(QList<AgentConfig>()).size(), trash ? 1 : 0);
        const QString key = trash ? QStringLiteral("conversation:") + RecordJson::uuidText(conversation)
                                  : QStringLiteral("agent:") + RecordJson::uuidText(agent);
        // Captured once the library's write is told.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                m_a->engine().flushStateFile();
                const std::optional<SyncRecord> record = stateRecord(key);
                return record && record->isDeletion();
            }(),
            TAVREL_TEST_WAIT_MS);
        QVERIFY(!QFileInfo::exists(journal));
    }

    // A library that lacks items while no deletion was made (emptied by
    // hand, set aside as damaged, restored from an older copy, all while the
    // application was closed) deletes nothing on the other computer, and
    // gets the items back.
    void libraryLackingItemsDeletesNothingElsewhere_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("emptied by hand") << QStringLiteral("empty");
        QTest::newRow("set aside as damaged") << QStringLiteral("damaged");
        QTest::newRow("restored from an older copy") << QStringLiteral("older");
    }
    void libraryLackingItemsDeletesNothingElsewhere()
    {
        QFETCH(QString, change);
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->add(QStringLiteral("one"));
        addAgent(*m_a, QStringLiteral("agent"));
        m_a->store->waitForSaves();
        const QByteArray older = bytesOf(aLibrary());
        m_a->add(QStringLiteral("two"));
        m_a->pass();
        m_b->pass();
        const QStringList all{QStringLiteral("one"), QStringLiteral("two")};
        QCOMPARE(m_b->titles(), all);
        quitA();

        QByteArray replaced = older;
        if (change == QLatin1String("empty"))
            replaced = R"({"agents":[],"conversations":[],"projects":[]})";
        else if (change == QLatin1String("damaged"))
            replaced = "{\"conversations\":[";
        SyncFiles::write(replaced, aLibrary());
        restartA();
        m_a->pass();
        m_b->pass();
        m_a->pass();
        QCOMPARE(m_b->titles(), all);
        QCOMPARE(agentNames(*m_b->store), QStringList{QStringLiteral("agent")});
        QCOMPARE(m_a->titles(), all);
        QCOMPARE(agentNames(*m_a->store), QStringList{QStringLiteral("agent")});
    }
};

int main(int argc, char **argv)
{
    if (argc == 5 && QString::fromLocal8Bit(argv[1]) == endOption) {
        QCoreApplication application(argc, argv);
        return deleteThenEnd(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                             QString::fromLocal8Bit(argv[4]));
    }
    QCoreApplication application(argc, argv);
    SyncDeletionTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "SyncDeletionTest.moc"
