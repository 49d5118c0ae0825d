#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// Processor time this thread has used, in nanoseconds.
inline qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// How long this thread was seen running, while an object lives: a signal
// counts each 0.1 ms of a processor clock that fires only while the thread
// runs. Unlike threadCpuNs(), it leaves out the time a virtual machine's host
// took the thread's virtual processor away, which a guest kernel without
// steal accounting counts as the thread's own (on a shared host, turns of
// tens of milliseconds in which the thread ran one). available() is false
// where the kernel refuses the clock.
class RunSamples {
public:
    static constexpr qint64 periodNs = 100'000;

    RunSamples()
    {
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = PERF_COUNT_SW_CPU_CLOCK;
        attr.sample_period = periodNs;
        attr.wakeup_events = 1;
        attr.disabled = 1;
        m_fd = int(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
        if (m_fd < 0) {
            // Without the privilege to sample the kernel, the thread's own code.
            attr.exclude_kernel = 1;
            attr.exclude_hv = 1;
            m_fd = int(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
        }
        if (m_fd < 0)
            return;
        struct sigaction action {};
        action.sa_handler = [](int) { counted().fetch_add(1, std::memory_order_relaxed); };
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(signal(), &action, &m_previous);
        f_owner_ex owner{F_OWNER_TID, pid_t(syscall(SYS_gettid))};
        fcntl(m_fd, F_SETOWN_EX, &owner);
        fcntl(m_fd, F_SETSIG, signal());
        fcntl(m_fd, F_SETFL, O_ASYNC);
        ioctl(m_fd, PERF_EVENT_IOC_RESET, 0);
        ioctl(m_fd, PERF_EVENT_IOC_ENABLE, 0);
    }
    ~RunSamples()
    {
        if (m_fd < 0)
            return;
        ioctl(m_fd, PERF_EVENT_IOC_DISABLE, 0);
        close(m_fd);
        sigaction(signal(), &m_previous, nullptr);
    }
    RunSamples(const RunSamples &) = delete;
    RunSamples &operator=(const RunSamples &) = delete;

    bool available() const { return m_fd >= 0; }
    // Nanoseconds seen running since an arbitrary start.
    static qint64 ns() { return samples() * periodNs; }
    // Samples counted since an arbitrary start.
    static qint64 samples() { return counted().load(std::memory_order_relaxed); }

private:
    static int signal() { return SIGRTMIN + 4; }
    static std::atomic<qint64> &counted()
    {
        static std::atomic<qint64> samples{0};
        return samples;
    }
    int m_fd = -1;
    struct sigaction m_previous {};
};

// The event that took the most processor time to deliver, and what the
// thread was seen running meanwhile (RunSamples): much more processor time
// than running is a virtual machine's stall inside the event, not its work.
struct LongestEvent {
    double handlingMs = 0;
    double runMs = -1;     // negative when runs were not sampled
    qint64 runSamples = 0; // RunSamples' samples that fell in it
};

// Adds up the processor time the interface thread spends delivering events,
// at the outermost level, until taken: the work of a turn, where the
// thread's clock also counts time in which it only waited (on a virtual
// machine, tens of milliseconds when the host holds its processor). Made by
// the bench's application (HandlingApplication); longestTurns() reads it.
class EventHandling {
public:
    // The application's, or null when the application does not count.
    static EventHandling *current() { return instance(); }

    void trace(bool on) { m_tracing = on; }
    // The event being delivered is the measure's own: it is not counted.
    void leaveOutCurrent() { m_leaveOut = m_depth > 0; }
    // The time spent since the last call; when `tell`, the longest event
    // of that time is told first.
    double takeTurnMs(bool tell)
    {
        if (tell && m_longestNs > 0)
            std::fprintf(stderr, "  events %.1f ms, the longest %.1f ms: %s\n", double(m_turnNs) / 1e6,
                         double(m_longestNs) / 1e6, qPrintable(m_longest));
        const double ms = double(m_turnNs) / 1e6;
        m_turnNs = 0;
        m_longestNs = 0;
        return ms;
    }
    // The longest event since the last call.
    LongestEvent takeLongestEvent()
    {
        LongestEvent longest{double(m_eventNs) / 1e6, -1, m_eventSamples};
        m_eventNs = 0;
        m_eventSamples = 0;
        return longest;
    }

protected:
    EventHandling() { instance() = this; }
    ~EventHandling() { instance() = nullptr; }
    EventHandling(const EventHandling &) = delete;
    EventHandling &operator=(const EventHandling &) = delete;

    template <typename Deliver> bool deliver(QObject *receiver, QEvent *event, Deliver &&deliverIt)
    {
        // Events delivered on other threads are theirs, not the turn's.
        if (std::this_thread::get_id() != m_thread || m_depth > 0)
            return deliverIt();
        // Named now: the event may delete its receiver (a window closing).
        const QMetaObject *type = m_tracing && receiver ? receiver->metaObject() : nullptr;
        const QString name = type ? receiver->objectName() : QString();
        const int kind = int(event->type());
        const qint64 cpu = threadCpuNs();
        const qint64 samples = RunSamples::samples();
        ++m_depth;
        const bool handled = deliverIt();
        --m_depth;
        const qint64 spent = threadCpuNs() - cpu;
        if (std::exchange(m_leaveOut, false))
            return handled;
        m_turnNs += spent;
        if (spent > m_eventNs) {
            m_eventNs = spent;
            m_eventSamples = RunSamples::samples() - samples;
        }
        if (type && spent > m_longestNs) {
            m_longestNs = spent;
            m_longest =
                QStringLiteral("%1 « %2 », event %3").arg(QString::fromLatin1(type->className()), name).arg(kind);
        }
        return handled;
    }

private:
    static EventHandling *&instance()
    {
        static EventHandling *made = nullptr;
        return made;
    }
    const std::thread::id m_thread = std::this_thread::get_id();
    int m_depth = 0;
    bool m_tracing = false;
    bool m_leaveOut = false;
    qint64 m_turnNs = 0;
    qint64 m_longestNs = 0;
    QString m_longest;
    qint64 m_eventNs = 0;
    qint64 m_eventSamples = 0;
};

// The bench's application (QCoreApplication, QApplication…), counting the
// time its thread spends delivering events.
template <typename Application> class HandlingApplication : public Application, public EventHandling {
public:
    using Application::Application;

    bool notify(QObject *receiver, QEvent *event) override
    {
        return deliver(receiver, event, [&] { return Application::notify(receiver, event); });
    }
};

struct Turns {
    double wallMs = 0; // longest gap between ticks, less the tick
    double cpuMs = 0;  // the most processor time this thread spent between two ticks
    // The longest this thread was seen running between two ticks (see
    // RunSamples); negative when not sampled.
    double runMs = -1;
    // The most processor time this thread spent delivering events between
    // two ticks (see EventHandling); negative without a HandlingApplication.
    double handlingMs = -1;
    // The event of the most processor time (see EventHandling); its runMs
    // is negative unless runs were sampled.
    LongestEvent event;
};

// The longest of each measure, over two waits.
inline Turns longestOf(const Turns &one, const Turns &other)
{
    return Turns{std::max(one.wallMs, other.wallMs), std::max(one.cpuMs, other.cpuMs), std::max(one.runMs, other.runMs),
                 std::max(one.handlingMs, other.handlingMs),
                 other.event.handlingMs > one.event.handlingMs ? other.event : one.event};
}

// The longest turns of the interface thread while `busy` holds, told by a
// 1 ms timer that cannot fire while a turn runs. `elapsed`, when given,
// receives the whole wait in nanoseconds. With `sampleRuns`, also the
// longest time seen running (Turns::runMs). `eachTurn`, when given, is told
// every turn's processor time and the part of it spent delivering events (0
// without a HandlingApplication), in milliseconds, as the turn ends.
template <typename Busy>
Turns longestTurns(Busy busy, qint64 *elapsed = nullptr, bool sampleRuns = false,
                   const std::function<void(double, double)> &eachTurn = {})
{
    EventHandling *handling = EventHandling::current();
    if (handling) {
        handling->takeTurnMs(false);
        handling->takeLongestEvent();
    }
    double longestHandling = 0;
    LongestEvent longestEvent;
    const auto takeEvent = [&] {
        const LongestEvent event = handling->takeLongestEvent();
        if (event.handlingMs > longestEvent.handlingMs)
            longestEvent = event;
    };
    std::optional<RunSamples> samples;
    if (sampleRuns)
        samples.emplace();
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 lastCpu = threadCpuNs();
    qint64 lastRun = RunSamples::ns();
    qint64 longest = 0;
    qint64 longestCpu = 0;
    qint64 longestRun = 0;
    // TAVREL_TURN_TRACE_MS=n: each turn of more than n ms of processor time
    // is told on the error output, with its bounds on the monotonic clock
    // (as `perf record -k CLOCK_MONOTONIC` stamps its samples).
    const int traceMs = qEnvironmentVariableIntValue("TAVREL_TURN_TRACE_MS");
    const auto monotonicNs = [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    };
    qint64 lastMonotonic = monotonicNs();
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 cpu = threadCpuNs();
        const qint64 run = RunSamples::ns();
        longest = std::max(longest, now - lastTick);
        longestCpu = std::max(longestCpu, cpu - lastCpu);
        longestRun = std::max(longestRun, run - lastRun);
        const bool traced = traceMs > 0 && cpu - lastCpu > qint64(traceMs) * 1'000'000;
        if (traceMs > 0) {
            const qint64 monotonic = monotonicNs();
            if (traced)
                std::fprintf(stderr, "turn %.6f-%.6f cpu %.1f ms wall %.1f ms\n", double(lastMonotonic) / 1e9,
                             double(monotonic) / 1e9, double(cpu - lastCpu) / 1e6, double(now - lastTick) / 1e6);
            lastMonotonic = monotonic;
        }
        double handlingMs = 0;
        if (handling) {
            takeEvent();
            handlingMs = handling->takeTurnMs(traced);
            handling->leaveOutCurrent();
            longestHandling = std::max(longestHandling, handlingMs);
        }
        if (eachTurn)
            eachTurn(double(cpu - lastCpu) / 1e6, handlingMs);
        lastTick = now;
        lastCpu = cpu;
        lastRun = run;
    });
    if (traceMs > 0)
        std::fprintf(stderr, "turns from %.6f\n", double(lastMonotonic) / 1e9);
    if (handling)
        handling->trace(traceMs > 0);
    clock.start();
    ticker.start();
    while (busy())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    const qint64 total = clock.nsecsElapsed();
    if (elapsed)
        *elapsed = total;
    longest = std::max(longest, total - lastTick);
    const qint64 lastTurnCpu = threadCpuNs() - lastCpu;
    longestCpu = std::max(longestCpu, lastTurnCpu);
    if (handling)
        takeEvent();
    const double lastHandling = handling ? handling->takeTurnMs(false) : 0.0;
    longestHandling = std::max(longestHandling, lastHandling);
    if (eachTurn)
        eachTurn(double(lastTurnCpu) / 1e6, lastHandling);
    longestRun = std::max(longestRun, RunSamples::ns() - lastRun);
    const bool sampled = samples && samples->available();
    if (sampled)
        longestEvent.runMs = double(longestEvent.runSamples * RunSamples::periodNs) / 1e6;
    return Turns{std::max(0.0, double(longest) / 1e6 - 1.0), double(longestCpu) / 1e6,
                 sampled ? double(longestRun) / 1e6 : -1.0, handling ? longestHandling : -1.0, longestEvent};
}
