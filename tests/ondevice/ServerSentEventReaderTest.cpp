// The stream reader of the local model: events however the bytes are cut.
#include "Tavrel/platform/ServerSentEventReader.h"

#include <QTest>

namespace {

// "field=data" per dispatched event, the stream fed in pieces of `size`.
QStringList readInPieces(const QByteArray &stream, qsizetype size, int stopAfter = -1)
{
    // One reader lives through the whole stream, so a line or event cut between two pieces has to
    // be carried over from one feed to the next.
    ServerSentEventReader reader;
    QStringList events;
    // `size` must be at least 1, or `at` would never move; mid() shortens the last piece to what
    // is left.
    for (qsizetype at = 0; at < stream.size(); at += size) {
        const bool going = reader.feed(stream.mid(at, size), [&](const QByteArray &field, const QByteArray &data) {
            events.append(QString::fromUtf8(field + '=' + data));
            // Counted after the append, so with stopAfter 1 the first event is kept and then
            // refuses more; -1 never stops.
            return stopAfter < 0 || events.size() < stopAfter;
        });
        if (!going)
            break;
    }
    return events;
}

} // namespace

class ServerSentEventReaderTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void events_data();
    void events();
    void stopLeavesTheRestUnread();
};

void ServerSentEventReaderTest::events_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("data events") << QByteArray("data: a\n\ndata: b\n\n") << QStringList{"data=a", "data=b"};
    QTest::newRow("carriage returns") << QByteArray("data: a\r\n\r\ndata: b\r\n\r\n") << QStringList{"data=a", "data=b"};
    // A single line end only ends the line; the empty line ends the event.
    QTest::newRow("lines of one event joined") << QByteArray("data: a\ndata: b\n\n") << QStringList{"data=a\nb"};
    QTest::newRow("comments and other fields skipped")
        << QByteArray(": ping\n\nevent: x\nid: 3\ndata: a\n\n") << QStringList{"data=a"};
    // The error field names the event, yet the data read before it stays in front of its own.
    QTest::newRow("an error event wins") << QByteArray("data: a\nerror: {\"code\":500}\n\n")
                                         << QStringList{"error=a\n{\"code\":500}"};
    QTest::newRow("no space after the colon") << QByteArray("data:a\n\n") << QStringList{"data=a"};
    QTest::newRow("an event cut by the end is not dispatched") << QByteArray("data: a\n\ndata: b\n")
                                                               << QStringList{"data=a"};
    // The first line is 100,006 bytes, so pieces of 4096 spread it over 25 feeds; the short event
    // after it must come out untouched by it.
    QTest::newRow("a long line") << QByteArray("data: ") + QByteArray(100'000, 'x') + QByteArray("\n\ndata: z\n\n")
                                 << QStringList{QStringLiteral("data=") + QString(100'000, QLatin1Char('x')),
                                                QStringLiteral("data=z")};
}

void ServerSentEventReaderTest::events()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, expected);
    // Whole, byte by byte, and cut at every size in between that matters.
    for (const qsizetype size : {stream.size(), qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(7), qsizetype(4096)})
        QCOMPARE(readInPieces(stream, std::max<qsizetype>(size, 1)), expected);
}

void ServerSentEventReaderTest::stopLeavesTheRestUnread()
{
    const QByteArray stream("data: a\n\ndata: b\n\ndata: c\n\n");
    // The whole stream is in one piece here, so the stop has to act inside feed, with b and c
    // already handed over.
    QCOMPARE(readInPieces(stream, stream.size(), 1), QStringList{"data=a"});
    QCOMPARE(readInPieces(stream, 1, 2), (QStringList{"data=a", "data=b"}));
}

QTEST_GUILESS_MAIN(ServerSentEventReaderTest)
#include "ServerSentEventReaderTest.moc"
