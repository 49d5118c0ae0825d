// The shared preferences file: typed values, sharing between instances (as
// between the application and the scheduler) and damaged files.

#include "Tavrel/platform/Preferences.h"
#include "tests/support/TempXdg.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The mask keeps the permission bits with the set-id and sticky bits and drops the file type. A
// failed stat gives 0, which equals neither of the modes expected below.
mode_t preferencesModeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Descriptors of this process open on `path`: tells when a writer has reached
// the lock file.
int descriptorsOpenOn(const QString &path)
{
    // The links in /proc/self/fd name resolved paths, so the target is resolved too. The file must
    // exist, as canonicalFilePath() is empty otherwise.
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // QDir::System brings in the entries whose links lead to no ordinary file, such as sockets and
    // pipes. They are listed but do not match the target.
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == target)
            ++count;
    }
    return count;
}

// Runs `script` in another process, as the scheduler or an editor changes the
// file behind this one's back; "$1" is `path`.
bool runElsewhere(const QString &script, const QString &path)
{
    QProcess shell;
    // With `sh -c`, the argument after the script becomes $0 and the next one $1. Passing the path
    // as an argument keeps it out of the script's text, where it would need quoting.
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), path});
    // Only a normal exit with status 0 counts; a timeout, a crash or a failed command gives false.
    // Since the shell has ended, its change is complete when this returns.
    return shell.waitForFinished(60000) && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
}

} // namespace

class PreferencesTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempXdg> m_xdg;
    // Valid between init() and cleanup() only, as it asks the temporary folder of the current
    // test.
    QString file() const { return m_xdg->configHome() + QStringLiteral("/Zefra/preferences.json"); }

private Q_SLOTS:
    void init() { m_xdg = std::make_unique<TempXdg>(); }
    void cleanup() { m_xdg.reset(); }

    void standardLivesInTheConfigFolder()
    {
        // Each test has a configuration folder of its own, so standard() must answer for the one
        // now in force and not for one it met earlier.
        QCOMPARE(Preferences::standard().filePath(), file());
        QVERIFY(Preferences::standard().set(QStringLiteral("temperature"), 0.7));
        QCOMPARE(preferencesModeOf(file()), mode_t(0600));
        QCOMPARE(preferencesModeOf(m_xdg->configHome() + QStringLiteral("/Zefra")), mode_t(0700));
    }

    void typedValues_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<bool>("isBool");
        QTest::addColumn<bool>("isInteger");
        QTest::addColumn<bool>("isNumber");
        QTest::addColumn<bool>("isString");
        QTest::addColumn<bool>("isList");
        // The flags stand for the typed getters in the order of the columns: the row passes when
        // exactly the getters marked true give a value.
        QTest::newRow("bool") << QJsonValue(true) << true << false << false << false << false;
        // A whole number answers to both integer() and number(); the fraction in the next row
        // answers to number() alone.
        QTest::newRow("integer") << QJsonValue(42) << false << true << true << false << false;
        QTest::newRow("fraction") << QJsonValue(0.5) << false << false << true << false << false;
        QTest::newRow("string") << QJsonValue(QStringLiteral("fr")) << false << false << false << true << false;
        // Text is not converted: "1" is a string and neither an integer nor a boolean.
        QTest::newRow("numeric string") << QJsonValue(QStringLiteral("1")) << false << false << false << true << false;
        QTest::newRow("string list") << QJsonValue(QJsonArray{QStringLiteral("a"), QStringLiteral("b")}) << false
                                     << false << false << false << true;
        // One element of another type is enough for stringList() to give nothing, rather than a
        // shortened list.
        QTest::newRow("mixed list") << QJsonValue(QJsonArray{QStringLiteral("a"), 1}) << false << false << false
                                    << false << false;
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << false << false << false << false << false;
    }

    void typedValues()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(bool, isBool);
        QFETCH(bool, isInteger);
        QFETCH(bool, isNumber);
        QFETCH(bool, isString);
        QFETCH(bool, isList);
        Preferences &preferences = Preferences::standard();
        QVERIFY(preferences.set(QStringLiteral("key"), stored));
        // A fresh instance reads the value back from the file with its type.
        Preferences other(file());
        QCOMPARE(other.value(QStringLiteral("key")), stored);
        QCOMPARE(other.boolean(QStringLiteral("key")).has_value(), isBool);
        QCOMPARE(other.integer(QStringLiteral("key")).has_value(), isInteger);
        QCOMPARE(other.number(QStringLiteral("key")).has_value(), isNumber);
        QCOMPARE(other.string(QStringLiteral("key")).has_value(), isString);
        QCOMPARE(other.stringList(QStringLiteral("key")).has_value(), isList);
        // This holds for the null row too: the key is present although no typed getter accepts its
        // value.
        QVERIFY(other.contains(QStringLiteral("key")));
        QVERIFY(!other.contains(QStringLiteral("absent")));
        QCOMPARE(other.boolValue(QStringLiteral("absent"), true), true);
        QCOMPARE(other.stringValue(QStringLiteral("absent"), QStringLiteral("auto")), QStringLiteral("auto"));
    }

    void instancesSeeEachOthersWrites()
    {
        Preferences first(file());
        Preferences second(file());
        QVERIFY(first.set(QStringLiteral("a"), 1));
        // This read brings `second` up to date, so that the revision taken next belongs to the
        // value 1.
        QCOMPARE(second.intValue(QStringLiteral("a")), 1);
        const quint64 revision = second.revision();
        // Same size, written at once: the stamp alone could not tell them apart.
        QVERIFY(first.set(QStringLiteral("a"), 2));
        QVERIFY(first.set(QStringLiteral("a"), 3));
        QCOMPARE(second.intValue(QStringLiteral("a")), 3);
        // The revision must have grown but by no stated amount: the writes of 2 and 3 may be
        // noticed as a single change.
        QVERIFY(second.revision() > revision);
        // A write merges with what the other instance wrote meanwhile.
        QVERIFY(second.set(QStringLiteral("b"), true));
        QCOMPARE(first.intValue(QStringLiteral("a")), 3);
        QCOMPARE(first.boolValue(QStringLiteral("b")), true);
        // A removal has to merge like a write: "a" goes for both instances, while "b", written by
        // the other one, stays.
        QVERIFY(first.remove(QStringLiteral("a")));
        QVERIFY(!second.contains(QStringLiteral("a")));
        QVERIFY(second.contains(QStringLiteral("b")));
    }

    void otherProcessesChangesAreSeenAtOnce_data()
    {
        QTest::addColumn<QStringList>("scripts");
        QTest::addColumn<QList<int>>("expected"); // -1: the key is gone
        // Same sizes within one clock tick: the file's stamp cannot tell them apart.
        QTest::newRow("replaced")
            << QStringList{QStringLiteral("printf '{\"a\": 2}' > \"$1.new\" && mv \"$1.new\" \"$1\""),
                           QStringLiteral("printf '{\"a\": 3}' > \"$1.new\" && mv \"$1.new\" \"$1\"")}
            << QList<int>{2, 3};
        // The redirection truncates and refills the existing file: the inode stays, and only the
        // content changes.
        QTest::newRow("written in place")
            << QStringList{QStringLiteral("printf '{\"a\": 4}' > \"$1\""),
                           QStringLiteral("printf '{\"a\": 5}' > \"$1\"")}
            << QList<int>{4, 5};
        // The state in between is tested as well: the key must be gone after the first script and
        // back, with the value 6, after the second.
        QTest::newRow("deleted, then written again")
            << QStringList{QStringLiteral("rm \"$1\""), QStringLiteral("printf '{\"a\": 6}' > \"$1\"")}
            << QList<int>{-1, 6};
        // Whatever was held on the old folder no longer leads to the path. The second script then
        // shows that changes in the new folder are followed too.
        QTest::newRow("folder replaced")
            << QStringList{QStringLiteral("d=$(dirname \"$1\") && rm -r \"$d\" && mkdir \"$d\" && "
                                          "printf '{\"a\": 7}' > \"$1\""),
                           QStringLiteral("printf '{\"a\": 8}' > \"$1\"")}
            << QList<int>{7, 8};
    }

    void otherProcessesChangesAreSeenAtOnce()
    {
        QFETCH(QStringList, scripts);
        QFETCH(QList<int>, expected);
        Preferences preferences(file());
        QVERIFY(preferences.set(QStringLiteral("a"), 1));
        QCOMPARE(preferences.intValue(QStringLiteral("a")), 1);
        for (qsizetype i = 0; i < scripts.size(); ++i) {
            // Script i belongs with expected[i]. The revision is taken before each one, so that
            // the change can be told from the reads.
            const quint64 revision = preferences.revision();
            // Read again and again while nothing changes, as views do.
            for (int read = 0; read < 3; ++read)
                QCOMPARE(preferences.revision(), revision);
            QVERIFY2(runElsewhere(scripts.at(i), file()), qPrintable(scripts.at(i)));
            if (expected.at(i) < 0)
                QVERIFY(!preferences.contains(QStringLiteral("a")));
            else
                QCOMPARE(preferences.intValue(QStringLiteral("a"), -1), expected.at(i));
            QVERIFY(preferences.revision() > revision);
        }
        // This process's own writes still reach the file and the other readers.
        QVERIFY(preferences.set(QStringLiteral("a"), 9));
        QCOMPARE(Preferences(file()).intValue(QStringLiteral("a")), 9);
        QCOMPARE(preferences.intValue(QStringLiteral("a")), 9);
    }

    void damagedFileIsMovedAsideOnWrite()
    {
        // No write has gone through Preferences yet, so the test creates the folder itself.
        QVERIFY(QDir().mkpath(QFileInfo(file()).absolutePath()));
        {
            QFile damaged(file());
            QVERIFY(damaged.open(QIODevice::WriteOnly));
            // The object breaks off after the comma and is not valid JSON, although the key can
            // still be made out in the text.
            damaged.write("{\"interfaceLanguage\": \"fr\",");
        }
        Preferences preferences(file());
        QVERIFY(!preferences.contains(QStringLiteral("interfaceLanguage")));
        QVERIFY(preferences.set(QStringLiteral("temperature"), 1));
        Preferences reread(file());
        // The new file holds the written key alone: nothing is salvaged from the damaged text.
        QCOMPARE(reread.snapshot(), (QJsonObject{{QStringLiteral("temperature"), 1}}));
        // The pattern leaves the end of the name open, so the test depends on the prefix only.
        const QStringList aside = QDir(QFileInfo(file()).absolutePath())
                                      .entryList({QStringLiteral("preferences.json.unreadable-*")}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QFile kept(QFileInfo(file()).absolutePath() + QLatin1Char('/') + aside.first());
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // The bytes set aside are those of the damaged file, unchanged, so a person can still
        // recover them.
        QCOMPARE(kept.readAll(), QByteArray("{\"interfaceLanguage\": \"fr\","));
    }

    // The damaged file cannot be moved aside (the name it would be kept under
    // is past the system's path limit): it is never written over.
    void damagedFileThatCannotBeMovedIsKept()
    {
        QString folder = m_xdg->root();
        // "/preferences.json" has 17 characters, so the folder is to have 4053. Linux allows 4095
        // characters and a final null: the path of 4070 fits, and so does the same path with
        // ".lock", while a longer suffix runs out of room.
        const qsizetype wanted = 4070 - qsizetype(qstrlen("/preferences.json"));
        // Each turn adds a slash and up to 200 letters, under the usual limit of 255 for one name.
        // The last turn takes what remains less the slash: from 4000 it adds 1 + 52 and lands on
        // 4053.
        while (folder.size() < wanted)
            folder +=
                QLatin1Char('/') + QString(std::min<qsizetype>(200, wanted - folder.size() - 1), QLatin1Char('p'));
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/preferences.json");
        QCOMPARE(path.size(), 4070);
        {
            QFile damaged(path);
            QVERIFY(damaged.open(QIODevice::WriteOnly));
            damaged.write("{\"interfaceLanguage\": \"fr\",");
        }
        Preferences preferences(path);
        // The write is refused with false: losing the new value is preferred to losing the damaged
        // file.
        QVERIFY(!preferences.set(QStringLiteral("temperature"), 1));
        QFile kept(path);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("{\"interfaceLanguage\": \"fr\","));
    }

    void readersDoNotWaitForAWriter()
    {
        Preferences preferences(file());
        // Besides storing the value read later, this first write leaves the lock file behind,
        // which the open() below needs, as it does not pass O_CREAT.
        QVERIFY(preferences.set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr")));
        // Another process holds the file lock: our writer waits for it.
        const QString lockPath = file() + QStringLiteral(".lock");
        const int holder = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(holder >= 0);
        // A flock() lock belongs to the open file description and not to the process. A descriptor
        // opened separately by the writer is therefore held up by this one, just as if another
        // process had it.
        QCOMPARE(::flock(holder, LOCK_EX), 0);
        std::atomic<bool> finished = false;
        std::thread writer([&] {
            preferences.set(QStringLiteral("temperature"), 0.5);
            finished = true;
        });
        // One descriptor is the test's and the second is the writer's, so a count of 2 means that
        // the writer has come as far as the lock file.
        QTRY_COMPARE_WITH_TIMEOUT(descriptorsOpenOn(lockPath), 2, 20000);
        // The lock is released further down by this same thread, so a read that waited for it
        // would never return.
        QCOMPARE(preferences.value(QStringLiteral("interfaceLanguage")).toString(), QStringLiteral("fr"));
        // Sampled before the unlock, because the writer may finish at any moment after it.
        const bool readWhileWriting = !finished;
        ::flock(holder, LOCK_UN);
        ::close(holder);
        // The thread is joined before the check, which returns when it fails and would then
        // destroy a running thread.
        writer.join();
        QVERIFY(readWhileWriting);
        // Published once written.
        QCOMPARE(preferences.value(QStringLiteral("temperature")).toDouble(), 0.5);
    }

    // A write kept off the interface thread: this process sees the values it
    // expects at once, and through other writes, until its own write lands.
    void expectedValuesShowAheadOfTheirWrites()
    {
        Preferences preferences(file());
        Preferences other(file());
        QVERIFY(preferences.set(QStringLiteral("x"), 1));
        // expect() changes what this instance shows and leaves the file alone: `other` still reads
        // 1 below.
        preferences.expect({{QStringLiteral("x"), 2}});
        preferences.expect({{QStringLiteral("x"), 3}});
        QCOMPARE(preferences.intValue(QStringLiteral("x")), 3);
        QCOMPARE(other.intValue(QStringLiteral("x")), 1);
        // This write changes the file while 2 and 3 are still expected. `preferences` must take in
        // "y" from it without falling back to the 1 that the file holds for "x".
        QVERIFY(other.set(QStringLiteral("y"), true));
        QCOMPARE(preferences.boolValue(QStringLiteral("y")), true);
        QCOMPARE(preferences.intValue(QStringLiteral("x")), 3);
        // The earlier write lands first: the later value still shows.
        QVERIFY(preferences.update({{QStringLiteral("x"), 2}}));
        QCOMPARE(other.intValue(QStringLiteral("x")), 2);
        QCOMPARE(preferences.intValue(QStringLiteral("x")), 3);
        // The last expected value has now landed, so nothing hides the file any longer and the 4
        // written next by `other` shows through.
        QVERIFY(preferences.update({{QStringLiteral("x"), 3}}));
        QCOMPARE(other.intValue(QStringLiteral("x")), 3);
        // Written: the file speaks again.
        QVERIFY(other.set(QStringLiteral("x"), 4));
        QCOMPARE(preferences.intValue(QStringLiteral("x")), 4);
    }

    // Writes kept off the interface thread: read at once, in the file once
    // made, while the thread that asked for them went on.
    void backgroundWritesAreReadAtOnce()
    {
        Preferences preferences(file());
        QVERIFY(preferences.set(QStringLiteral("x"), 0));
        // Another process holds the file lock: the background writer waits for it.
        const QString lockPath = file() + QStringLiteral(".lock");
        const int holder = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(holder >= 0);
        QCOMPARE(::flock(holder, LOCK_EX), 0);
        // Both calls return although the lock is held; a write made in place would block here,
        // before the unlock below.
        preferences.updateInBackground({{QStringLiteral("x"), 1}});
        preferences.updateInBackground({{QStringLiteral("x"), 2}, {QStringLiteral("y"), true}});
        QTRY_COMPARE_WITH_TIMEOUT(descriptorsOpenOn(lockPath), 2, 20000);
        // The later call wins for "x", and the values show while the writer is still waiting.
        QCOMPARE(preferences.intValue(QStringLiteral("x")), 2);
        QCOMPARE(preferences.boolValue(QStringLiteral("y")), true);
        // A new instance knows nothing of the pending writes and reads the file, which still has
        // the first value.
        QCOMPARE(Preferences(file()).intValue(QStringLiteral("x")), 0);
        ::flock(holder, LOCK_UN);
        ::close(holder);
        // This has to come after the unlock: it waits for the writer, which cannot move while the
        // lock is held.
        preferences.finishWrites();
        Preferences fromDisk(file());
        QCOMPARE(fromDisk.intValue(QStringLiteral("x")), 2);
        QCOMPARE(fromDisk.boolValue(QStringLiteral("y")), true);
    }

    // The file ends with the last value asked, however it was asked, and an
    // instance that goes makes the writes asked of it first.
    void lastValueAskedEndsInTheFile_data()
    {
        QTest::addColumn<bool>("directLast");
        QTest::addColumn<bool>("instanceGone");
        QTest::newRow("background writes") << false << false;
        QTest::newRow("a direct write after them") << true << false;
        QTest::newRow("the instance gone right after") << false << true;
    }
    void lastValueAskedEndsInTheFile()
    {
        QFETCH(bool, directLast);
        QFETCH(bool, instanceGone);
        constexpr int rounds = 200;
        auto preferences = std::make_unique<Preferences>(file());
        // Every round writes "x" and one of three keys in turn, so a pending write that is skipped
        // because a newer one exists must still leave its other key behind. Rounds 198, 199 and
        // 200 are the last to write round0, round1 and round2.
        for (int i = 1; i <= rounds; ++i)
            preferences->updateInBackground({{QStringLiteral("x"), i}, {QStringLiteral("round%1").arg(i % 3), i}});
        // The direct write uses 201, a value that no background write has, so an older write
        // landing after it would be noticed.
        const int last = directLast ? rounds + 1 : rounds;
        if (directLast)
            QVERIFY(preferences->set(QStringLiteral("x"), last));
        QCOMPARE(preferences->intValue(QStringLiteral("x")), last);
        // Destruction takes the place of finishWrites() in this case: the writes still pending
        // must be made before the instance is gone.
        if (instanceGone)
            preferences.reset();
        else
            preferences->finishWrites();
        Preferences fromDisk(file());
        QCOMPARE(fromDisk.intValue(QStringLiteral("x")), last);
        // Runs over 198, 199 and 200, the final value of each of the three keys.
        for (int i = rounds - 2; i <= rounds; ++i)
            QCOMPARE(fromDisk.intValue(QStringLiteral("round%1").arg(i % 3)), i);
        if (preferences)
            QCOMPARE(preferences->intValue(QStringLiteral("x")), last);
    }

    void concurrentWritersKeepEachOthersKeys()
    {
        Preferences preferences(file());
        constexpr int rounds = 1000;
        // Both threads share one instance and write different keys. If a write read the file,
        // changed it and stored it without keeping the other thread out, it could put back an
        // older value of the other key.
        auto writeRounds = [&](const QString &key) {
            for (int i = 1; i <= rounds; ++i)
                preferences.set(key, i);
        };
        std::thread first(writeRounds, QStringLiteral("first"));
        std::thread second(writeRounds, QStringLiteral("second"));
        first.join();
        second.join();
        // The file and the shared instance are checked separately, as either could have lost an
        // update. The comparison with an optional also tells a missing key from a wrong number.
        Preferences fromDisk(file());
        QCOMPARE(fromDisk.integer(QStringLiteral("first")), std::optional<qint64>(rounds));
        QCOMPARE(fromDisk.integer(QStringLiteral("second")), std::optional<qint64>(rounds));
        QCOMPARE(preferences.integer(QStringLiteral("first")), std::optional<qint64>(rounds));
        QCOMPARE(preferences.integer(QStringLiteral("second")), std::optional<qint64>(rounds));
    }

    void notAnObjectReadsAsEmpty()
    {
        QVERIFY(QDir().mkpath(QFileInfo(file()).absolutePath()));
        QFile array(file());
        QVERIFY(array.open(QIODevice::WriteOnly));
        // This is valid JSON, but a list has no keys, so it gives an empty snapshot.
        array.write("[1, 2]");
        // Closing flushes the text to the file before the instance reads it.
        array.close();
        Preferences preferences(file());
        QVERIFY(preferences.snapshot().isEmpty());
    }
};

QTEST_GUILESS_MAIN(PreferencesTest)
#include "PreferencesTest.moc"
