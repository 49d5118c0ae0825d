#include "Tavrel/usage/ZefraWidgets.h"

#include "Tavrel/library/AppLanguage.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/WidgetTimelines.h"
#include "Tavrel/usage/UsageDashboard.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/ZefraWidgetSnapshot.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTimer>

#include <limits>

namespace {

struct State {
    double reloadedAt = -std::numeric_limits<double>::infinity();
    std::function<void()> cancelPending; // set while a delayed reload waits
    bool suspended = false;
    ZefraWidgets::Clock clock;
    ZefraWidgets::Delay delay;
};

State &state()
{
    static State instance;
    return instance;
}

double currentTime()
{
    return state().clock ? state().clock() : RecordDate::now();
}

std::function<void()> startDelay(double seconds, std::function<void()> fire)
{
    if (state().delay)
        return state().delay(seconds, std::move(fire));
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::CoarseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fire = std::move(fire)] {
        timer->deleteLater();
        fire();
    });
    timer->start(int(std::ceil(seconds * 1000)));
    QPointer<QTimer> guard(timer);
    return [guard] {
        if (guard)
            guard->deleteLater();
    };
}

void reloadNow(double now)
{
    if (state().cancelPending) {
        state().cancelPending();
        state().cancelPending = nullptr;
    }
    WidgetTimelines::current().reloadAll();
    state().reloadedAt = now;
}

void throttleReload(double now)
{
    const double elapsed = now - state().reloadedAt;
    if (elapsed >= ZefraWidgets::reloadInterval) {
        reloadNow(now);
        return;
    }
    if (state().cancelPending)
        return; // the pending reload shows this change too
    const double delay = std::max(1.0, ZefraWidgets::reloadInterval - elapsed);
    state().cancelPending = startDelay(delay, [] {
        state().cancelPending = nullptr;
        if (state().suspended)
            return;
        WidgetTimelines::current().reloadAll();
        state().reloadedAt = currentTime();
    });
}

} // namespace

namespace ZefraWidgets {

void publish(const QList<UsageEvent> &events, const QString &source, double now)
{
    if (state().suspended)
        return;
    if (QDir::cleanPath(QDir(source).absolutePath()) != QDir::cleanPath(UsageJournal::defaultFile()))
        return;
    const std::optional<QString> file = ZefraWidgetSnapshot::file();
    if (!file)
        return;
    const UsageDashboard week = UsageDashboard::make(events, 7, QStringLiteral("all"), now);
    QList<ZefraWidgetDay> days;
    days.reserve(week.days.size());
    for (const ActivityBucket &bucket : week.days)
        days.append(ZefraWidgetDay(bucket.date, bucket.calls, bucket.tokens()));
    const ZefraWidgetSnapshot snapshot(std::move(days), AppLanguage::current(), now);

    const std::optional<ZefraWidgetSnapshot> stored = ZefraWidgetSnapshot::load();
    if (stored && stored->days == snapshot.days && stored->language == snapshot.language)
        return;
    try {
        AtomicFile::ensureFolder(*ZefraWidgetSnapshot::folder());
        // The writer creates the file 0600 and sets that mode itself.
        AtomicFile::write(*file, snapshot.encoded(), 0600);
    } catch (const FileError &) {
        return;
    }
    throttleReload(now);
}

void stopForReset()
{
    state().suspended = true;
    if (state().cancelPending) {
        state().cancelPending();
        state().cancelPending = nullptr;
    }
}

void setClockForTesting(Clock clock)
{
    state().clock = std::move(clock);
}

void setDelayForTesting(Delay delay)
{
    state().delay = std::move(delay);
}

void resetForTesting()
{
    stopForReset();
    state().suspended = false;
    state().reloadedAt = -std::numeric_limits<double>::infinity();
}

} // namespace ZefraWidgets
