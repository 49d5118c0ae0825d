// Damaged files kept aside: the copy's name and mode, and the copies already
// on disk found and removed whatever their suffix.

#include "Tavrel/platform/DamagedFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

// Each test that touches the disk works in a temporary folder of its own and compares the whole
// listing afterwards, so a stray file fails it as surely as a missing one. The tables give names
// and expected answers; the helpers below read modes, write files and list folders.
class DamagedFileTest : public QObject {
    Q_OBJECT

    static mode_t modeOf(const QString &path, bool follow = true)
    {
        struct stat info {};
        const QByteArray name = QFile::encodeName(path);
        // Without following, a link reports on itself and not on its target. A path that cannot be
        // read gives 0, which matches no mode expected here.
        if ((follow ? ::stat(name.constData(), &info) : ::lstat(name.constData(), &info)) != 0)
            return 0;
        return info.st_mode;
    }

    // A failed check in here returns from this helper, not from the test that called it; the test
    // goes on, already marked as failed.
    static void writeFile(const QString &path, const QByteArray &bytes, mode_t mode = 0644)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), bytes.size());
        file.close();
        // The mode is set explicitly because the one a new file gets depends on the umask of the
        // process.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
    }

    static QStringList entries(const QString &folder)
    {
        // Hidden and System bring in dot files, pipes and broken links, which a plain listing
        // leaves out. Names come sorted, so callers sort what they expect before comparing.
        QStringList names =
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        return names;
    }

private Q_SLOTS:
    void moveAside_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a regular file") << "file";
        QTest::newRow("a name already taken") << "taken";
        QTest::newRow("a symbolic link") << "link";
        QTest::newRow("a file already gone") << "gone";
    }

    void moveAside()
    {
        QFETCH(QString, kind);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("library.json"));
        const QString target = folder.filePath(QStringLiteral("target.json"));
        // Collects the names that must still be there after the move; the copy's own name joins
        // them once it is known.
        QStringList before;
        if (kind == QLatin1String("link")) {
            writeFile(target, "{", 0644);
            // The target is a relative name, so the link still resolves after a move within the
            // same folder.
            QCOMPARE(::symlink("target.json", QFile::encodeName(path).constData()), 0);
            before.append(QStringLiteral("target.json"));
        } else if (kind != QLatin1String("gone")) {
            // Readable by everyone at first, so that the 0600 found on the copy can only come from
            // the move.
            writeFile(path, "{", 0644);
        }
        if (kind == QLatin1String("taken")) {
            // Every stamp the move could pick in the next minute is taken.
            const QDateTime now = QDateTime::currentDateTime();
            // The stamp is the second of the move, which this test cannot fix in advance. Started
            // at 12:00:05, the loop takes 120005 to 120104, and whichever second the move falls
            // in, its plain name is in use.
            for (int second = 0; second < 60; ++second) {
                const QString name = QStringLiteral("library.json.unreadable-") +
                                     now.addSecs(second).toString(QStringLiteral("yyyy-MM-dd-HHmmss"));
                writeFile(folder.filePath(name), "earlier");
                before.append(name);
            }
        }

        const QString aside = DamagedFile::moveAside(path);

        // exists() follows links and would also be false for a link left behind with its target
        // missing; isSymLink() looks at the name itself.
        QVERIFY(!QFileInfo::exists(path) && !QFileInfo(path).isSymLink());
        if (kind == QLatin1String("gone")) {
            // With nothing to move, the answer is an empty path and no file appears.
            QCOMPARE(aside, QString());
            QCOMPARE(entries(folder.path()), QStringList());
            return;
        }
        const QString name = QFileInfo(aside).fileName();
        // The first free number after a taken stamp is 2: the copy without a number counts as the
        // first.
        const QString suffix = kind == QLatin1String("taken") ? QStringLiteral("-2") : QString();
        // Anchored at both ends, so an unexpected number fails as well: a regular file must give
        // library.json.unreadable-2026-03-04-050607 and a taken name the same with "-2".
        QVERIFY2(QRegularExpression(QStringLiteral("^library\\.json\\.unreadable-\\d{4}-\\d\\d-\\d\\d-\\d{6}") +
                                    QRegularExpression::escape(suffix) + QLatin1Char('$'))
                     .match(name)
                     .hasMatch(),
                 qPrintable(name));
        QCOMPARE(QFileInfo(aside).absolutePath(), QFileInfo(path).absolutePath());
        before.append(name);
        before.sort();
        // In the taken case this means 61 names: the 60 earlier copies and the new one.
        QCOMPARE(entries(folder.path()), before);
        if (kind == QLatin1String("link")) {
            // The link moves as a link; the file it points to keeps its mode.
            QVERIFY(S_ISLNK(modeOf(aside, false)));
            // chmod on a link's path changes the file it points to, so a move that tightened the
            // mode without looking would show here as 0600. The mask drops the file type and keeps
            // the permission bits.
            QCOMPARE(modeOf(target) & 07777, mode_t(0644));
        } else {
            // The copy is for its owner alone, and its bytes are as they were.
            QCOMPARE(modeOf(aside) & 07777, mode_t(0600));
            QFile copy(aside);
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QCOMPARE(copy.readAll(), QByteArray("{"));
        }
    }

    void copiesAreFoundAndRemoved_data()
    {
        // The entry is the name to create beside the file, with "fifo:" or "dir:" in front when it
        // is not a regular file; the last column says whether it counts as a copy of that file.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("copy");
        QTest::newRow("a stamped copy") << "memory.json"
                                        << "memory.json.unreadable-2026-03-04-050607" << true;
        QTest::newRow("a copy with a number after its stamp") << "memory.json"
                                                              << "memory.json.unreadable-2026-03-04-050607-2" << true;
        QTest::newRow("a copy with a two-digit number") << "memory.json"
                                                        << "memory.json.unreadable-2026-03-04-050607-12" << true;
        QTest::newRow("a hidden file's copy") << ".state"
                                              << ".state.unreadable-2026-03-04-050607" << true;
        QTest::newRow("a pipe kept aside") << "memory.json"
                                           << "fifo:memory.json.unreadable-2026-03-04-050607" << true;
        QTest::newRow("an earlier-form copy") << "actions.json"
                                              << "actions.json.damaged-20260304-050607" << true;
        QTest::newRow("an earlier-form copy with a number") << "permissions.json"
                                                            << "permissions.json.damaged-20260304-050607-2" << true;
        QTest::newRow("another file's copy") << "memory.json"
                                             << "usage.json.unreadable-2026-03-04-050607" << false;
        // This name starts with the file's name too, but ".old" stands between it and the marker:
        // a test on the beginning alone would remove another file's copy.
        QTest::newRow("a longer name's copy") << "memory.json"
                                              << "memory.json.old.unreadable-2026-03-04-050607" << false;
        QTest::newRow("no dash after the marker") << "memory.json"
                                                  << "memory.json.unreadable" << false;
        // The name is that of a true copy, so its being a folder is what rules it out.
        QTest::newRow("a folder of that name") << "memory.json"
                                               << "dir:memory.json.unreadable-2026-03-04-050607" << false;
    }

    void copiesAreFoundAndRemoved()
    {
        QFETCH(QString, file);
        QFETCH(QString, entry);
        QFETCH(bool, copy);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(file);
        // The file itself is present throughout and must survive the removal of its copies.
        writeFile(path, "{}");
        QString name = entry;
        if (name.startsWith(QLatin1String("fifo:"))) {
            name = name.mid(5);
            // Opening a pipe to read blocks until a writer comes, so the search and the removal
            // have to manage without opening what they find.
            QCOMPARE(::mkfifo(QFile::encodeName(folder.filePath(name)).constData(), 0600), 0);
        } else if (name.startsWith(QLatin1String("dir:"))) {
            name = name.mid(4);
            QVERIFY(QDir(folder.path()).mkdir(name));
        } else {
            writeFile(folder.filePath(name), "damaged");
        }

        QCOMPARE(DamagedFile::copies(path), copy ? QStringList{folder.filePath(name)} : QStringList());
        DamagedFile::removeCopies(path);
        // What must remain: the file, and the entry when it is no copy of it.
        QStringList left{file};
        if (!copy)
            left.append(name);
        left.sort();
        QCOMPARE(entries(folder.path()), left);
    }

    void copiesComeOldestFirst()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("schedules.json"));
        // Listed in the expected order. The earlier form, whose date has no dashes, takes its
        // place among the others, and "-2" follows the plain copy of its second but comes before
        // the next second.
        const QStringList names{QStringLiteral("schedules.json.damaged-20260101-000000"),
                                QStringLiteral("schedules.json.unreadable-2026-03-04-050607"),
                                QStringLiteral("schedules.json.unreadable-2026-03-04-050607-2"),
                                QStringLiteral("schedules.json.unreadable-2026-03-04-050608"),
                                QStringLiteral("schedules.json.unreadable-2027-01-01-000000")};
        // Written last to first, so the files' own times and the order of creation run against the
        // expected order and cannot produce it by chance.
        for (qsizetype index = names.size() - 1; index >= 0; --index)
            writeFile(folder.filePath(names.at(index)), "damaged");
        QStringList expected;
        for (const QString &name : names)
            expected.append(folder.filePath(name));
        QCOMPARE(DamagedFile::copies(path), expected);
    }

    void stampOfACopy_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("stamp");
        QTest::addColumn<QDateTime>("when");
        // Both ways of writing the date must give this same local time, 05:06:07.
        const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7));
        QTest::newRow("a stamped copy") << "tasks.json.unreadable-2026-03-04-050607"
                                        << "2026-03-04-050607" << when;
        QTest::newRow("a number after the stamp") << "tasks.json.unreadable-2026-03-04-050607-2"
                                                  << "2026-03-04-050607" << when;
        QTest::newRow("the earlier form") << "actions.json.damaged-20260304-050607"
                                          << "20260304-050607" << when;
        QTest::newRow("the earlier form with a number") << "actions.json.damaged-20260304-050607-3"
                                                        << "20260304-050607" << when;
        // The text after the marker is returned even when it is no date; the time is then invalid,
        // not a guess.
        QTest::newRow("no date after the marker") << "tasks.json.unreadable-copie"
                                                  << "copie" << QDateTime();
        QTest::newRow("not a copy") << "tasks.json"
                                    << "" << QDateTime();
    }

    void stampOfACopy()
    {
        QFETCH(QString, name);
        QFETCH(QString, stamp);
        QFETCH(QDateTime, when);
        // Nothing is created at this path: both answers come from the name alone.
        const QString copy = QStringLiteral("/data/Zefra/") + name;
        // The number is left off: "2026-03-04-050607-2" gives "2026-03-04-050607". Since the stamp
        // has dashes of its own, cutting at the last one would cost a copy without a number its
        // time.
        QCOMPARE(DamagedFile::stamp(copy), stamp);
        QCOMPARE(DamagedFile::keptAt(copy), when);
    }

    void aMovedCopyIsFoundAgain()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("preferences.json"));
        writeFile(path, "[");
        const QString first = DamagedFile::moveAside(path);
        writeFile(path, "[");
        // Usually within the same second as the first move, so this copy gets "-2"; if the clock
        // has ticked, it gets the next stamp. The test accepts either and requires two distinct
        // names.
        const QString second = DamagedFile::moveAside(path);
        QVERIFY(first != second);
        QStringList both{first, second};
        both.sort();
        QCOMPARE(DamagedFile::copies(path), both);
        DamagedFile::removeCopies(path);
        // Both moves took the file away and its copies are now removed, so the folder is empty.
        QCOMPARE(entries(folder.path()), QStringList());
    }
};

QTEST_GUILESS_MAIN(DamagedFileTest)
#include "DamagedFileTest.moc"
