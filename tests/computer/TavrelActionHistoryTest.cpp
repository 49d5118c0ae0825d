/*
 * Exercises the journal of computer actions, both through its own calls and through files planted
 * on disk. begin appends a running record and saves at once, finish looks the record up by the
 * identifier begin returned and saves again, and a newly constructed journal loads what was saved.
 * The tests therefore compare three views: the records in memory, the raw bytes from readFile, and
 * the records of a second journal. init gives each test its own data folder and selects French, on
 * which the expected titles and the error text depend.
 */
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/computer/TavrelActionHistory.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/support/TempXdg.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>

class TavrelActionHistoryTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempXdg> m_xdg;

    QString file() const { return m_xdg->dataFolder() + QStringLiteral("/actions.json"); }

    // Goes round the journal, so a test can plant content that the journal itself would not write.
    // It must run before the journal is constructed, since the tests expect the content to be
    // loaded by then.
    void writeFile(const QByteArray &bytes) const
    {
        QDir().mkpath(m_xdg->dataFolder());
        QFile out(file());
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }

    QByteArray readFile() const
    {
        QFile in(file());
        // A file that cannot be opened gives the same empty result as an empty one, so a test
        // about absence has to ask QFile::exists instead.
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    // Builds a record through the real encoder, so the planted files follow its format. The index
    // shifts both times and names the target, which lets a test tell from "file500.txt" which
    // records survived.
    static QJsonObject entry(int index, const QString &status = QStringLiteral("success"))
    {
        TavrelActionRecord record;
        record.started = 700000000 + index;
        // The end stays 1.25 above the start for any index, so the stored times include a
        // fractional one.
        record.finished = 700000001.25 + index;
        record.action = QStringLiteral("readFile");
        record.provider = QStringLiteral("GPT");
        record.target = QStringLiteral("file%1.txt").arg(index);
        record.authorization = QStringLiteral("once");
        record.status = status;
        return record.toJson();
    }

private Q_SLOTS:
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    }
    void cleanup() { m_xdg.reset(); }

    void missingFileIsEmpty()
    {
        TavrelActionHistory journal;
        QVERIFY(journal.records().isEmpty());
        // A journal that has never been written is a normal start, not a failure to report.
        QVERIFY(!journal.error());
        QCOMPARE(journal.file(), file());
    }

    // begin writes a running entry without "finished"; finish completes it.
    // Identifiers are upper case, the file is compact and 0600, and a
    // "running" entry reads back as "interrupted".
    void roundTrip()
    {
        QUuid first;
        {
            TavrelActionHistory journal;
            first = journal.begin(ComputerAction::writeFile, QStringLiteral("Codex"), QStringLiteral("notes.txt"));
            // Read between begin and finish, this shows that the entry is on disk while the action
            // still runs, so it would outlast a crash.
            const QJsonObject written = QJsonDocument::fromJson(readFile()).array().first().toObject();
            QVERIFY(!written.contains(QStringLiteral("finished")));
            QCOMPARE(written.value(QStringLiteral("status")).toString(), QStringLiteral("running"));
            QCOMPARE(written.value(QStringLiteral("authorization")).toString(), QStringLiteral("none"));
            journal.finish(first, QStringLiteral("success"), QStringLiteral("once"));
            // Left unfinished on purpose: this is the entry that must come back as interrupted.
            journal.begin(ComputerAction::runCommand, QStringLiteral("Codex"), QString());
        }
        const QByteArray bytes = readFile();
        // The indented form of QJsonDocument would contain line breaks; the compact one has none.
        QVERIFY(!bytes.contains('\n'));
        const QString id =
            QJsonDocument::fromJson(bytes).array().first().toObject().value(QStringLiteral("id")).toString();
        // QUuid writes lower case by itself, so upper case here means that the journal converts
        // the identifier when it encodes it.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")).match(id).hasMatch());
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(file()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0600));

        TavrelActionHistory reloaded;
        QCOMPARE(reloaded.records().size(), 2);
        const TavrelActionRecord &done = reloaded.records().first();
        QCOMPARE(done.id, first);
        QCOMPARE(done.status, QStringLiteral("success"));
        QCOMPARE(done.authorization, QStringLiteral("once"));
        // The optional is tested first, as reading an empty one is undefined; equal times are
        // accepted because the action may end within the clock's resolution.
        QVERIFY(done.finished && *done.finished >= done.started);
        QCOMPARE(reloaded.records().last().status, QStringLiteral("interrupted"));
        QCOMPARE(reloaded.records().last().statusTitle(), QStringLiteral("Interrompue"));
        // Only memory changed: the file is rewritten at the next write.
        QVERIFY(readFile().contains("\"running\""));
    }

    void lowerCaseIdentifiersRead()
    {
        QJsonObject lower = entry(1);
        lower.insert(QStringLiteral("id"), lower.value(QStringLiteral("id")).toString().toLower());
        writeFile(QJsonDocument(QJsonArray{lower}).toJson());
        TavrelActionHistory journal;
        QCOMPARE(journal.records().size(), 1);
        // QUuid holds a value, not a spelling, and prints lower case, so the parsed identifier can
        // be compared directly with the lowered text.
        QCOMPARE(journal.records().first().id.toString(QUuid::WithoutBraces),
                 lower.value(QStringLiteral("id")).toString());
    }

    void capAt1000()
    {
        QJsonArray many;
        for (int index = 0; index < 1500; ++index)
            many.append(entry(index));
        writeFile(QJsonDocument(many).toJson(QJsonDocument::Compact));
        // Loading keeps the newest records: of 0 to 1499 the first 500 go, which leaves 500 to
        // 1499.
        TavrelActionHistory journal;
        QCOMPARE(journal.records().size(), 1000);
        QCOMPARE(journal.records().first().target, QStringLiteral("file500.txt"));
        // The list is already full, so adding one record pushes out file500 and file501 becomes
        // the first.
        journal.begin(ComputerAction::listFiles, QStringLiteral("GPT"), QString());
        QCOMPARE(journal.records().size(), 1000);
        QCOMPARE(journal.records().first().target, QStringLiteral("file501.txt"));
        // The cap holds for the saved file too, not only for the list in memory.
        QCOMPARE(QJsonDocument::fromJson(readFile()).array().size(), 1000);
    }

    // A command that ran to its end with leftovers ended: the stored status
    // stays "interrupted", the row says how many were ended.
    void endedProcessesAreShownAndKept()
    {
        TavrelActionHistory journal;
        const QUuid id = journal.begin(ComputerAction::runCommand, QStringLiteral("gpt"), QStringLiteral("sh"));
        // The last argument is the number of leftover processes that were ended. It is stored
        // beside the status, not inside it, so code that compares the status still sees plain
        // "interrupted".
        journal.finish(id, QStringLiteral("interrupted"), QStringLiteral("once"), 2);
        QCOMPARE(journal.records().first().statusTitle(), QStringLiteral("Interrompue · processus restants arrêtés : 2"));
        TavrelActionHistory reloaded;
        QCOMPARE(reloaded.records().first().status, QStringLiteral("interrupted"));
        QCOMPARE(reloaded.records().first().endedProcesses, std::optional<int>(2));
        // The suffix is built again from the reloaded count, which is why the title is the same
        // after a restart.
        QCOMPARE(reloaded.records().first().statusTitle(), QStringLiteral("Interrompue · processus restants arrêtés : 2"));
        QVERIFY(readFile().contains("\"endedProcesses\":2"));
    }

    void finishUnknownIdWritesNothing()
    {
        TavrelActionHistory journal;
        journal.finish(QUuid::createUuid(), QStringLiteral("success"), QStringLiteral("once"));
        // Not even an empty journal is created: an identifier that matches no record causes no
        // save.
        QVERIFY(!QFile::exists(file()));
    }

    void damaged_data()
    {
        QTest::addColumn<QByteArray>("content");
        // Taking the bad records from valid ones leaves one defect in each, so a row fails for the
        // reason in its name.
        QJsonObject noStatus = entry(2);
        noStatus.remove(QStringLiteral("status"));
        QJsonObject wrongType = entry(3);
        wrongType.insert(QStringLiteral("started"), QStringLiteral("yesterday"));
        QTest::newRow("not JSON") << QByteArray("[{\"id\":");
        QTest::newRow("not an array") << QByteArray("{}");
        // The intact entry comes first, so this row also checks that one bad record makes the
        // whole file unreadable, rather than just being skipped.
        QTest::newRow("a key missing") << QJsonDocument(QJsonArray{entry(1), noStatus}).toJson();
        QTest::newRow("a wrong type") << QJsonDocument(QJsonArray{wrongType}).toJson();
    }

    // A damaged journal reads as empty, is left untouched until the next
    // write, and is then kept aside rather than overwritten.
    void damaged()
    {
        QFETCH(QByteArray, content);
        writeFile(content);
        TavrelActionHistory journal;
        QVERIFY(journal.records().isEmpty());
        // Damage found while loading is not reported here; error stays empty, as it does for a
        // missing file.
        QVERIFY(!journal.error());
        QCOMPARE(readFile(), content);
        // The first save is what moves the damaged file aside, so the content comparison above has
        // to come before it.
        journal.begin(ComputerAction::listFiles, QStringLiteral("GPT"), QString());
        const QStringList aside =
            QDir(m_xdg->dataFolder()).entryList({QStringLiteral("actions.json.unreadable-*")}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QFile kept(m_xdg->dataFolder() + QLatin1Char('/') + aside.first());
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), content);
        // Only the action just begun is there: the good entry of the "a key missing" row is not
        // carried over.
        QCOMPARE(TavrelActionHistory().records().size(), 1);
    }

    void missingFinishedIsValid()
    {
        QJsonObject open = entry(1, QStringLiteral("running"));
        // The key is removed because entry fills it in; a record written by begin does not have
        // it.
        open.remove(QStringLiteral("finished"));
        writeFile(QJsonDocument(QJsonArray{entry(0), open}).toJson());
        TavrelActionHistory journal;
        QCOMPARE(journal.records().size(), 2);
        QCOMPARE(journal.records().last().status, QStringLiteral("interrupted"));
        // Turning "running" into "interrupted" does not invent an end time, so code that reads
        // such a record must expect an empty one.
        QVERIFY(!journal.records().last().finished);
    }

    void failedWriteSetsAndClearsTheError()
    {
        // The data folder cannot be made: a file stands where it should be.
        QDir().mkpath(m_xdg->dataHome());
        QFile blocker(m_xdg->dataFolder());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        TavrelActionHistory journal;
        const QUuid id = journal.begin(ComputerAction::readFile, QStringLiteral("GPT"), QString());
        QCOMPARE(journal.error().value_or(QString()),
                 QStringLiteral("L’historique des actions n’a pas pu être enregistré."));
        // The failed save does not undo the append: the record stays in memory and can still be
        // finished.
        QCOMPARE(journal.records().size(), 1);
        // With the blocker gone, the next save can create the folder and succeed.
        QVERIFY(QFile::remove(m_xdg->dataFolder()));
        journal.finish(id, QStringLiteral("success"), QStringLiteral("once"));
        QVERIFY(!journal.error());
        // The save made by begin never reached the disk, yet the record is found, because finish
        // writes the whole list and not just its own change.
        QCOMPARE(TavrelActionHistory().records().size(), 1);
    }

    void target_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("expected");
        // 200 characters, well past the limit of 150, so that the cut shows.
        const QString longName = QString(200, QLatin1Char('n'));
        QTest::newRow("readFile absolute") << "readFile"
                                           << "{\"path\":\"/home/a/docs/plan.md\"}"
                                           << "plan.md";
        QTest::newRow("listFiles none") << "listFiles"
                                        << "{}"
                                        << "";
        // Only the host is kept; the path and the query, which may hold private details, stay out
        // of the journal.
        QTest::newRow("openURL host") << "openURL"
                                      << "{\"url\":\"https://www.example.org/a?q=1\"}"
                                      << "www.example.org";
        QTest::newRow("openURL no host") << "openURL"
                                         << "{\"url\":\"not a url\"}"
                                         << "";
        QTest::newRow("openApp both") << "openApp"
                                      << "{\"bundleID\":\"org.gnome.Nautilus\",\"name\":\"Fichiers\"}"
                                      << "org.gnome.Nautilus";
        QTest::newRow("openApp name") << "openApp"
                                      << "{\"name\":\"Fichiers\"}"
                                      << "Fichiers";
        // A bundleID that is present but not text gives an empty target; it does not fall back to
        // the name as a missing one does.
        QTest::newRow("openApp bundleID not text") << "openApp"
                                                   << "{\"bundleID\":3,\"name\":\"Fichiers\"}"
                                                   << "";
        QTest::newRow("homeAction cut") << "homeAction"
                                        << "{\"name\":\"" + longName + "\"}" << longName.left(150);
        // Commands and typed text can hold secrets, so their target is empty rather than
        // shortened.
        QTest::newRow("runCommand hidden") << "runCommand"
                                           << "{\"command\":\"rm -rf x\"}"
                                           << "";
        QTest::newRow("typeText hidden") << "typeText"
                                         << "{\"text\":\"secret\"}"
                                         << "";
    }

    void target()
    {
        QFETCH(QString, action);
        QFETCH(QString, arguments);
        QFETCH(QString, expected);
        const QJsonObject args = QJsonDocument::fromJson(arguments.toUtf8()).object();
        // The result of fromRawValue is dereferenced without a check, so a new row must name an
        // action that it knows.
        QCOMPARE(TavrelActionHistory::target(*ComputerAction::fromRawValue(action), args), expected);
    }

    void titles()
    {
        TavrelActionRecord record;
        record.action = QStringLiteral("somethingNew");
        // An unknown action shows its raw name, so a record with an unfamiliar action can still be
        // displayed.
        QCOMPARE(record.title(), QStringLiteral("somethingNew"));
        record.action = QStringLiteral("screenshot");
        QCOMPARE(record.title(), QStringLiteral("Capturer l’écran"));
        record.status = QStringLiteral("odd");
        // Unknown statuses and authorizations do not show their raw text: they read as still
        // running and as no authorization given.
        QCOMPARE(record.statusTitle(), QStringLiteral("En cours"));
        record.authorization = QStringLiteral("odd");
        QCOMPARE(record.authorizationTitle(), QStringLiteral("Aucune autorisation accordée"));
    }
};

QTEST_GUILESS_MAIN(TavrelActionHistoryTest)
#include "TavrelActionHistoryTest.moc"
