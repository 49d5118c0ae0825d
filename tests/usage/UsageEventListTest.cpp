#include "Tavrel/usage/UsageEventList.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

UsageEvent call(int n)
{
    return UsageEvent(QStringLiteral("gpt"), QStringLiteral("m%1").arg(n % 5), n, n + 1, std::nullopt, 1.0, true,
                      QUuid::createUuid(), 700000000.0 + n);
}

QList<UsageEvent> calls(int from, int count)
{
    QList<UsageEvent> made;
    for (int i = 0; i < count; ++i)
        made.append(call(from + i));
    return made;
}

// The same events, given whole or appended one by one (so spread over
// pieces of several sizes).
UsageEventList made(const QList<UsageEvent> &events, bool whole)
{
    if (whole)
        return UsageEventList(events);
    UsageEventList list;
    for (const UsageEvent &event : events)
        list.append(event);
    return list;
}

// Whether every event of `list` is stored where `places` says.
bool storedAt(const UsageEventList &list, const QList<const UsageEvent *> &places)
{
    for (qsizetype i = 0; i < places.size(); ++i) {
        if (&list.at(i) != places.at(i))
            return false;
    }
    return true;
}

QList<const UsageEvent *> placesOf(const UsageEventList &list)
{
    QList<const UsageEvent *> places;
    for (const UsageEvent &event : list)
        places.append(&event);
    return places;
}

} // namespace

class UsageEventListTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsAsTheListItHolds_data();
    void readsAsTheListItHolds();
    void appendLeavesTheEventsCopiesHold_data();
    void appendLeavesTheEventsCopiesHold();
    void copiesThatBothAppendKeepTheirOwnEvents_data();
    void copiesThatBothAppendKeepTheirOwnEvents();
    void readerOnAnotherThreadSeesItsEventsWhileTheListGrows();
    void listGivenWholeIsHandedBackShared();
};

void UsageEventListTest::readsAsTheListItHolds_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("whole");
    for (int count : {0, 1, 16, 17, 300, 5000}) {
        QTest::addRow("%d given whole", count) << count << true;
        QTest::addRow("%d appended", count) << count << false;
    }
}

void UsageEventListTest::readsAsTheListItHolds()
{
    QFETCH(int, count);
    QFETCH(bool, whole);
    const QList<UsageEvent> events = calls(0, count);
    UsageEventList list = made(events, whole);
    // Given whole, then grown: a list of two kinds of pieces.
    const QList<UsageEvent> more = calls(count, 40);
    list.append(more);
    const QList<UsageEvent> all = events + more;

    QCOMPARE(list.size(), all.size());
    QCOMPARE(list.isEmpty(), all.isEmpty());
    QCOMPARE(list.toList(), all);
    QVERIFY(list == UsageEventList(all));
    QVERIFY(!(list == UsageEventList(events)));
    for (qsizetype i = 0; i < all.size(); ++i)
        QCOMPARE(list.at(i), all.at(i));
    QCOMPARE(list.first(), all.first());
    QCOMPARE(list.last(), all.last());
    for (const auto &[from, length] : {std::pair<qsizetype, qsizetype>{0, -1}, {3, 10}, {count / 2, -1},
                                       {count - 1, 5}, {count, 40}, {count + 39, 100}, {count + 40, -1}}) {
        QCOMPARE(list.mid(from, length), all.mid(from, length));
    }
    // The searches the journal makes over dates, as over a QList.
    for (double date : {0.0, 700000000.0 + count / 3, 700000000.0 + count + 20, 800000000.0}) {
        const auto before = [date](const UsageEvent &event) { return event.date < date; };
        QCOMPARE(std::partition_point(list.cbegin(), list.cend(), before) - list.cbegin(),
                 std::partition_point(all.cbegin(), all.cend(), before) - all.cbegin());
    }
    QCOMPARE(qsizetype(std::distance(list.begin(), list.end())), all.size());
    QVERIFY(std::equal(std::make_reverse_iterator(list.end()), std::make_reverse_iterator(list.begin()),
                       all.crbegin(), all.crend()));
}

void UsageEventListTest::appendLeavesTheEventsCopiesHold_data()
{
    QTest::addColumn<bool>("whole");
    QTest::newRow("given whole") << true;
    QTest::newRow("appended") << false;
}

void UsageEventListTest::appendLeavesTheEventsCopiesHold()
{
    // A reader's copy shares every event; the appends that follow, many
    // pieces' worth, write after them and never move or copy one.
    QFETCH(bool, whole);
    const QList<UsageEvent> events = calls(0, 3000);
    UsageEventList list = made(events, whole);
    const UsageEventList held = list;
    const QList<const UsageEvent *> places = placesOf(held);
    QVERIFY(storedAt(list, places));
    const QList<UsageEvent> more = calls(3000, 5000);
    for (const UsageEvent &event : more)
        list.append(event);

    QVERIFY(storedAt(list, places));
    QVERIFY(list.sharesFirst(held, held.size()));
    QCOMPARE(held.toList(), events);
    QCOMPARE(list.toList(), events + more);
    QVERIFY(!list.isSameAs(held));
    const UsageEventList again = list;
    QVERIFY(again.isSameAs(list));
}

void UsageEventListTest::copiesThatBothAppendKeepTheirOwnEvents_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("whole");
    // Ending inside a piece with room, at a piece's end, or in a list given
    // whole, which has no room.
    QTest::newRow("inside a piece") << 20 << false;
    QTest::newRow("at a piece's end") << 16 << false;
    QTest::newRow("given whole") << 20 << true;
}

void UsageEventListTest::copiesThatBothAppendKeepTheirOwnEvents()
{
    QFETCH(int, count);
    QFETCH(bool, whole);
    const QList<UsageEvent> events = calls(0, count);
    UsageEventList first = made(events, whole);
    UsageEventList second = first;
    const QList<const UsageEvent *> places = placesOf(first);
    const QList<UsageEvent> mine = calls(1000, 30);
    const QList<UsageEvent> theirs = calls(2000, 30);
    // In turns, so that each reaches the slot the other wrote.
    for (qsizetype i = 0; i < mine.size(); ++i) {
        first.append(mine.at(i));
        second.append(theirs.at(i));
    }

    QCOMPARE(first.toList(), events + mine);
    QCOMPARE(second.toList(), events + theirs);
    // The first to write a slot goes on in place; the other copies at most
    // the piece it shared.
    QVERIFY(storedAt(first, places));
    const qsizetype room = 16;
    QVERIFY(second.sharesFirst(first, whole ? count : count / room * room));
    QVERIFY(!second.sharesFirst(first, count + 1));
}

void UsageEventListTest::readerOnAnotherThreadSeesItsEventsWhileTheListGrows()
{
    // A worker walks its copy again and again while this thread appends a
    // year's worth: it reads exactly its events each time, none moved.
    const QList<UsageEvent> events = calls(0, 1000);
    UsageEventList list(events);
    for (const UsageEvent &event : calls(1000, 10))
        list.append(event);
    const UsageEventList held = list;
    const QList<UsageEvent> expected = held.toList();
    std::atomic<bool> done{false};
    std::atomic<int> walks{0};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!done.load() || walks.load() == 0) {
            if (!std::equal(held.begin(), held.end(), expected.cbegin(), expected.cend()))
                ++wrong;
            ++walks;
        }
    });
    const QList<UsageEvent> more = calls(1010, 70000);
    for (const UsageEvent &event : more)
        list.append(event);
    done = true;
    reader.join();
    QVERIFY(walks.load() > 0);
    QCOMPARE(wrong.load(), 0);
    QCOMPARE(list.size(), 1010 + 70000);
    QVERIFY(list.sharesFirst(held, held.size()));
    QCOMPARE(list.mid(1010), more);
}

void UsageEventListTest::listGivenWholeIsHandedBackShared()
{
    // Read from the file and handed on as it is, a year costs no copy.
    const QList<UsageEvent> events = calls(0, 500);
    const UsageEventList list(events);
    QVERIFY(list.toList().isSharedWith(events));
    QCOMPARE(&list.at(0), events.constData());
    UsageEventList grown = list;
    grown.append(call(500));
    QVERIFY(!grown.toList().isSharedWith(events));
    QVERIFY(list.toList().isSharedWith(events));
}

QTEST_GUILESS_MAIN(UsageEventListTest)
#include "UsageEventListTest.moc"
