/*
 * Opens real files from temporary folders through MappedFile::open and checks what a reader of the
 * mapping sees. The data functions supply sizes around page boundaries and kinds of path that are
 * refused; patterned() and writeFile() build the files, and readAll() touches the content together
 * with its zero padding. The calls to wasCut() come after such a read, because touching the pages
 * is what brings a shortened file to light.
 */
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/MappedFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The pattern repeats every 23 bytes, which does not divide a power-of-two page size, so a page
// mapped from the wrong offset would not compare equal. With 4096-byte pages, 4096 % 23 is 2: the
// second page starts with 'c' where the first starts with 'a'.
QByteArray patterned(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 23);
    return bytes;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Reads every byte as a parser would, padding included.
quint64 readAll(const MappedFile &file)
{
    quint64 sum = 0;
    // The volatile access keeps the compiler from dropping the loads, although the callers discard
    // the sum.
    for (qsizetype i = 0; i < file.size() + qsizetype(MappedFile::padding); ++i)
        sum += static_cast<unsigned char>(*static_cast<const volatile char *>(file.data() + i));
    return sum;
}

} // namespace

class MappedFileTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void holdsTheFileFollowedByZeros_data();
    void holdsTheFileFollowedByZeros();
    void missingFileIsNothing();
    void otherFilesFailAsReadsDo_data();
    void otherFilesFailAsReadsDo();
    void fileCutWhileMappedReadsAsZerosAndSaysSo();
};

void MappedFileTest::holdsTheFileFollowedByZeros_data()
{
    // The rows are built from the page size of the running system, since the cases of interest sit
    // at its boundaries.
    const qsizetype page = qsizetype(::sysconf(_SC_PAGESIZE));
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("empty") << qsizetype(0);
    QTest::newRow("one byte") << qsizetype(1);
    // The padding then lies past the file's last page.
    QTest::newRow("one whole page") << page;
    QTest::newRow("whole pages") << 3 * page;
    // Content and padding together end exactly at 3 * page; the next row has one byte more, which
    // pushes the last zero onto a fourth page.
    QTest::newRow("the padding just fits the last page") << 3 * page - qsizetype(MappedFile::padding);
    QTest::newRow("the padding just overruns the last page") << 3 * page - qsizetype(MappedFile::padding) + 1;
    QTest::newRow("a few megabytes") << qsizetype(5'000'011);
}

void MappedFileTest::holdsTheFileFollowedByZeros()
{
    QFETCH(qsizetype, size);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("library.json"));
    const QByteArray content = patterned(size);
    writeFile(path, content);

    const std::optional<MappedFile> file = MappedFile::open(path, qint64(1) << 30);
    QVERIFY(file);
    QCOMPARE(file->size(), size);
    QCOMPARE(file->bytes(), content);
    QCOMPARE(QByteArrayView(file->data() + size, qsizetype(MappedFile::padding)),
             QByteArray(qsizetype(MappedFile::padding), '\0'));
    readAll(*file);
    QVERIFY(!file->wasCut());
}

void MappedFileTest::missingFileIsNothing()
{
    QTemporaryDir folder;
    // Absence is an empty optional and not an exception, unlike the refusals tested below.
    QVERIFY(!MappedFile::open(folder.filePath(QStringLiteral("absent.json")), 1024));
}

void MappedFileTest::otherFilesFailAsReadsDo_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a folder") << "folder";
    QTest::newRow("larger than the cap") << "large";
    QTest::newRow("a named pipe") << "fifo";
}

void MappedFileTest::otherFilesFailAsReadsDo()
{
    QFETCH(QString, kind);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("library.json"));
    if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));
    else if (kind == QLatin1String("large"))
        writeFile(path, patterned(2048));
    else
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    // The large file has 2048 bytes against a cap of 1024. The pipe has no writer, so an ordinary
    // blocking open for reading would hang here instead of throwing.
    QVERIFY_THROWS_EXCEPTION(FileError, MappedFile::open(path, 1024));
}

void MappedFileTest::fileCutWhileMappedReadsAsZerosAndSaysSo()
{
    const qsizetype page = qsizetype(::sysconf(_SC_PAGESIZE));
    QTemporaryDir folder;
    const QString cutPath = folder.filePath(QStringLiteral("cut.json"));
    const QString keptPath = folder.filePath(QStringLiteral("kept.json"));
    const QByteArray content = patterned(4 * page + 10);
    writeFile(cutPath, content);
    writeFile(keptPath, content);
    // Two mappings are alive at once, so that the cut has to be attributed to the right one.
    const std::optional<MappedFile> cut = MappedFile::open(cutPath, qint64(1) << 30);
    const std::optional<MappedFile> kept = MappedFile::open(keptPath, qint64(1) << 30);
    QVERIFY(cut && kept);

    // Shortened in place, as an editor writing over the file would.
    QVERIFY(QFile::resize(cutPath, 100));
    readAll(*cut); // without the guard: SIGBUS at the second page
    QVERIFY(cut->wasCut());
    // The comparison starts at the second page: the first still has 100 bytes of the file behind
    // it, the later ones have none.
    QCOMPARE(QByteArrayView(cut->data() + page, cut->size() - page), QByteArray(cut->size() - page, '\0'));

    readAll(*kept);
    QVERIFY(!kept->wasCut());
    QCOMPARE(kept->bytes(), content);
}

QTEST_GUILESS_MAIN(MappedFileTest)
#include "MappedFileTest.moc"
