#include "Tavrel/usage/ZefraWidgets.h"

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/WidgetTimelines.h"
#include "Tavrel/usage/UsageDashboard.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/ZefraWidgetSnapshot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFuture>
#include <QFutureWatcher>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <limits>

namespace {

// One snapshot to write (when it differs from the file), then reload for.
struct Write {
    QString file;
    QString folder;
    ZefraWidgetSnapshot snapshot;
    double now = 0;
};

struct State {
    double reloadedAt = -std::numeric_limits<double>::infinity();
    std::function<void()> cancelPending; // set while a delayed reload waits
    bool suspended = false;
    ZefraWidgets::Clock clock;
    ZefraWidgets::Delay delay;
    std::function<void()> writeGate;
    // The write on the worker, and the newest snapshot asked for while it
    // runs: snapshots in between are never written.
    QFuture<bool> running;
    double runningNow = 0;
    bool runningHandled = true;
    quint64 runs = 0;
    std::optional<Write> next;
    bool quitHooked = false;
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
    // A coarse timer may fire 5 % early, inside the minimum delay.
    timer->setTimerType(Qt::PreciseTimer);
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

QThreadPool &writerPool()
{
    // One thread: writes keep their order.
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(1);
        return made;
    }();
    return *pool;
}

// On the worker: the file and its folder are synchronised to disk, which
// takes tens of milliseconds.
bool writeSnapshot(const Write &write, const std::function<void()> &gate)
{
    if (gate)
        gate();
    const std::optional<ZefraWidgetSnapshot> stored = ZefraWidgetSnapshot::load();
    if (stored && stored->days == write.snapshot.days && stored->language == write.snapshot.language)
        return false;
    try {
        AtomicFile::ensureFolder(write.folder);
        // The writer creates the file 0600 and sets that mode itself.
        AtomicFile::write(write.file, write.snapshot.encoded(), 0600);
    } catch (const FileError &) {
        return false;
    }
    return true;
}

void writeEnded(quint64 run);

void startWrite(Write write)
{
    State &s = state();
    s.runningNow = write.now;
    s.runningHandled = false;
    const quint64 run = ++s.runs;
    s.running = QtConcurrent::run(
        &writerPool(), [write = std::move(write), gate = s.writeGate] { return writeSnapshot(write, gate); });
    if (QCoreApplication *application = QCoreApplication::instance()) {
        // A watcher rather than a continuation: it goes quietly with the
        // application, whereas a continuation asserts on a context gone.
        auto *watcher = new QFutureWatcher<bool>(application);
        QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, run] {
            watcher->deleteLater();
            writeEnded(run);
        });
        watcher->setFuture(s.running);
        if (!s.quitHooked) {
            s.quitHooked = true;
            QObject::connect(application, &QCoreApplication::aboutToQuit, application, &ZefraWidgets::flush);
        }
    }
}

void writeEnded(quint64 run)
{
    State &s = state();
    // flush() may have taken this write's outcome already.
    if (s.runningHandled || run != s.runs || !s.running.isFinished())
        return;
    s.runningHandled = true;
    if (s.suspended)
        return;
    if (s.running.result())
        throttleReload(s.runningNow);
    if (s.next) {
        Write next = std::move(*s.next);
        s.next.reset();
        startWrite(std::move(next));
    }
}

} // namespace

namespace ZefraWidgets {

bool feeds(const QString &source)
{
    return !state().suspended &&
           QDir::cleanPath(QDir(source).absolutePath()) == QDir::cleanPath(UsageJournal::defaultFile());
}

double now()
{
    return currentTime();
}

void publish(const QList<UsageEvent> &events, const QString &source, double now)
{
    if (!feeds(source))
        return;
    publishWeek(UsageDashboard::make(events, 7, QStringLiteral("all"), now).days, now);
}

void publishWeek(const QList<ActivityBucket> &days, double now)
{
    if (state().suspended)
        return;
    const std::optional<QString> file = ZefraWidgetSnapshot::file();
    if (!file)
        return;
    QList<ZefraWidgetDay> widgetDays;
    widgetDays.reserve(days.size());
    for (const ActivityBucket &bucket : days)
        widgetDays.append(ZefraWidgetDay(bucket.date, bucket.calls, bucket.tokens()));
    Write write{*file, *ZefraWidgetSnapshot::folder(),
                ZefraWidgetSnapshot(std::move(widgetDays), AppLanguage::current(), now), now};
    if (!state().runningHandled) {
        state().next = std::move(write);
        return;
    }
    startWrite(std::move(write));
}

void flush()
{
    State &s = state();
    while (!s.runningHandled) {
        s.running.waitForFinished();
        writeEnded(s.runs);
    }
}

void stopForReset()
{
    State &s = state();
    s.suspended = true;
    if (s.cancelPending) {
        s.cancelPending();
        s.cancelPending = nullptr;
    }
    // A write still running would bring the file back after the reset.
    s.next.reset();
    if (!s.runningHandled) {
        s.running.waitForFinished();
        s.runningHandled = true;
    }
}

void setWriteGateForTesting(std::function<void()> gate)
{
    state().writeGate = std::move(gate);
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
