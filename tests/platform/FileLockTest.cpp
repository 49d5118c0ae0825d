/*
 * Exercises FileLock as a scoped lock on a file: what it leaves on disk, whom it keeps out, how
 * long it waits and what it reports on failure. A plain flock on a descriptor of the test's own
 * plays the other process.
 */
#include "Tavrel/platform/FileLock.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

class FileLockTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void createsAnEmptyPrivateFile();
    void excludesAnotherHolderUntilTheDeadline();
    void excludesASecondLockInTheSameProcess();
    void missingFolderIsReported();
};

void FileLockTest::createsAnEmptyPrivateFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x.lock"));
    {
        const FileLock lock(path);
        QVERIFY(lock.held());
    }
    const QFileInfo info(path);
    QVERIFY(info.exists());
    // The lock was let go at the end of the block, but its file stays behind, empty.
    QCOMPARE(info.size(), 0);
    // Qt reports the owner's rights twice, as Owner and as User, so mode 0600 reads as 0x6600; any
    // group or other bit would break the match.
    QCOMPARE(info.permissions() & 0x7777,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
}

void FileLockTest::excludesAnotherHolderUntilTheDeadline()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x.lock"));
    // Another process's lock: its own open file description.
    const int other = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(other >= 0);
    // flock belongs to the open file description, so even within one process this one conflicts
    // with the lock's own.
    QCOMPARE(::flock(other, LOCK_EX), 0);
    {
        const FileLock lock(path, std::chrono::milliseconds(50));
        QVERIFY(!lock.held());
        QCOMPARE(lock.error(), QStringLiteral("timed out"));
    }
    ::flock(other, LOCK_UN);
    const FileLock lock(path, std::chrono::milliseconds(50));
    QVERIFY(lock.held());
    // While held, the other holder is kept out.
    QVERIFY(::flock(other, LOCK_EX | LOCK_NB) != 0);
    ::close(other);
}

void FileLockTest::excludesASecondLockInTheSameProcess()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x.lock"));
    const FileLock first(path);
    QVERIFY(first.held());
    // The first lock is still alive in this scope, so the second one runs out its 20 ms.
    const FileLock second(path, std::chrono::milliseconds(20));
    QVERIFY(!second.held());
}

void FileLockTest::missingFolderIsReported()
{
    QTemporaryDir dir;
    const FileLock lock(dir.filePath(QStringLiteral("missing/x.lock")));
    QVERIFY(!lock.held());
    QVERIFY(!lock.error().isEmpty());
    // A file that cannot be created must be distinguishable from a lock somebody else holds.
    QVERIFY(lock.error() != QStringLiteral("timed out"));
}

QTEST_GUILESS_MAIN(FileLockTest)

#include "FileLockTest.moc"
