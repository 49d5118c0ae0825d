#include "Tavrel/usage/ZefraWidgetSnapshot.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

using Counts = std::optional<qint64>;

double snapshotAt(QDate date, QTime time, const QTimeZone &zone)
{
    return RecordDate::fromDateTime(QDateTime(date, time, zone));
}

const QByteArray validSnapshot =
    R"({"days":[{"date":795225600.25,"calls":3,"tokens":40},{"date":795312000,"calls":1,"other":true}],)"
    R"("language":"fr","updatedAt":795312999.123456789,"extra":[1]})";

} // namespace

class WidgetSnapshotTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void roundTripsExactly();
    void defaultLocation();
    void noLocationNoSnapshot();
    void load_data();
    void load();
    void refusesWhatIsNotAFile_data();
    void refusesWhatIsNotAFile();
    void recentDaysOfAnEmptySnapshot();
    void firstOfTwoEntriesOnOneDay();
    void zoneChangedBetweenWritingAndReading();
    void todayOfASnapshotWrittenYesterday();

private:
    void writeFile(const QByteArray &bytes);

    std::unique_ptr<QTemporaryDir> m_data;
};

void WidgetSnapshotTest::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    const QString folder = m_data->path() + QStringLiteral("/Zefra");
    ZefraWidgetSnapshot::setFolderResolverForTesting([folder]() { return std::optional<QString>(folder); });
}

void WidgetSnapshotTest::cleanup()
{
    ZefraWidgetSnapshot::setFolderResolverForTesting({});
    m_data.reset();
}

void WidgetSnapshotTest::writeFile(const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(*ZefraWidgetSnapshot::folder()));
    QFile file(*ZefraWidgetSnapshot::file());
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

void WidgetSnapshotTest::roundTripsExactly()
{
    const ZefraWidgetSnapshot snapshot({ZefraWidgetDay(795225600.123456789, 12, 3400), ZefraWidgetDay(795312000.1, 0)},
                                       QStringLiteral("de"), 795312999.987654321);
    const QByteArray bytes = snapshot.encoded();
    QVERIFY(!bytes.contains('\n'));
    // A day without tokens carries no "tokens" member at all.
    QCOMPARE(bytes.count("tokens"), 1);
    writeFile(bytes);
    const std::optional<ZefraWidgetSnapshot> read = ZefraWidgetSnapshot::load();
    QVERIFY(read);
    QCOMPARE(*read, snapshot);
    QCOMPARE(read->updatedAt, 795312999.987654321);
    QCOMPARE(read->days.first().date, 795225600.123456789);
}

void WidgetSnapshotTest::defaultLocation()
{
    ZefraWidgetSnapshot::setFolderResolverForTesting({});
    QCOMPARE(ZefraWidgetSnapshot::file(),
             std::optional<QString>(qEnvironmentVariable("XDG_DATA_HOME") + "/Zefra/Widgets/activity.json"));
    QCOMPARE(ZefraWidgetSnapshot::group, QLatin1StringView("K7P2W9X4ZB.group.app.zefra.widgets"));
}

void WidgetSnapshotTest::noLocationNoSnapshot()
{
    writeFile(validSnapshot);
    ZefraWidgetSnapshot::setFolderResolverForTesting([]() { return std::optional<QString>(); });
    QCOMPARE(ZefraWidgetSnapshot::file(), std::optional<QString>());
    QVERIFY(!ZefraWidgetSnapshot::load());
}

void WidgetSnapshotTest::load_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<Counts>("firstTokens");

    QTest::newRow("valid, unknown keys ignored") << validSnapshot << true << Counts(40);
    QTest::newRow("tokens null") << QByteArray(validSnapshot).replace("\"tokens\":40", "\"tokens\":null") << true
                                 << Counts();
    QTest::newRow("tokens missing") << QByteArray(validSnapshot).replace(",\"tokens\":40", "") << true << Counts();
    QTest::newRow("calls missing") << QByteArray(validSnapshot).replace("\"calls\":3,", "") << false << Counts();
    QTest::newRow("calls a fraction") << QByteArray(validSnapshot).replace("\"calls\":3", "\"calls\":3.5") << false
                                      << Counts();
    QTest::newRow("tokens as text") << QByteArray(validSnapshot).replace("\"tokens\":40", "\"tokens\":\"40\"") << false
                                    << Counts();
    QTest::newRow("language missing") << QByteArray(validSnapshot).replace("\"language\":\"fr\",", "") << false
                                      << Counts();
    QTest::newRow("updatedAt missing") << QByteArray(validSnapshot).replace(",\"updatedAt\":795312999.123456789", "")
                                       << false << Counts();
    QTest::newRow("days missing") << QByteArray(R"({"language":"fr","updatedAt":1})") << false << Counts();
    QTest::newRow("day not an object") << QByteArray(R"({"days":[1],"language":"fr","updatedAt":1})") << false
                                       << Counts();
    QTest::newRow("not JSON") << QByteArray("{\"days\":") << false << Counts();
    QTest::newRow("an array") << QByteArray("[]") << false << Counts();
    QTest::newRow("empty") << QByteArray() << false << Counts();
    QTest::newRow("not UTF-8") << QByteArray(validSnapshot).replace("\"fr\"", "\"f\xff\"") << false << Counts();

    // Padding inside the object keeps the content valid at any size.
    const QByteArray head = validSnapshot.left(1);
    const QByteArray tail = validSnapshot.mid(1);
    const QByteArray below = head + QByteArray(99999 - validSnapshot.size(), ' ') + tail;
    const QByteArray limit = head + QByteArray(100000 - validSnapshot.size(), ' ') + tail;
    QTest::newRow("99,999 bytes") << below << true << Counts(40);
    QTest::newRow("100,000 bytes") << limit << false << Counts();
}

void WidgetSnapshotTest::load()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, readable);
    QFETCH(Counts, firstTokens);
    writeFile(bytes);
    const std::optional<ZefraWidgetSnapshot> snapshot = ZefraWidgetSnapshot::load();
    QCOMPARE(bool(snapshot), readable);
    if (!snapshot)
        return;
    QCOMPARE(snapshot->language, QStringLiteral("fr"));
    QCOMPARE(snapshot->days.size(), 2);
    QCOMPARE(snapshot->days.first(), ZefraWidgetDay(795225600.25, 3, firstTokens));
    QCOMPARE(snapshot->days.last(), ZefraWidgetDay(795312000, 1));
}

void WidgetSnapshotTest::refusesWhatIsNotAFile_data()
{
    QTest::addColumn<bool>("fifo");
    QTest::newRow("FIFO") << true;
    QTest::newRow("folder") << false;
}

void WidgetSnapshotTest::refusesWhatIsNotAFile()
{
    QFETCH(bool, fifo);
    QVERIFY(QDir().mkpath(*ZefraWidgetSnapshot::folder()));
    const QByteArray path = QFile::encodeName(*ZefraWidgetSnapshot::file());
    // A FIFO without a writer would block a plain read for ever.
    QCOMPARE(fifo ? ::mkfifo(path.constData(), 0600) : ::mkdir(path.constData(), 0700), 0);
    QVERIFY(!ZefraWidgetSnapshot::load());
}

void WidgetSnapshotTest::recentDaysOfAnEmptySnapshot()
{
    const QTimeZone paris("Europe/Paris");
    const UsageCalendar calendar(paris, Qt::Monday);
    // Wednesday 1 April 2026, after the change to summer time on the 29th.
    const double now = snapshotAt(QDate(2026, 4, 1), QTime(18, 30), paris);
    const QList<ZefraWidgetDay> days = ZefraWidgetSnapshot({}, QStringLiteral("fr"), now).recentDays(now, calendar);
    QCOMPARE(days.size(), 7);
    for (int i = 0; i < 7; ++i)
        QCOMPARE(days.at(i), ZefraWidgetDay(snapshotAt(QDate(2026, 3, 26).addDays(i), QTime(0, 0), paris), 0));
}

void WidgetSnapshotTest::firstOfTwoEntriesOnOneDay()
{
    const UsageCalendar calendar(QTimeZone::utc(), Qt::Monday);
    const double morning = snapshotAt(QDate(2026, 4, 1), QTime(0, 0), QTimeZone::utc());
    const ZefraWidgetDay first(morning + 3600, 5, 50);
    const ZefraWidgetDay second(morning, 9);
    const ZefraWidgetSnapshot snapshot({ZefraWidgetDay(morning - 86400, 1), first, second}, QStringLiteral("fr"),
                                       morning);
    const double now = morning + 12 * 3600;
    const QList<ZefraWidgetDay> days = snapshot.recentDays(now, calendar);
    QCOMPARE(days.size(), 7);
    // Returned as stored, with its own date.
    QCOMPARE(days.last(), first);
    QCOMPARE(days.at(5), ZefraWidgetDay(morning - 86400, 1));
    QCOMPARE(snapshot.today(now, calendar), first);
}

void WidgetSnapshotTest::zoneChangedBetweenWritingAndReading()
{
    // Days written in Paris, read after moving to New York: Paris midnight
    // is the evening before there.
    const QTimeZone paris("Europe/Paris");
    const QTimeZone newYork("America/New_York");
    QList<ZefraWidgetDay> written;
    for (int i = 0; i < 7; ++i)
        written.append(ZefraWidgetDay(snapshotAt(QDate(2026, 6, 10).addDays(i), QTime(0, 0), paris), 10 + i));
    const ZefraWidgetSnapshot snapshot(written, QStringLiteral("fr"), written.last().date);
    const double now = snapshotAt(QDate(2026, 6, 16), QTime(12, 0), newYork);
    const QList<ZefraWidgetDay> days = snapshot.recentDays(now, UsageCalendar(newYork, Qt::Sunday));
    QCOMPARE(days.size(), 7);
    // The 16th in New York holds no stored day: Paris's 16th began on the 15th there.
    QCOMPARE(days.last(), ZefraWidgetDay(snapshotAt(QDate(2026, 6, 16), QTime(0, 0), newYork), 0));
    QCOMPARE(days.at(5), written.last());
    QCOMPARE(days.first(), written.at(1));
}

void WidgetSnapshotTest::todayOfASnapshotWrittenYesterday()
{
    const UsageCalendar calendar(QTimeZone::utc(), Qt::Monday);
    const double yesterday = snapshotAt(QDate(2026, 4, 1), QTime(0, 0), QTimeZone::utc());
    const ZefraWidgetSnapshot snapshot({ZefraWidgetDay(yesterday, 7, 70)}, QStringLiteral("fr"), yesterday);
    const double now = yesterday + 86400 + 3723.5;
    QCOMPARE(snapshot.today(now, calendar), ZefraWidgetDay(now, 0));
}

QTEST_GUILESS_MAIN(WidgetSnapshotTest)
#include "WidgetSnapshotTest.moc"
