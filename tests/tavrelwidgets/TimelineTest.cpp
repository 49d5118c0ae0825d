/*
 * Checks the two-entry timeline built for the widget and the choice of language for its texts.
 * init() points the snapshot code at a fresh temporary folder, so a test starts without a file
 * unless it calls writeSnapshot(). Tests then build a timeline or a single entry and compare its
 * dates, snapshot and language with fixed expectations. The folder resolver and the preferred
 * languages are process-wide overrides, so cleanup() resets both between tests and between data
 * rows.
 */
#include "TavrelWidgets/WidgetLanguage.h"
#include "TavrelWidgets/ZefraTimeline.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

double at(QDate date, QTime time, const QTimeZone &zone)
{
    return RecordDate::fromDateTime(QDateTime(date, time, zone));
}

} // namespace

class TimelineTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void twoEntriesAndTheReloadDate_data();
    void twoEntriesAndTheReloadDate();
    void entriesShareOneReading();
    void placeholderNeverHasASnapshot();
    void widgetLanguage_data();
    void widgetLanguage();
    void preferredLanguagesFollowTheDesktop();
    void localisedTexts_data();
    void localisedTexts();

private:
    void writeSnapshot(const QByteArray &bytes);
    std::unique_ptr<QTemporaryDir> m_data;
};

void TimelineTest::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    const QString folder = m_data->path();
    // The path is captured by value, so the resolver does not reach into m_data and stays callable
    // while the folder object is being replaced or destroyed.
    ZefraWidgetSnapshot::setFolderResolverForTesting([folder] { return std::optional<QString>(folder); });
}

void TimelineTest::cleanup()
{
    // Both overrides are static and would outlive this test. They are reset before the folder is
    // deleted, so the resolver set in init() no longer names a removed directory.
    ZefraWidgetSnapshot::setFolderResolverForTesting({});
    WidgetLanguage::setPreferredLanguagesForTesting(std::nullopt);
    m_data.reset();
}

void TimelineTest::writeSnapshot(const QByteArray &bytes)
{
    // A failed QVERIFY in a helper leaves the helper only: the test that called it carries on,
    // already marked as failed.
    QVERIFY(QDir().mkpath(*ZefraWidgetSnapshot::folder()));
    QFile file(*ZefraWidgetSnapshot::file());
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The bytes are flushed when the local QFile is destroyed at the end of this function, so the
    // file is complete before the caller builds a timeline.
    file.write(bytes);
}

void TimelineTest::twoEntriesAndTheReloadDate_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QDateTime>("midnight");
    QTest::addColumn<QDateTime>("reload");
    const QTimeZone paris("Europe/Paris");
    const QTimeZone tokyo("Asia/Tokyo");

    // A quarter of an hour after 10:00 is 10:15, long before midnight, so the reload date is
    // simply now plus 15 minutes.
    QTest::newRow("10:00") << "Asia/Tokyo" << QDateTime(QDate(2026, 6, 1), QTime(10, 0), tokyo)
                           << QDateTime(QDate(2026, 6, 2), QTime(0, 0), tokyo)
                           << QDateTime(QDate(2026, 6, 1), QTime(10, 15), tokyo);
    // Now plus 15 minutes would be 00:05. The expected reload is 00:01, one minute past midnight,
    // because that comes first.
    QTest::newRow("23:50") << "Asia/Tokyo" << QDateTime(QDate(2026, 6, 1), QTime(23, 50), tokyo)
                           << QDateTime(QDate(2026, 6, 2), QTime(0, 0), tokyo)
                           << QDateTime(QDate(2026, 6, 2), QTime(0, 1), tokyo);
    // The reload stays at 00:01, here 90 seconds away: it is counted from midnight, not from now.
    QTest::newRow("23:59:30") << "Asia/Tokyo" << QDateTime(QDate(2026, 6, 1), QTime(23, 59, 30), tokyo)
                              << QDateTime(QDate(2026, 6, 2), QTime(0, 0), tokyo)
                              << QDateTime(QDate(2026, 6, 2), QTime(0, 1), tokyo);
    // The clocks go forward on 29 March: that day has 23 hours.
    QTest::newRow("summer time night") << "Europe/Paris" << QDateTime(QDate(2026, 3, 29), QTime(23, 50), paris)
                                       << QDateTime(QDate(2026, 3, 30), QTime(0, 0), paris)
                                       << QDateTime(QDate(2026, 3, 30), QTime(0, 1), paris);
    // The clocks go back on 25 October, so that day has 25 hours. Midnight found by adding 24
    // hours to the start of the day would land on 23:00 of the same day.
    QTest::newRow("winter time night") << "Europe/Paris" << QDateTime(QDate(2026, 10, 25), QTime(12, 0), paris)
                                       << QDateTime(QDate(2026, 10, 26), QTime(0, 0), paris)
                                       << QDateTime(QDate(2026, 10, 25), QTime(12, 15), paris);
}

void TimelineTest::twoEntriesAndTheReloadDate()
{
    QFETCH(QString, zone);
    QFETCH(QDateTime, now);
    QFETCH(QDateTime, midnight);
    QFETCH(QDateTime, reload);
    // The calendar gets the row's zone rather than the machine's, so the expected midnights hold
    // wherever the test runs.
    const UsageCalendar calendar(QTimeZone(zone.toLatin1()), Qt::Monday);
    const ZefraTimeline::Timeline timeline = ZefraTimeline::timeline(RecordDate::fromDateTime(now), calendar);
    QCOMPARE(timeline.entries.size(), 2);
    QCOMPARE(timeline.entries.at(0).date, RecordDate::fromDateTime(now));
    // The second entry is dated at the next midnight in the calendar's zone, not a fixed time
    // after the first.
    QCOMPARE(timeline.entries.at(1).date, RecordDate::fromDateTime(midnight));
    QCOMPARE(timeline.reloadAfter, RecordDate::fromDateTime(reload));
    QVERIFY(!timeline.entries.at(0).snapshot); // no file
    QVERIFY(!timeline.entries.at(1).snapshot);
}

void TimelineTest::entriesShareOneReading()
{
    writeSnapshot(R"({"days":[{"date":1,"calls":2}],"language":"it","updatedAt":3})");
    const ZefraTimeline::Timeline timeline = ZefraTimeline::timeline(RecordDate::now());
    // The check must come before the dereferences below: QVERIFY returns from the test when either
    // entry lacks its snapshot.
    QVERIFY(timeline.entries.at(0).snapshot && timeline.entries.at(1).snapshot);
    QCOMPARE(*timeline.entries.at(0).snapshot, *timeline.entries.at(1).snapshot);
    QCOMPARE(timeline.entries.at(1).snapshot->language, QStringLiteral("it"));
}

void TimelineTest::placeholderNeverHasASnapshot()
{
    writeSnapshot(R"({"days":[],"language":"it","updatedAt":3})");
    // Reading the same file through current() first proves that it is usable. Otherwise a snapshot
    // that failed to parse would make the placeholder check pass for the wrong reason.
    QVERIFY(ZefraTimeline::current(RecordDate::now()).snapshot);
    QVERIFY(!ZefraTimeline::placeholder(RecordDate::now()).snapshot);
}

void TimelineTest::widgetLanguage_data()
{
    QTest::addColumn<QString>("snapshotLanguage");
    QTest::addColumn<QStringList>("preferred");
    QTest::addColumn<QString>("language");

    // The snapshot's own language wins over the preferred fr-FR.
    QTest::newRow("the snapshot's") << "de" << QStringList{"fr-FR"} << "de";
    // Without a snapshot the first preferred language decides, cut down to its language part:
    // pt-BR gives pt, and the en behind it is not reached.
    QTest::newRow("no snapshot, pt-BR") << "" << QStringList{"pt-BR", "en"} << "pt";
    QTest::newRow("no snapshot, zh-Hans-CN") << "" << QStringList{"zh-Hans-CN"} << "zh";
    // With nothing to choose from, English is the last resort.
    QTest::newRow("no snapshot, no language") << "" << QStringList{} << "en";
}

void TimelineTest::widgetLanguage()
{
    QFETCH(QString, snapshotLanguage);
    QFETCH(QStringList, preferred);
    QFETCH(QString, language);
    WidgetLanguage::setPreferredLanguagesForTesting(preferred);
    ZefraTimelineEntry entry{RecordDate::now(), std::nullopt};
    // Rows without a snapshot language keep entry.snapshot at nullopt, which sends
    // WidgetLanguage::of() to the preferred languages.
    if (!snapshotLanguage.isEmpty())
        entry.snapshot = ZefraWidgetSnapshot({}, snapshotLanguage);
    QCOMPARE(WidgetLanguage::of(entry), language);
}

// Sets no preference itself, so it relies on cleanup() having cleared the list left by the
// widgetLanguage() rows.
void TimelineTest::preferredLanguagesFollowTheDesktop()
{
    // ctest starts every test with LANGUAGE=fr.
    QCOMPARE(WidgetLanguage::of(ZefraTimelineEntry{RecordDate::now(), std::nullopt}), QStringLiteral("fr"));
}

void TimelineTest::localisedTexts_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("preferred");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");

    QTest::newRow("German table") << "de" << QStringList{"fr"} << "Aujourd’hui"
                                  << "Heute";
    QTest::newRow("Spanish tile") << "es" << QStringList{"fr"} << "Statistiques"
                                  << "Estadísticas";
    // Texts are keyed by their French wording, so French gets the key back, even with German as
    // the preferred language.
    QTest::newRow("French is the key") << "fr" << QStringList{"de"} << "Maison"
                                       << "Maison";
    // Portuguese has no table, so the preferred it-IT is tried next and its Italian table answers.
    QTest::newRow("no table: the system's") << "pt" << QStringList{"it-IT"} << "Aujourd’hui"
                                            << "Oggi";
    // Neither the asked nor the preferred language has a table: the French key itself is shown.
    QTest::newRow("no table anywhere") << "pt" << QStringList{"pt-BR"} << "Aujourd’hui"
                                       << "Aujourd’hui";
    // German has a table but no such key. The key is returned rather than an empty text.
    QTest::newRow("missing key") << "de" << QStringList{"de"} << "Clé inconnue"
                                 << "Clé inconnue";
}

void TimelineTest::localisedTexts()
{
    QFETCH(QString, language);
    QFETCH(QStringList, preferred);
    QFETCH(QString, key);
    QFETCH(QString, text);
    WidgetLanguage::setPreferredLanguagesForTesting(preferred);
    QCOMPARE(W(key, language), text);
}

QTEST_GUILESS_MAIN(TimelineTest)
#include "TimelineTest.moc"
