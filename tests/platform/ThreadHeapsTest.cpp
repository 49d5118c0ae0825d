// Worker heaps prepared for a bulk allocation: large pages while the bulk
// lives, ordinary pages after, and the blocks themselves untouched by either.

#include "Tavrel/platform/ThreadHeaps.h"

#include <QFile>
#include <QTest>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The flags of the mapping holding `address`, from the process's own map.
QByteArray mappingFlagsOf(const void *address)
{
    QFile maps(QStringLiteral("/proc/self/smaps"));
    if (!maps.open(QIODevice::ReadOnly))
        return "<unreadable>";
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    const QList<QByteArray> lines = maps.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // A mapping's line starts with its range, "start-end"; its fields
        // follow, each "Name: value".
        const qsizetype space = line.indexOf(' ');
        const QByteArray first = line.left(space);
        const qsizetype dash = first.indexOf('-');
        if (dash > 0 && !first.contains(':')) {
            bool okStart = false;
            bool okEnd = false;
            const auto start = std::uintptr_t(line.left(dash).toULongLong(&okStart, 16));
            const auto end = std::uintptr_t(line.mid(dash + 1, space - dash - 1).toULongLong(&okEnd, 16));
            inside = okStart && okEnd && start <= target && target < end;
        } else if (inside && line.startsWith("VmFlags:")) {
            return line.mid(8).simplified();
        }
    }
    return "<not mapped>";
}

bool hasFlag(const QByteArray &flags, const char *flag)
{
    return flags.split(' ').contains(QByteArray(flag));
}

// Runs `work` on a thread of its own and waits for it.
template <typename Work> void onWorker(Work work)
{
    std::thread worker(work);
    worker.join();
}

} // namespace

class ThreadHeapsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Workers build many blocks of many sizes during a bulk; they read back
    // whole after it, freed by another thread.
    void blocksBuiltInABulkStayWhole()
    {
        constexpr int workers = 4;
        std::vector<std::vector<std::unique_ptr<std::string>>> built(workers);
        {
            const ThreadHeaps::Bulk bulk;
            std::vector<std::thread> threads;
            for (int index = 0; index < workers; ++index) {
                threads.emplace_back([&built, index] {
                    ThreadHeaps::prepare();
                    ThreadHeaps::prepare();
                    for (int block = 0; block < 20000; ++block)
                        built[std::size_t(index)].push_back(std::make_unique<std::string>(
                            std::size_t(1 + block % 700), char('a' + (block + index) % 26)));
                });
            }
            for (std::thread &thread : threads)
                thread.join();
        }
        for (int index = 0; index < workers; ++index) {
            const auto &blocks = built[std::size_t(index)];
            QCOMPARE(blocks.size(), std::size_t(20000));
            for (int block = 0; block < 20000; block += 997) {
                const std::string expected(std::size_t(1 + block % 700), char('a' + (block + index) % 26));
                QCOMPARE(*blocks[std::size_t(block)], expected);
            }
        }
    }

    // The heap of a worker that prepares during a bulk asks for large pages;
    // once the bulk ends it no longer does. Outside a bulk nothing changes.
    void workerHeapHasLargePagesOnlyDuringBulk()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("The sanitizer's allocator replaces the per-thread heaps.");
#endif
        std::unique_ptr<char[]> duringBulk;
        QByteArray flagsDuringBulk;
        {
            const ThreadHeaps::Bulk bulk;
            onWorker([&] {
                ThreadHeaps::prepare();
                duringBulk.reset(new char[256]);
                flagsDuringBulk = mappingFlagsOf(duringBulk.get());
            });
        }
        QVERIFY2(hasFlag(flagsDuringBulk, "hg"), flagsDuringBulk.constData());
        const QByteArray flagsAfter = mappingFlagsOf(duringBulk.get());
        QVERIFY2(!hasFlag(flagsAfter, "hg") && hasFlag(flagsAfter, "nh"), flagsAfter.constData());

        QByteArray flagsOutside;
        onWorker([&] {
            ThreadHeaps::prepare();
            const std::unique_ptr<char[]> block(new char[256]);
            flagsOutside = mappingFlagsOf(block.get());
        });
        QVERIFY2(!hasFlag(flagsOutside, "hg"), flagsOutside.constData());
        QVERIFY(flagsOutside != "<not mapped>");
    }

    // The main thread's heap is not a per-thread one: preparing it changes
    // nothing.
    void mainHeapIsLeftAlone()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("The sanitizer's allocator replaces the per-thread heaps.");
#endif
        const ThreadHeaps::Bulk bulk;
        ThreadHeaps::prepare();
        // Beyond the per-thread cache, which may hold blocks of a worker's
        // heap freed here.
        const std::unique_ptr<char[]> block(new char[8000]);
        const QByteArray flags = mappingFlagsOf(block.get());
        QVERIFY2(!hasFlag(flags, "hg"), flags.constData());
    }
};

QTEST_GUILESS_MAIN(ThreadHeapsTest)
#include "ThreadHeapsTest.moc"
