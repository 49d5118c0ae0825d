#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/WidgetTimelines.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/ZefraWidgetSnapshot.h"
#include "Tavrel/usage/ZefraWidgets.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TempXdg.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>

#include <atomic>

namespace {

// Noon of a fixed day in the system's zone, which the days are counted in:
// the events, dated a second earlier, and the publications minutes later
// fall on the same day whatever the hour the test runs at.
double noon()
{
    return RecordDate::fromDateTime(QDateTime(QDate(2026, 3, 10), QTime(12, 0)));
}

// The delayed reload as a test drives it: the delay asked for, whether it
// was cancelled, and the reload to fire by hand.
struct PendingReload {
    double seconds = -1;
    bool cancelled = false;
    std::function<void()> fire;
};

class SignalCounter : public QObject {
    Q_OBJECT
public:
    int received = 0;
public Q_SLOTS:
    void reload() { ++received; }
};

} // namespace

class WidgetPublishingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void firstPublicationReloadsAtOnce();
    void changesWithinTheIntervalShareOneReload();
    void delayIsAtLeastOneSecond();
    void unchangedDaysAndLanguageWriteNothing();
    void languageAloneRewritesAtTheNextPublication();
    void otherJournalsNeverPublish();
    void resetStopsEverything();
    void noLocationNoReload();
    void signalReachesTheSessionBus();
    void signalReachesTheSessionBusInside();
    void writesLeaveThisThreadAndCoalesce();
    void delayedReloadNeverComesEarly();

private:
    void publish(double now, int calls = 1);
    QByteArray snapshotBytes() const;

    std::unique_ptr<TempXdg> m_xdg;
    std::shared_ptr<RecordingWidgetTimelines> m_timelines;
    QList<std::shared_ptr<PendingReload>> m_pending;
    double m_clock = 0;
};

void WidgetPublishingTest::init()
{
    m_xdg = std::make_unique<TempXdg>();
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    m_timelines = std::make_shared<RecordingWidgetTimelines>();
    WidgetTimelines::setCurrent(m_timelines);
    ZefraWidgets::resetForTesting();
    m_pending.clear();
    ZefraWidgets::setClockForTesting([this] { return m_clock; });
    ZefraWidgets::setDelayForTesting([this](double seconds, std::function<void()> fire) {
        auto pending = std::make_shared<PendingReload>();
        pending->seconds = seconds;
        pending->fire = std::move(fire);
        m_pending.append(pending);
        return [pending] { pending->cancelled = true; };
    });
}

void WidgetPublishingTest::cleanup()
{
    ZefraWidgets::resetForTesting();
    ZefraWidgets::setClockForTesting({});
    ZefraWidgets::setDelayForTesting({});
    WidgetTimelines::setCurrent(nullptr);
    ZefraWidgetSnapshot::setFolderResolverForTesting({});
    m_pending.clear();
    m_xdg.reset();
}

void WidgetPublishingTest::publish(double now, int calls)
{
    QList<UsageEvent> events;
    for (int i = 0; i < calls; ++i)
        events.append(UsageEvent(QStringLiteral("gpt"), QStringLiteral("m"), 1, 2, std::nullopt, 1.0, true,
                                 QUuid::createUuid(), now - 1));
    ZefraWidgets::publish(events, UsageJournal::defaultFile(), now);
    ZefraWidgets::flush();
}

QByteArray WidgetPublishingTest::snapshotBytes() const
{
    QFile file(*ZefraWidgetSnapshot::file());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WidgetPublishingTest::firstPublicationReloadsAtOnce()
{
    const double now = noon();
    publish(now);
    QCOMPARE(m_timelines->reloads, 1);
    QVERIFY(m_pending.isEmpty());
    const std::optional<ZefraWidgetSnapshot> snapshot = ZefraWidgetSnapshot::load();
    QVERIFY(snapshot);
    QCOMPARE(snapshot->language, QStringLiteral("fr"));
    QCOMPARE(snapshot->updatedAt, now);
    QCOMPARE(snapshot->days.last().calls, 1);
}

void WidgetPublishingTest::changesWithinTheIntervalShareOneReload()
{
    const double start = noon();
    publish(start, 1);
    publish(start + 10, 2);
    publish(start + 20, 3);
    publish(start + 30, 4);
    QCOMPARE(m_timelines->reloads, 1);
    QCOMPARE(m_pending.size(), 1);
    QCOMPARE(m_pending.first()->seconds, 290.0);
    // Every change was written, though only one reload waits.
    QCOMPARE(ZefraWidgetSnapshot::load()->days.last().calls, 4);

    m_clock = start + 300;
    m_pending.first()->fire();
    QCOMPARE(m_timelines->reloads, 2);
    // The reload that fired counts as the last one.
    publish(start + 310, 5);
    QCOMPARE(m_timelines->reloads, 2);
    QCOMPARE(m_pending.size(), 2);
    QCOMPARE(m_pending.last()->seconds, 290.0);
}

void WidgetPublishingTest::delayIsAtLeastOneSecond()
{
    const double start = noon();
    publish(start, 1);
    publish(start + 299.5, 2);
    QCOMPARE(m_pending.size(), 1);
    QCOMPARE(m_pending.first()->seconds, 1.0);
    // 300 seconds on, the reload is immediate and cancels the waiting one.
    publish(start + 300, 3);
    QCOMPARE(m_timelines->reloads, 2);
    QVERIFY(m_pending.first()->cancelled);
}

void WidgetPublishingTest::unchangedDaysAndLanguageWriteNothing()
{
    const double start = noon();
    publish(start);
    const QByteArray written = snapshotBytes();
    publish(start + 1);
    QCOMPARE(snapshotBytes(), written); // updatedAt keeps the time of the last change
    QCOMPARE(m_timelines->reloads, 1);
    QVERIFY(m_pending.isEmpty());
}

void WidgetPublishingTest::languageAloneRewritesAtTheNextPublication()
{
    const double start = noon();
    publish(start);
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("de"));
    QCOMPARE(ZefraWidgetSnapshot::load()->language, QStringLiteral("fr"));
    publish(start + 1);
    QCOMPARE(ZefraWidgetSnapshot::load()->language, QStringLiteral("de"));
    QCOMPARE(m_pending.size(), 1);
}

void WidgetPublishingTest::otherJournalsNeverPublish()
{
    ZefraWidgets::publish({}, m_xdg->root() + QStringLiteral("/elsewhere/usage.json"), noon());
    ZefraWidgets::flush();
    QVERIFY(!QFile::exists(*ZefraWidgetSnapshot::file()));
    // The same file written another way is still the default journal.
    ZefraWidgets::publish({}, m_xdg->dataFolder() + QStringLiteral("/./x/../usage.json"), noon());
    ZefraWidgets::flush();
    QVERIFY(QFile::exists(*ZefraWidgetSnapshot::file()));
}

void WidgetPublishingTest::resetStopsEverything()
{
    const double start = noon();
    publish(start, 1);
    publish(start + 10, 2);
    QCOMPARE(m_pending.size(), 1);
    ZefraWidgets::stopForReset();
    QVERIFY(m_pending.first()->cancelled);
    const QByteArray written = snapshotBytes();
    publish(start + 400, 3);
    QCOMPARE(snapshotBytes(), written);
    QCOMPARE(m_timelines->reloads, 1);
}

void WidgetPublishingTest::noLocationNoReload()
{
    ZefraWidgetSnapshot::setFolderResolverForTesting([] { return std::optional<QString>(); });
    publish(noon());
    QCOMPARE(m_timelines->reloads, 0);
    QVERIFY(m_pending.isEmpty());
}

void WidgetPublishingTest::signalReachesTheSessionBus()
{
    TAVREL_RUN_ON_PRIVATE_BUS("signalReachesTheSessionBusInside", false);
}

void WidgetPublishingTest::signalReachesTheSessionBusInside()
{
    TAVREL_REQUIRE_PRIVATE_BUS();
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.isConnected());
    SignalCounter counter;
    QVERIFY(bus.connect(QString(), QLatin1String(WidgetTimelines::path), QLatin1String(WidgetTimelines::interface),
                        QLatin1String(WidgetTimelines::signal), &counter, SLOT(reload())));
    WidgetTimelines::setCurrent(nullptr); // the real one
    WidgetTimelines::current().reloadAll();
    QTRY_COMPARE_WITH_TIMEOUT(counter.received, 1, 20000);
}

void WidgetPublishingTest::writesLeaveThisThreadAndCoalesce()
{
    // Appends in a burst: the file is written on the worker, and the
    // snapshots asked for while a write runs share one more write.
    auto semaphore = std::make_shared<QSemaphore>(0);
    auto writes = std::make_shared<std::atomic<int>>(0);
    ZefraWidgets::setWriteGateForTesting([semaphore, writes] {
        ++*writes;
        semaphore->acquire();
    });
    // A failed check must not leave a write held: the program's end waits for it.
    const auto ungate = qScopeGuard([semaphore] {
        ZefraWidgets::setWriteGateForTesting({});
        semaphore->release(1000);
    });
    const double start = noon();
    QList<UsageEvent> events;
    for (int i = 1; i <= 50; ++i) {
        events.append(UsageEvent(QStringLiteral("gpt"), QStringLiteral("m"), 1, 2, std::nullopt, 1.0, true,
                                 QUuid::createUuid(), start - 1));
        ZefraWidgets::publish(events, UsageJournal::defaultFile(), start + i);
    }
    QVERIFY(!QFile::exists(*ZefraWidgetSnapshot::file()));
    semaphore->release(1000);
    ZefraWidgets::flush();
    ZefraWidgets::setWriteGateForTesting({});
    QCOMPARE(writes->load(), 2);
    const std::optional<ZefraWidgetSnapshot> snapshot = ZefraWidgetSnapshot::load();
    QVERIFY(snapshot);
    QCOMPARE(snapshot->days.last().calls, 50);
    QCOMPARE(snapshot->updatedAt, start + 50);
    // The first write reloads at once; the second waits for the interval.
    QCOMPARE(m_timelines->reloads, 1);
    QCOMPARE(m_pending.size(), 1);
}

void WidgetPublishingTest::delayedReloadNeverComesEarly()
{
    // The real timer: asked for one second, it may not fire in less.
    ZefraWidgets::setDelayForTesting({});
    const double start = noon();
    m_clock = start;
    publish(start, 1);
    QCOMPARE(m_timelines->reloads, 1);
    m_clock = start + 299.5;
    QElapsedTimer elapsed;
    elapsed.start();
    publish(start + 299.5, 2);
    QTRY_COMPARE_WITH_TIMEOUT(m_timelines->reloads, 2, 20000);
    QVERIFY2(elapsed.elapsed() >= 1000, qPrintable(QString::number(elapsed.elapsed())));
}

QTEST_GUILESS_MAIN(WidgetPublishingTest)
#include "WidgetPublishingTest.moc"
