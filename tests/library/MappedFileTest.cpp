// A file read where the system's cache holds it: what is mapped and what is
// left to an ordinary read, and a file cut short under a read costs that
// read, not the process.

#include "Tavrel/library/Library.h"
#include "Tavrel/library/LibraryReader.h"
#include "Tavrel/library/MappedFile.h"
#include "tests/support/NumberedLibrary.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sizes below are given in pages of the running machine, so the edge cases fall on real page
// boundaries whether a page is 4096 bytes or more.
const qint64 page = ::sysconf(_SC_PAGESIZE);

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// A library of `count` conversations whose file spans many pages.
Library libraryOf(int count)
{
    return numberedLibrary(count, 4, [](int turn) {
        return QStringLiteral("Message %1 d’exemple, assez long. ").arg(turn).repeated(8);
    });
}

// Reads one byte of `file` under its guard.
bool readsAt(const MappedFile &file, qsizetype offset)
{
    // A read that hits a lost page makes guarded() return false, and that result is the answer
    // here.
    return file.guarded([&] {
        // Storing into a volatile keeps the compiler from dropping an otherwise unused load;
        // without the load the test would touch no page.
        volatile char byte = file.bytes()[offset];
        (void)byte;
    });
}

} // namespace

class MappedFileTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void mapsOnlyAFileItCanReadWhole_data();
    void mapsOnlyAFileItCanReadWhole();
    void aFileCutShortCostsTheReadNotTheProcess();
    void aLibraryCutShortUnderItsParseIsLeftToTheCaller();
};

// A file is mapped when it is not empty, fits the cap of four pages and leaves 64 bytes or more
// free in its last page, room for a reader that runs past the end. With 4096-byte pages, 4032
// bytes pass and 4033 do not.
void MappedFileTest::mapsOnlyAFileItCanReadWhole_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("mapped");
    QTest::newRow("a file with room past its end") << "file" << 3 * page + 100 << true;
    QTest::newRow("a short file") << "file" << qint64(10) << true;
    QTest::newRow("whole pages: no room past the end") << "file" << 2 * page << false;
    QTest::newRow("less room than the readers need") << "file" << page - 63 << false;
    QTest::newRow("just the room they need") << "file" << page - 64 << true;
    QTest::newRow("an empty file") << "file" << qint64(0) << false;
    // Its fifth page has plenty of room after 100 bytes, so the cap alone refuses this one.
    QTest::newRow("larger than the cap") << "file" << 4 * page + 100 << false;
    QTest::newRow("no file") << "missing" << qint64(0) << false;
    QTest::newRow("a folder") << "folder" << qint64(0) << false;
    // Opening a FIFO for reading normally waits for a writer, so this row would hang if the open
    // blocked.
    QTest::newRow("a FIFO without a writer") << "fifo" << qint64(0) << false;
}

void MappedFileTest::mapsOnlyAFileItCanReadWhole()
{
    QFETCH(QString, kind);
    QFETCH(qint64, size);
    QFETCH(bool, mapped);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("library.json"));
    QByteArray content;
    // The page size is a power of two and so no multiple of 26: a page mapped at the wrong place
    // would show different letters.
    for (qint64 index = 0; index < size; ++index)
        content.append(char('a' + index % 26));
    if (kind == QLatin1String("file"))
        writeFile(path, content);
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("library.json")));
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);

    const std::optional<MappedFile> file = MappedFile::open(path, 4 * page, LibraryReader::padding);
    QCOMPARE(file.has_value(), mapped);
    if (!file)
        return;
    QByteArray read;
    // The copy is made under the guard and compared outside it; equal sizes also show that the
    // padding is not part of bytes().
    QVERIFY(file->guarded([&] { read = file->bytes().toByteArray(); }));
    QCOMPARE(read, content);
}

void MappedFileTest::aFileCutShortCostsTheReadNotTheProcess()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("library.json"));
    writeFile(path, QByteArray(3 * page + 100, 'x'));
    const std::optional<MappedFile> file = MappedFile::open(path, 1 << 20, LibraryReader::padding);
    QVERIFY(file);
    QVERIFY(readsAt(*file, 2 * page + 1));

    // Shortened where it is, as some editors save.
    QVERIFY(QFile::resize(path, 10));
    // The cut keeps the same file under the mapping. Pages wholly past the new end can no longer
    // be read, and touching them would otherwise kill the process with SIGBUS.
    QVERIFY(!readsAt(*file, 2 * page + 1));
    QVERIFY(readsAt(*file, 5));         // its first page is still the file's
    QVERIFY(!readsAt(*file, 3 * page)); // and a second loss alike
    // An exception from the read goes on to the caller, the guard undone.
    QVERIFY_THROWS_EXCEPTION(int, file->guarded([] { throw 1; }));
    QVERIFY(!readsAt(*file, 2 * page + 1));
}

void MappedFileTest::aLibraryCutShortUnderItsParseIsLeftToTheCaller()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("library.json"));
    const Library library = libraryOf(300);
    const QByteArray bytes = library.encode();
    QVERIFY(bytes.size() > 20 * page);
    // Without this much room in the last page the file would not be mapped: at 4096 bytes a page,
    // a last page holding 4050 leaves 46, too few.
    QVERIFY(bytes.size() % page != 0 && page - bytes.size() % page >= qint64(LibraryReader::padding));
    writeFile(path, bytes);

    {
        const std::optional<MappedFile> file = MappedFile::open(path, 1 << 30, LibraryReader::padding);
        QVERIFY(file);
        const std::optional<Library> read = LibraryReader::library(*file);
        QVERIFY(read);
        QCOMPARE(*read, library);
    }
    {
        const std::optional<MappedFile> file = MappedFile::open(path, 1 << 30, LibraryReader::padding);
        QVERIFY(file);
        // The map was made at full length, so the parse runs into missing pages; it must then
        // return nothing rather than half a library.
        QVERIFY(QFile::resize(path, bytes.size() / 2));
        QVERIFY(!LibraryReader::library(*file));
    }
    // The reader of this thread reads the next file whole.
    writeFile(path, bytes);
    const std::optional<MappedFile> file = MappedFile::open(path, 1 << 30, LibraryReader::padding);
    QVERIFY(file);
    const std::optional<Library> again = LibraryReader::library(*file);
    QVERIFY(again);
    QCOMPARE(*again, library);
}

QTEST_GUILESS_MAIN(MappedFileTest)
#include "MappedFileTest.moc"
