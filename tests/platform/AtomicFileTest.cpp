// Whole-file writes with private modes, failed writes that keep the old file,
// and capped reads that never block.

#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/AtomicFileLeftovers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Follows symbolic links. The mask drops the file type and keeps the permission and special bits:
// 0100600 becomes 0600. A failed stat gives 0, which matches none of the modes expected below, so
// a missing file fails the comparison.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// The marker keeps a file that cannot be opened distinct from an empty one, which returns an empty
// array.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Hidden and System are needed to see dot files and dangling links, so a stray temporary file
// cannot escape the checks. The names come back sorted, which lets tests compare with a fixed
// list.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Restores the umask when the test ends.
class Umask {
public:
    // umask sets the new mask and returns the old one in a single call. The mask belongs to the
    // whole process, so it must be put back before the next test.
    explicit Umask(mode_t mask) : m_previous(::umask(mask)) {}
    ~Umask() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

} // namespace

// Qt Test calls init before and cleanup after every test function and every data row, so each
// starts in an empty folder of its own. Umask, resource limits and signal handlers are shared by
// the process, and a test that changes them has to restore them itself.
class AtomicFileTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString path(const QString &name) const { return m_dir->filePath(name); }

private Q_SLOTS:
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }
    void cleanup()
    {
        // Write permission comes back first, because unwritableFolderKeepsTheOldFile takes it away
        // and the folder's entries could not be deleted without it.
        QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_dir.reset();
    }

    void writesPrivateFiles()
    {
        // Under this mask an ordinary 0666 creation would give 0644, so 0600 must come from the
        // write itself.
        const Umask mask(022);
        const QString file = path(QStringLiteral("library.json"));
        AtomicFile::write(file, "first");
        QCOMPARE(contentOf(file), QByteArray("first"));
        QCOMPARE(modeOf(file), mode_t(0600));
        // Widens the file to 0644, so the second write has a looser mode that it could wrongly
        // carry over.
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        AtomicFile::write(file, "second");
        QCOMPARE(contentOf(file), QByteArray("second"));
        QCOMPARE(modeOf(file), mode_t(0600)); // a replaced file does not inherit a wider mode
        QCOMPARE(entries(m_dir->path()), QStringList{QStringLiteral("library.json")});
    }

    // A new file only: whatever is already at the path stays as it is, and
    // nothing is left behind.
    void newFileNeverReplacesOne()
    {
        const Umask mask(022);
        const QString file = path(QStringLiteral("result.json"));
        // True means the file was created, false that the name was taken; other failures throw, as
        // the last check here shows.
        QVERIFY(AtomicFile::writeNew(file, "real", 0600));
        QCOMPARE(contentOf(file), QByteArray("real"));
        QCOMPARE(modeOf(file), mode_t(0600));
        QVERIFY(!AtomicFile::writeNew(file, "recovery", 0600));
        QCOMPARE(contentOf(file), QByteArray("real"));
        // The link's target does not exist, so a test that follows links would find the name free.
        // The write must refuse the link itself and must not create "nowhere" through it.
        QVERIFY(QFile::link(QStringLiteral("nowhere"), path(QStringLiteral("dangling"))));
        QVERIFY(!AtomicFile::writeNew(path(QStringLiteral("dangling")), "x"));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("nowhere"))));
        QCOMPARE(entries(m_dir->path()), (QStringList{QStringLiteral("dangling"), QStringLiteral("result.json")}));
        QVERIFY_THROWS_EXCEPTION(FileError, AtomicFile::writeNew(path(QStringLiteral("none/result.json")), "x"));
    }

    void modeIsExactlyTheOneAsked()
    {
        // This mask would cut 0644 down to 0600, so the mode has to be set regardless of it.
        const Umask mask(077);
        const QString file = path(QStringLiteral("shared.json"));
        AtomicFile::write(file, "x", 0644);
        QCOMPARE(modeOf(file), mode_t(0644));
        // Empty content still creates a file: a missing one would read as the marker from
        // contentOf.
        AtomicFile::write(path(QStringLiteral("empty")), QByteArray());
        QCOMPARE(contentOf(path(QStringLiteral("empty"))), QByteArray());
    }

    void foldersArePrivate()
    {
        const Umask mask(022);
        const QString nested = path(QStringLiteral("a/b/c"));
        // Creates the three missing levels in one call. The outermost and innermost are checked,
        // since plain folder creation under 022 would give 0755.
        AtomicFile::ensureFolder(nested);
        QCOMPARE(modeOf(path(QStringLiteral("a"))), mode_t(0700));
        QCOMPARE(modeOf(nested), mode_t(0700));
        // An existing folder keeps its mode unless asked otherwise.
        QVERIFY(QDir().mkdir(path(QStringLiteral("open"))));
        ::chmod(QFile::encodeName(path(QStringLiteral("open"))).constData(), 0755);
        AtomicFile::ensureFolder(path(QStringLiteral("open")));
        QCOMPARE(modeOf(path(QStringLiteral("open"))), mode_t(0755));
        // The last argument asks for the mode to be applied to an existing folder too, so 0755
        // becomes 0700.
        AtomicFile::ensureFolder(path(QStringLiteral("open")), 0700, true);
        QCOMPARE(modeOf(path(QStringLiteral("open"))), mode_t(0700));
        // A file in the way is an error, not a folder.
        AtomicFile::write(path(QStringLiteral("plain")), "x");
        QVERIFY_THROWS_EXCEPTION(FileError, AtomicFile::ensureFolder(path(QStringLiteral("plain/sub"))));
    }

    void missingFolderThrows()
    {
        QVERIFY_THROWS_EXCEPTION(FileError, AtomicFile::write(path(QStringLiteral("none/library.json")), "x"));
    }

    void unwritableFolderKeepsTheOldFile()
    {
        if (::geteuid() == 0)
            QSKIP("running as root: folder permissions do not stop writes (the size-limit test covers the failure)");
        const QString file = path(QStringLiteral("library.json"));
        AtomicFile::write(file, "old");
        // Mode 0500 allows listing and entering the folder but not adding or renaming entries. The
        // file itself stays writable, so only a write that goes through a new entry fails here.
        QVERIFY(QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::ExeOwner));
        try {
            AtomicFile::write(file, "new");
            QFAIL("the write succeeded");
        } catch (const FileError &error) {
            QVERIFY(!error.description().isEmpty());
        }
        QCOMPARE(contentOf(file), QByteArray("old"));
        QCOMPARE(entries(m_dir->path()), QStringList{QStringLiteral("library.json")});
    }

    // A disk that fills midway: the write fails, the old file stays whole and
    // no temporary file is left behind.
    void writeFailingMidwayKeepsTheOldFile()
    {
        const QString file = path(QStringLiteral("library.json"));
        AtomicFile::write(file, "old content");
        struct rlimit previous {};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        // By default this signal kills the process. Ignored, it makes a write past the limit
        // return an error, which is the path under test.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = previous;
        // Only the soft limit is lowered, because an unprivileged process cannot raise a hard
        // limit again. The 1048576 bytes written below cross 4096 early, so the failure comes
        // after part of the data is out.
        small.rlim_cur = 4096;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // Recorded now and checked after the limit and handler are restored: a failing QVERIFY
        // returns at once and would leave both changed for later tests.
        bool thrown = false;
        try {
            AtomicFile::write(file, QByteArray(1 << 20, 'x'));
        } catch (const FileError &) {
            thrown = true;
        }
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY(thrown);
        QCOMPARE(contentOf(file), QByteArray("old content"));
        QCOMPARE(entries(m_dir->path()), QStringList{QStringLiteral("library.json")});
    }

    void readCapped()
    {
        const QString file = path(QStringLiteral("data"));
        // A missing file gives an empty optional, while the refusals below throw, so callers can
        // tell the two apart.
        QVERIFY(!AtomicFile::readCapped(path(QStringLiteral("missing")), 10));
        AtomicFile::write(file, "0123456789");
        // The cap is inclusive: ten bytes pass with a cap of 10 and throw with 9, with no
        // truncated result.
        QCOMPARE(AtomicFile::readCapped(file, 10), std::optional<QByteArray>("0123456789"));
        QVERIFY_THROWS_EXCEPTION(FileError, AtomicFile::readCapped(file, 9));
        QVERIFY_THROWS_EXCEPTION(FileError, AtomicFile::readCapped(m_dir->path(), 1000));
        QVERIFY(AtomicFile::exists(file));
        QVERIFY(!AtomicFile::exists(path(QStringLiteral("missing"))));
    }

    // Files larger than one read, of sizes that are not a multiple of any
    // block, come back whole, with room past the end for parsers that read
    // ahead; the cap still holds to the byte.
    void readCappedLargeFile_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("one byte past a block") << 65537;
        QTest::newRow("several blocks") << 300001;
        // The sum binds tighter than the stream operator, so the row holds 2097152 + 4097 =
        // 2101249.
        QTest::newRow("beyond a large page") << (2 << 20) + 4097;
    }

    void readCappedLargeFile()
    {
        QFETCH(int, size);
        // Left uninitialized because the loop fills every byte.
        QByteArray content(size, Qt::Uninitialized);
        // The extra index / 4096 shifts the letters from block to block, so a misplaced block
        // shows up. At index 4096 it gives (28672 + 1) % 26 = 21, the letter v, where the plain
        // pattern would give u.
        for (int index = 0; index < size; ++index)
            content[index] = char('a' + (index * 7 + index / 4096) % 26);
        const QString file = path(QStringLiteral("large"));
        AtomicFile::write(file, content);
        const std::optional<QByteArray> read = AtomicFile::readCapped(file, size);
        QVERIFY(read);
        QCOMPARE(read->size(), qsizetype(size));
        QVERIFY(*read == content);
        QVERIFY(read->capacity() - read->size() >= 64);
        QVERIFY_THROWS_EXCEPTION(FileError, AtomicFile::readCapped(file, size - 1));
    }

    // Nobody writes to the FIFO: a blocking open or read would hang the test.
    void readCappedNeverBlocks()
    {
        const QString fifo = path(QStringLiteral("fifo"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY_THROWS_EXCEPTION(FileError, AtomicFile::readCapped(fifo, 1000));
        // An endless device is refused too, not read up to the cap.
        QVERIFY_THROWS_EXCEPTION(FileError, AtomicFile::readCapped(QStringLiteral("/dev/zero"), 1000));
    }

    // A process killed while it writes (here by the file-size limit's signal)
    // leaves no copy of the data beside the file.
    void killedWriterLeavesNothing()
    {
        const QString file = path(QStringLiteral("library.json"));
        AtomicFile::write(file, "old content");
        // The write happens in a child, so that its death can be observed from here.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            struct rlimit small {};
            // The hard limit can be lowered as well, since the child never needs it back.
            small.rlim_cur = small.rlim_max = 4096;
            ::setrlimit(RLIMIT_FSIZE, &small);
            // Restores the deadly default in case the signal was ignored; otherwise the write
            // would fail with an error and the child would survive.
            std::signal(SIGXFSZ, SIG_DFL);
            try {
                AtomicFile::write(file, QByteArray(1 << 20, 'x'));
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // A child that outlived the write would reach _exit(0) and fail this check, so the
        // assertions below apply only to a real kill.
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(contentOf(file), QByteArray("old content"));
        // A killed process runs no cleanup code, so the partial copy must not have a name in the
        // folder at that moment.
        QCOMPARE(entries(m_dir->path()), QStringList{QStringLiteral("library.json")});
    }

    void leftoversOfGoneWritersAreRemoved()
    {
        // Provides the id of a finished process. Waiting for it matters: until it is reaped, an
        // exited child still holds its id and can look alive.
        const pid_t gone = ::fork();
        if (gone == 0)
            ::_exit(0);
        QVERIFY(gone > 0);
        QCOMPARE(::waitpid(gone, nullptr, 0), gone);
        // Stays in pause so that its id belongs to a live writer during the removal.
        const pid_t running = ::fork();
        if (running == 0) {
            ::pause();
            ::_exit(0);
        }
        QVERIFY(running > 0);
        // Puts the writer's process id in the name: 4321 gives library.json.tmp-4321-3fa9.
        const auto tmp = [](pid_t pid) { return QStringLiteral("library.json.tmp-%1-3fa9").arg(pid); };
        QVERIFY(QDir().mkpath(path(QStringLiteral("Projects/deeper"))));
        // Files that must survive: those of two live writers, the real file, a name that only
        // resembles a temporary one, and one without a process id that is still fresh.
        const QStringList kept{tmp(running), tmp(::getpid()), QStringLiteral("library.json"),
                               QStringLiteral("notes.tmp-draft"), QStringLiteral("library.json.tmp-1b2c")};
        const QStringList leftovers{tmp(gone), QStringLiteral("tasks.json.tmp-9e0f44aa")};
        for (const QString &name : kept + leftovers)
            AtomicFile::write(path(name), "data");
        AtomicFile::write(path(QStringLiteral("Projects/") + tmp(gone)), "data");
        AtomicFile::write(path(QStringLiteral("Projects/deeper/") + tmp(gone)), "data");
        // A file named as earlier builds named them, untouched for a day.
        QFile old(path(QStringLiteral("tasks.json.tmp-9e0f44aa")));
        QVERIFY(old.open(QIODevice::ReadWrite));
        // Age is what separates this file from library.json.tmp-1b2c, which has the same form of
        // name but was just written and is kept.
        QVERIFY(old.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
        old.close();

        // The depth of 1 reaches Projects but not Projects/deeper. The running child is killed
        // only after this call, or its file would count as a leftover.
        const QStringList removed = AtomicFile::removeLeftovers(m_dir->path(), 1);
        ::kill(running, SIGKILL);
        ::waitpid(running, nullptr, 0);
        QStringList expected{path(tmp(gone)), path(QStringLiteral("tasks.json.tmp-9e0f44aa")),
                             path(QStringLiteral("Projects/") + tmp(gone))};
        // Both lists are sorted, so the order in which files are removed does not matter.
        expected.sort();
        QStringList actual = removed;
        actual.sort();
        QCOMPARE(actual, expected);
        QStringList left = entries(m_dir->path());
        QStringList wanted = kept + QStringList{QStringLiteral("Projects")};
        left.sort();
        wanted.sort();
        QCOMPARE(left, wanted);
        // The file two levels down is still there although its writer is gone, which confirms the
        // depth limit.
        QCOMPARE(entries(path(QStringLiteral("Projects/deeper"))), QStringList{tmp(gone)});
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include that follows is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(AtomicFileTest)
#include "AtomicFileTest.moc"
