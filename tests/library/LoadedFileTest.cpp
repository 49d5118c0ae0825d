// A file read whole into large pages: what is read and what is left to an
// ordinary read, with zeros past its end for the parser's look-ahead.

#include "Tavrel/library/LibraryReader.h"
#include "Tavrel/library/LoadedFile.h"
#include "Tavrel/platform/LargePages.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdint>
#include <sys/stat.h>

class LoadedFileTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsOnlyAFileItCanReadWhole_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("read");
        QTest::newRow("a short file") << "file" << qint64(10) << true;
        QTest::newRow("whole large pages") << "file" << qint64(LargePages::pageSize) << true;
        QTest::newRow("more than a large page") << "file" << qint64(LargePages::pageSize) + 100 << true;
        QTest::newRow("at the cap") << "file" << qint64(3) * qint64(LargePages::pageSize) << true;
        QTest::newRow("an empty file") << "file" << qint64(0) << false;
        QTest::newRow("larger than the cap") << "file" << qint64(3) * qint64(LargePages::pageSize) + 1 << false;
        QTest::newRow("no file") << "missing" << qint64(0) << false;
        QTest::newRow("a folder") << "folder" << qint64(0) << false;
        QTest::newRow("a FIFO without a writer") << "fifo" << qint64(0) << false;
    }

    void readsOnlyAFileItCanReadWhole()
    {
        QFETCH(QString, kind);
        QFETCH(qint64, size);
        QFETCH(bool, read);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("library.json"));
        QByteArray content;
        content.reserve(size);
        for (qint64 index = 0; index < size; ++index)
            content.append(char('a' + index % 26));
        if (kind == QLatin1String("file")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("library.json")));
        } else if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        }

        const std::optional<LoadedFile> file =
            LoadedFile::read(path, qint64(3) * qint64(LargePages::pageSize), LibraryReader::padding);
        QCOMPARE(file.has_value(), read);
        if (!file)
            return;
        QCOMPARE(file->bytes().toByteArray(), content);
        // The parser reads blocks past the end: they are there, and zero.
        const char *const end = file->bytes().constData() + file->bytes().size();
        for (std::size_t i = 0; i < LibraryReader::padding; ++i)
            QCOMPARE(end[i], '\0');
        // Placed on a large page's start, so that none of it is left to small pages.
        QCOMPARE(reinterpret_cast<std::uintptr_t>(file->bytes().constData()) % LargePages::pageSize, 0u);
    }
};

QTEST_GUILESS_MAIN(LoadedFileTest)
#include "LoadedFileTest.moc"
