// The heap a large library's decode allocates from: every thread's blocks in
// the one heap, grown once ahead of the load and backed by large pages, and
// given back to its usual growth afterwards.

#include "Tavrel/library/LoadHeap.h"

#include <QFile>
#include <QTest>

#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool sanitizedHeap()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

std::uintptr_t breakNow()
{
    return reinterpret_cast<std::uintptr_t>(::sbrk(0));
}

// The flags the kernel gives the mapping holding `address` ("hg": large
// pages asked for).
QByteArray flagsAt(std::uintptr_t address)
{
    QFile maps(QStringLiteral("/proc/self/smaps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    // Read whole: the kernel gives these files no size.
    bool inside = false;
    const QList<QByteArray> lines = maps.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const int dash = line.indexOf('-');
        const int space = line.indexOf(' ');
        if (dash > 0 && space > dash && line.at(0) != 'V') {
            bool first = false;
            bool second = false;
            const auto start = line.left(dash).toULongLong(&first, 16);
            const auto end = line.mid(dash + 1, space - dash - 1).toULongLong(&second, 16);
            if (first && second) {
                inside = address >= start && address < end;
                continue;
            }
        }
        if (inside && line.startsWith("VmFlags:"))
            return line.mid(8).trimmed();
    }
    return {};
}

} // namespace

class LoadHeapTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void aReserveGrowsTheHeapOnceWithLargePages_data();
    void aReserveGrowsTheHeapOnceWithLargePages();
    void everyThreadAllocatesFromTheOneHeap();
    void nothingIsReservedForNothing();
};

void LoadHeapTest::initTestCase()
{
    // As in main(): before this process's own threads allocate.
    LoadHeap::oneArena();
}

void LoadHeapTest::aReserveGrowsTheHeapOnceWithLargePages_data()
{
    QTest::addColumn<int>("megabytes");
    QTest::newRow("a library of 11 MB") << 22;
    QTest::newRow("a library of 40 MB") << 80;
}

void LoadHeapTest::aReserveGrowsTheHeapOnceWithLargePages()
{
    if (sanitizedHeap())
        QSKIP("the sanitizer's allocator stands in for the heap");
    QFETCH(int, megabytes);
    const std::size_t bytes = std::size_t(megabytes) << 20;
    // A heap whose top holds little, as at a launch.
    ::malloc_trim(0);
    const std::uintptr_t before = breakNow();
    const std::size_t advised = LoadHeap::reserve(bytes);
    const std::uintptr_t after = breakNow();
    QVERIFY2(after + (std::size_t(1) << 20) >= before + bytes, "the heap did not grow by the reserve");
    QVERIFY(::mallinfo2().keepcost >= bytes);
    // Whole 2 MB pages inside the growth only.
    QVERIFY(advised + (std::size_t(5) << 20) >= bytes);
    QVERIFY(advised <= after - before);
    const std::uintptr_t middle = before + (after - before) / 2;
    QVERIFY2(flagsAt(middle).split(' ').contains("hg"), flagsAt(middle).constData());

    // The load's blocks fill the reserve rather than growing the heap again.
    std::vector<void *> blocks;
    for (std::size_t used = 0; used + (std::size_t(1) << 20) < bytes / 2; used += 1000)
        blocks.push_back(std::malloc(1000));
    QCOMPARE(breakNow(), after);
    for (void *block : blocks)
        std::free(block);

    // Afterwards the heap grows by its usual steps, and the reserve goes back.
    LoadHeap::release();
    ::malloc_trim(0);
    QVERIFY2(breakNow() < before + bytes / 2, "the reserve stayed in the heap");
}

void LoadHeapTest::everyThreadAllocatesFromTheOneHeap()
{
    if (sanitizedHeap())
        QSKIP("the sanitizer's allocator stands in for the heap");
    void *block = nullptr;
    std::thread([&block] { block = std::malloc(200); }).join();
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    // The main heap lies below the break; a thread's own arena is a mapping
    // elsewhere.
    const bool inMainHeap =
        address < breakNow() && address >= reinterpret_cast<std::uintptr_t>(&breakNow);
    std::free(block);
    QVERIFY(inMainHeap);
}

void LoadHeapTest::nothingIsReservedForNothing()
{
    const std::uintptr_t before = breakNow();
    QCOMPARE(LoadHeap::reserve(0), std::size_t(0));
    QCOMPARE(breakNow(), before);
    LoadHeap::release();
}

QTEST_GUILESS_MAIN(LoadHeapTest)
#include "LoadHeapTest.moc"
