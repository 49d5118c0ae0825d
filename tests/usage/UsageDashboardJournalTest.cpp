#include "Tavrel/platform/Preferences.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/widgets/UsageDashboardView.h"
#include "Tavrel/usage/widgets/UsageStatisticsView.h"
#include "tests/support/TempXdg.h"
#include "tests/usage/UsageDashboardFigures.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <algorithm>
#include <memory>

// The statistics page over a long journal read from its file, apart from
// the dashboard's other tests: it is most of their time, and runs beside them.
class UsageDashboardJournalTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void journalCountsAsEveryEvent_data();
    void journalCountsAsEveryEvent();

private:
    std::unique_ptr<TempXdg> m_xdg;
};

void UsageDashboardJournalTest::init()
{
    m_xdg = std::make_unique<TempXdg>();
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
}

void UsageDashboardJournalTest::cleanup()
{
    m_xdg.reset();
}

void UsageDashboardJournalTest::journalCountsAsEveryEvent_data()
{
    // Clocks just after a change of the zone's offset, so that the periods'
    // bounds and days fall on both sides of it.
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDateTime>("clock");
    QTest::addColumn<QString>("language");
    const auto local = [](const char *zone, QDate date, QTime time) {
        return QDateTime(date, time, QTimeZone(QByteArray(zone)));
    };
    QTest::newRow("Paris, spring forward, French")
        << QByteArray("Europe/Paris") << local("Europe/Paris", QDate(2026, 3, 30), QTime(9, 30)) << "fr";
    QTest::newRow("Paris, fall back, English")
        << QByteArray("Europe/Paris") << local("Europe/Paris", QDate(2026, 10, 26), QTime(0, 20)) << "en";
    QTest::newRow("Lord Howe, half an hour back, German")
        << QByteArray("Australia/Lord_Howe") << local("Australia/Lord_Howe", QDate(2026, 4, 6), QTime(23, 50)) << "de";
    QTest::newRow("UTC, French") << QByteArray("UTC") << local("UTC", QDate(2026, 3, 10), QTime(15, 0)) << "fr";
}

void UsageDashboardJournalTest::journalCountsAsEveryEvent()
{
    // The page counts a journal read from its file by what the read knows
    // (its events in date order, the engines they name): every period and
    // service must show what a count of every event shows, also once calls
    // were appended (one of a new engine) and a merge replaced the events.
    QFETCH(QByteArray, zone);
    QFETCH(QDateTime, clock);
    QFETCH(QString, language);
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
    const UsageCalendar calendar(QTimeZone(zone), Qt::Monday);
    const double instant = RecordDate::fromDateTime(clock);
    const QStringList engines{"gpt", "claude", "gemini", "codex"};
    QList<UsageEvent> events;
    // A year and a half, a call every 5 h 17 min, some failed, some with
    // counts missing.
    for (int i = 0; i < 2600; ++i) {
        const bool reported = i % 7 != 0;
        events.append(call(instant - 60 - i * 19020.0, engines[i % 4], QStringLiteral("m%1").arg(i % 3),
                           reported ? std::optional<qint64>(100 + i) : std::nullopt, std::optional<qint64>(i % 50),
                           0.5 + i % 9, i % 11 != 0));
    }
    // A call on each side of every bound of the periods.
    const double today = calendar.startOfDay(instant);
    for (const int days : {1, 7, 30, 90}) {
        const double periodStart = calendar.addingDays(today, 1 - days).value();
        const double previousStart = calendar.addingDays(periodStart, -days).value();
        for (const double bound : {previousStart, periodStart})
            for (const double date : {bound - 0.001, bound})
                events.append(call(date, QStringLiteral("claude"), QStringLiteral("b"), 3, 4, 1.5));
    }
    // Calls the clock has not reached yet.
    events.append(call(instant + 60, QStringLiteral("gemini"), QStringLiteral("g"), 1, 1));
    events.append(call(instant + 2 * 86400, QStringLiteral("gpt"), QStringLiteral("m0"), 1, 1));
    std::stable_sort(events.begin(), events.end(),
                     [](const UsageEvent &a, const UsageEvent &b) { return a.date < b.date; });
    // The file ends with calls written out of order, as another process
    // may leave it.
    for (const double back : {40.0, 3.0, 200.0})
        events.append(call(instant - back * 86400, QStringLiteral("claude"), QStringLiteral("late"), 7, 7, 2.0));
    const QString file = m_xdg->root() + QStringLiteral("/usage.json");
    QJsonArray array;
    for (const UsageEvent &event : std::as_const(events))
        array.append(event.toJson());
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
    out.close();

    UsageJournal journal(file);
    QTRY_VERIFY_WITH_TIMEOUT(journal.isLoaded(), 20000);
    QCOMPARE(journal.events().size(), events.size());
    // What the read knows: the events in order up to those written late,
    // and every engine.
    QCOMPARE(journal.sortedCount(), events.size() - 3);
    QCOMPARE(journal.knownEngines().count, events.size());
    UsageStatisticsView page(&journal);
    UsageDashboardView *shown = page.dashboard();
    shown->setClockForTesting([instant] { return instant; }, calendar);
    page.resize(900, 1200);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, TAVREL_TEST_WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(!page.isLoading() && !page.isCounting(), 20000);
    // A service with no call hides the chart and the notes: those compared
    // have calls in every period.
    QStringList providers{"all", "claude"};
    const auto compare = [&](const char *step) {
        for (const QString &provider : std::as_const(providers)) {
            for (const int days : {1, 7, 30, 90}) {
                shown->setPeriod(days);
                shown->setProvider(provider);
                if (!QTest::qWaitFor([&] { return !page.isCounting(); }, 20000))
                    return false;
                const QString what = QStringLiteral("%1 %2 %3").arg(QLatin1String(step), provider).arg(days);
                if (!showsWhatAFreshPageShows(*shown, journal, what, [&](UsageDashboardView &fresh) {
                        fresh.setClockForTesting([instant] { return instant; }, calendar);
                    }))
                    return false;
            }
        }
        return true;
    };
    QVERIFY(compare("read"));
    journal.append(call(instant - 30, QStringLiteral("deepseek"), QStringLiteral("r"), 2, 2, 1.0));
    journal.append(call(instant - 86400 * 8, QStringLiteral("claude"), QStringLiteral("b"), 5, 5));
    QTRY_COMPARE_WITH_TIMEOUT(pickerItems(*shown, "servicePicker").size(), 6, 20000);
    providers << QStringLiteral("deepseek");
    QVERIFY(compare("appended"));
    journal.merge({call(instant - 86400 * 20, QStringLiteral("codex"), QStringLiteral("x"), 9, 9, 3.0)});
    QTRY_COMPARE_WITH_TIMEOUT(journal.events().size(), events.size() + 3, 20000);
    QVERIFY(compare("merged"));
    journal.flush();
}

QTEST_MAIN(UsageDashboardJournalTest)
#include "UsageDashboardJournalTest.moc"
