// The sync folder's files: capped reads, atomic writes, and the fetch that
// reads every computer's file without ever failing for one bad file.

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/Conversation.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/sync/SyncFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The two ids differ only in their first character. Each serves both as the peer inside a record
// and as the id from which SyncFiles::fileName builds a file's name.
const QString peerA = QStringLiteral("A0000000-0000-4000-8000-00000000000A");
const QString peerB = QStringLiteral("B0000000-0000-4000-8000-00000000000A");

// Pads n with zeros to twelve decimal digits, so idText(7) ends in 000000000007. Different small
// numbers therefore give different ids of equal length, and their text order is their numeric
// order.
QString idText(int n)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// A record with no content of its own. Equal arguments build equal records, which lets tests
// compare whole records with what a fetch returns, clock and peer included.
SyncRecord projectDeletion(int n, qint64 clock = 1, const QString &peer = peerA)
{
    return SyncRecord(QStringLiteral("project"), idText(n), clock, peer);
}

// Schema 1 is the one the fetch accepts in these tests; another number makes a file that is well
// formed yet refused as a whole.
QByteArray envelopeOf(const QList<SyncRecord> &records, qint64 schema = 1)
{
    SyncEnvelope envelope;
    envelope.schema = schema;
    envelope.records = records;
    return SyncCodec::encode(envelope);
}

// Writes plainly in place rather than through SyncFiles::write, so a test can lay down any bytes
// under any name. A failure ends the whole run, since a half-prepared folder would make later
// checks meaningless.
void put(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Keeps the order of the records, so comparing the result with a list checks the fetch's order as
// well as its content.
QStringList ids(const QList<SyncRecord> &records)
{
    QStringList result;
    for (const SyncRecord &r : records)
        result.append(r.id);
    return result;
}

// Helper process: rewrites a file in place, truncating it and writing it
// again in small chunks, over and over, as some file-sync tools do.
int tearLoop(const QString &path, const QByteArray &content, int rounds)
{
    const QByteArray native = QFile::encodeName(path);
    for (int round = 0; round < rounds; ++round) {
        // O_TRUNC empties the file at once, so a reader may find it with nothing in it, with some
        // leading chunks, or complete.
        const int fd = ::open(native.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return 1;
        // The last chunk is whatever remains: 20 bytes would go out as 7, 7 and 6.
        for (qsizetype at = 0; at < content.size(); at += 7) {
            const qsizetype n = std::min<qsizetype>(7, content.size() - at);
            // A short write counts as a failure too. The exit code of 1 reaches the test, which
            // expects 0.
            if (::write(fd, content.constData() + at, size_t(n)) != n)
                return 1;
            ::usleep(50);
        }
        ::close(fd);
    }
    return 0;
}

} // namespace

// The tests share one temporary directory and nothing else: each lays out its own files there and
// then calls SyncFiles on it, so none depends on another having run.
class SyncFilesTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString folder() const { return m_dir.path(); }
    QString file(const QString &name) const { return m_dir.filePath(name); }

private Q_SLOTS:
    void init()
    {
        // A fresh folder for every test function.
        QDir(folder()).removeRecursively();
        // Removing the folder's content also removes the folder itself, so it is made again under
        // the same path. Qt Test calls init before each data row as well, so rows don't see each
        // other's files.
        QDir().mkpath(folder());
    }

    // The cap is inclusive: a file of exactly that size is read, and one more byte is refused.
    void readAtTheCap_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("read");
        QTest::newRow("exactly the cap") << SyncFiles::defaultMaximumSize << true;
        QTest::newRow("one byte more") << SyncFiles::defaultMaximumSize + 1 << false;
    }
    void readAtTheCap()
    {
        QFETCH(qint64, size);
        QFETCH(bool, read);
        const QString path = file(QStringLiteral("zefra-state-big.json"));
        {
            // Resizing sets the length without writing the content, which keeps a file this large
            // cheap. The inner block closes it before it is read.
            QFile sparse(path);
            QVERIFY(sparse.open(QIODevice::WriteOnly));
            QVERIFY(sparse.resize(size));
        }
        // The row at the cap ends here: the file holds only zero bytes, which are no envelope, so
        // a fetch would skip it for a reason other than its size.
        if (read) {
            QCOMPARE(SyncFiles::read(path).size(), size);
            return;
        }
        // Caught by hand because the message is compared as well as the type.
        try {
            SyncFiles::read(path);
            QFAIL("read a file over the cap");
        } catch (const BridgeError &error) {
            QCOMPARE(error.message(), QStringLiteral("Le fichier de synchronisation est trop volumineux."));
        }
        // The same file that makes a direct read throw is only counted by the fetch.
        QCOMPARE(SyncFiles::fetch(folder()).skipped, 1);
    }

    void cancelledWriteLeavesTheOldFile()
    {
        const QString path = file(SyncFiles::fileName(peerA));
        SyncFiles::write("old", path);
        // The mask keeps a single bit, so this fails only if other users may read the file; group
        // access is not looked at.
        QCOMPARE(QFileInfo(path).permissions() & QFileDevice::ReadOther, QFileDevice::Permissions());
        Cancellation cancellation;
        // Cancelled before the write begins, so the token is already set when write receives it.
        cancellation.cancel();
        QVERIFY_THROWS_EXCEPTION(CancellationError, SyncFiles::write("new", path, cancellation.token()));
        QCOMPARE(SyncFiles::read(path), QByteArray("old"));
        // A later write without a token succeeds, so the cancelled one left nothing behind that
        // blocks the path.
        SyncFiles::write("new", path);
        QCOMPARE(SyncFiles::read(path), QByteArray("new"));
    }

    // Prefix and extension are matched with regard to case, while the part between them is free.
    // That is why a conflict copy left by a file-sync tool is read like any other computer's file.
    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("read");
        QTest::newRow("zefra-state-A.json") << QStringLiteral("zefra-state-A.json") << true;
        QTest::newRow("txt extension") << QStringLiteral("zefra-state-B.txt") << false;
        QTest::newRow("other prefix") << QStringLiteral("other.json") << false;
        QTest::newRow("capitals") << QStringLiteral("Zefra-State-C.json") << false;
        QTest::newRow("upper-case extension") << QStringLiteral("zefra-state-D.JSON") << false;
        QTest::newRow("conflict copy") << QStringLiteral("zefra-state-E.sync-conflict-20260101-120000-ABC.json")
                                       << true;
    }
    void names()
    {
        QFETCH(QString, name);
        QFETCH(bool, read);
        put(file(name), envelopeOf({projectDeletion(1)}));
        const auto fetched = SyncFiles::fetch(folder());
        QCOMPARE(fetched.records.size(), read ? 1 : 0);
        // Holds for the unread rows too: a file whose name doesn't match is ignored, not counted
        // as skipped.
        QCOMPARE(fetched.skipped, 0);
    }

    void onlyTheFirstHundredFiles()
    {
        // Each file carries a different id, so no records merge and the record count equals the
        // number of files read: 100 of 150, with the other 50 counted as skipped. Which hundred
        // are taken is not checked.
        for (int i = 1; i <= 150; ++i)
            put(file(SyncFiles::fileName(QString::number(i))), envelopeOf({projectDeletion(i)}));
        const auto fetched = SyncFiles::fetch(folder());
        QCOMPARE(fetched.records.size(), SyncFiles::maximumFiles);
        QCOMPARE(fetched.skipped, 50);
    }

    void badFilesContributeNothing_data()
    {
        QTest::addColumn<QByteArray>("bad");
        QTest::newRow("not JSON") << QByteArray("not json");
        QTest::newRow("schema 2") << envelopeOf({projectDeletion(9)}, 2);
        // Losing the last five bytes cuts off the end of the JSON, as an unfinished copy would.
        QTest::newRow("truncated") << envelopeOf({projectDeletion(9)}).chopped(5);
        QTest::newRow("empty") << QByteArray();
        // The first record is complete and the second lacks its id and kind. One bad record
        // discards the whole file, the good record included.
        QTest::newRow("one undecodable record")
            << QByteArray(R"({"records":[{"clock":1,"id":"00000000-0000-4000-8000-000000000009","kind":"project",)"
                          R"("peer":"p"},{"clock":"2"}],"schema":1})");
    }
    void badFilesContributeNothing()
    {
        QFETCH(QByteArray, bad);
        put(file(SyncFiles::fileName(peerA)), envelopeOf({projectDeletion(1)}));
        put(file(SyncFiles::fileName(QStringLiteral("bad"))), bad);
        put(file(SyncFiles::fileName(peerB)), envelopeOf({projectDeletion(2)}));
        const auto fetched = SyncFiles::fetch(folder());
        // Id 9, which several bad rows carry in readable form, must be absent: a refused file
        // gives nothing, not even part of its records.
        QCOMPARE(ids(fetched.records), (QStringList{idText(1), idText(2)}));
        QCOMPARE(fetched.skipped, 1);
    }

    void entriesThatAreNotOwnRegularFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("folder") << QStringLiteral("folder");
        QTest::newRow("link") << QStringLiteral("link");
        QTest::newRow("fifo") << QStringLiteral("fifo");
        QTest::newRow("another user's file") << QStringLiteral("foreign");
    }
    void entriesThatAreNotOwnRegularFiles()
    {
        QFETCH(QString, kind);
        const QString odd = file(SyncFiles::fileName(QStringLiteral("odd")));
        // This name doesn't match the sync files' pattern, so the fetch neither reads nor counts
        // the target itself. Its content is valid, so following the link would show up as id 7 in
        // the result.
        const QString target = m_dir.filePath(QStringLiteral("target"));
        put(target, envelopeOf({projectDeletion(7)}));
        if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkdir(odd));
        else if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(target, odd));
        else if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(odd).constData(), 0600), 0);
        else {
            // Only this row needs the privilege; the others run for any user.
            if (::geteuid() != 0)
                QSKIP("giving a file to another user needs root");
            // The content is valid and root can read it whoever owns it, so the refusal can only
            // come from a check of the owner.
            put(odd, envelopeOf({projectDeletion(7)}));
            QCOMPARE(::chown(QFile::encodeName(odd).constData(), 65534, 65534), 0);
        }
        put(file(SyncFiles::fileName(peerA)), envelopeOf({projectDeletion(1)}));
        const auto fetched = SyncFiles::fetch(folder());
        QCOMPARE(ids(fetched.records), QStringList{idText(1)});
        // The odd entry is counted once and also listed by name in unreadable, while peerA's file
        // beside it is still read.
        QCOMPARE(fetched.skipped, 1);
        QCOMPARE(fetched.unreadable, QStringList{SyncFiles::fileName(QStringLiteral("odd"))});
        // Read alone too: the file opened is checked, not the path before.
        QVERIFY_THROWS_EXCEPTION(FileError, SyncFiles::read(odd));
    }

    // Both files hold the item with id 1. The version with the higher clock wins, 8 over 5, and a
    // single record comes back.
    void twoVersionsOfOneItem()
    {
        put(file(SyncFiles::fileName(peerA)), envelopeOf({projectDeletion(1, 5, peerA)}));
        put(file(SyncFiles::fileName(peerB)), envelopeOf({projectDeletion(1, 8, peerB)}));
        const auto fetched = SyncFiles::fetch(folder());
        QCOMPARE(fetched.records, QList{projectDeletion(1, 8, peerB)});
    }

    // A version past the bound given is dropped before the merge: the other
    // file's version of the item is read, the dropped one only counted.
    void versionPastTheBoundLeavesTheOthers()
    {
        put(file(SyncFiles::fileName(peerA)), envelopeOf({projectDeletion(1, 5, peerA), projectDeletion(2, 6, peerA)}));
        put(file(SyncFiles::fileName(peerB)), envelopeOf({projectDeletion(1, 1001, peerB)}));
        const auto fetched = SyncFiles::fetch(folder(), {}, {}, 1000);
        // With a bound of 1000, clock 1001 is dropped and item 1 falls back to clock 5. Dropping
        // it after the merge would lose the item, as 1001 would already have beaten 5. The file
        // itself still counts as read, so advanced is 1 and skipped is 0.
        QCOMPARE(fetched.records, (QList{projectDeletion(1, 5, peerA), projectDeletion(2, 6, peerA)}));
        QCOMPARE(fetched.advanced, 1);
        QCOMPARE(fetched.skipped, 0);
        // The bound is inclusive: at 1001 the same version is kept and wins.
        QCOMPARE(SyncFiles::fetch(folder(), {}, {}, 1001).records,
                 (QList{projectDeletion(1, 1001, peerB), projectDeletion(2, 6, peerA)}));
    }

    void emptyFolder()
    {
        // The content isn't JSON, so a skipped count of 0 shows that the name alone ruled the file
        // out.
        put(file(QStringLiteral("unrelated.json")), "x");
        const auto fetched = SyncFiles::fetch(folder());
        QVERIFY(fetched.records.isEmpty());
        QCOMPARE(fetched.skipped, 0);
        // A missing folder is an error, unlike one without sync files, so a caller can tell the
        // two apart.
        QVERIFY_THROWS_EXCEPTION(FileError, SyncFiles::fetch(file(QStringLiteral("missing"))));
    }

    void cancelledAfterTheFirstFile()
    {
        put(file(SyncFiles::fileName(peerA)), envelopeOf({projectDeletion(1)}));
        put(file(SyncFiles::fileName(peerB)), envelopeOf({projectDeletion(2)}));
        Cancellation cancellation;
        int filesRead = 0;
        // The callback runs as a file has been read and cancels from inside the fetch. A count of
        // 1 shows that the fetch stops before it reports the second file.
        QVERIFY_THROWS_EXCEPTION(CancellationError, SyncFiles::fetch(folder(), cancellation.token(), [&] {
                                     ++filesRead;
                                     cancellation.cancel();
                                 }));
        QCOMPARE(filesRead, 1);
    }

    void tornFileNeverFailsTheFetch()
    {
        put(file(SyncFiles::fileName(peerA)), envelopeOf({projectDeletion(1)}));
        QList<SyncRecord> many;
        // Sixty records, ids 100 to 159, none of which collides with id 1 in the intact file.
        for (int i = 100; i < 160; ++i)
            many.append(projectDeletion(i));
        const QByteArray tornContent = envelopeOf(many);
        const QString torn = file(SyncFiles::fileName(peerB));
        put(torn, tornContent);
        // The helper takes the content from this separate file, since the torn one changes under
        // it; the name keeps it out of the fetch.
        const QString contentPath = m_dir.filePath(QStringLiteral("content"));
        put(contentPath, tornContent);

        QProcess helper;
        helper.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--tear"), torn, contentPath});
        QVERIFY(helper.waitForStarted());
        int whole = 0;
        int skipped = 0;
        while (helper.state() != QProcess::NotRunning) {
            const auto fetched = SyncFiles::fetch(folder());
            QVERIFY(ids(fetched.records).contains(idText(1)));
            QVERIFY(fetched.skipped <= 1);
            // A fetch sees the torn file whole or not at all: 60 + 1 = 61 records, or just the
            // intact file's one. Any count between would mean that part of a torn file was
            // accepted.
            if (fetched.skipped == 0) {
                QCOMPARE(fetched.records.size(), 61);
                ++whole;
            } else {
                QCOMPARE(fetched.records.size(), 1);
                ++skipped;
            }
            // Besides pacing the loop, this lets QProcess notice that the helper has ended. No
            // event loop runs here, so without it state() would not change and the loop would not
            // finish.
            helper.waitForFinished(1);
        }
        QCOMPARE(helper.exitCode(), 0);
        // The two counts are only reported, because timing decides how many reads meet a torn
        // file.
        qInfo("whole reads %d, torn reads %d", whole, skipped);
    }
};

int main(int argc, char **argv)
{
    // The test program starts itself again as the helper, and this branch returns before any test
    // runs.
    if (argc == 4 && qstrcmp(argv[1], "--tear") == 0) {
        QFile content(QFile::decodeName(argv[3]));
        if (!content.open(QIODevice::ReadOnly))
            return 1;
        // The content is read in full before the first truncation. The fixed number of rounds
        // makes the helper end by itself, which is what ends the test's loop.
        return tearLoop(QFile::decodeName(argv[2]), content.readAll(), 40);
    }
    QCoreApplication app(argc, argv);
    SyncFilesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "SyncFilesTest.moc"
