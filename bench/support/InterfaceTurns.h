#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

// Processor time this thread has used, in nanoseconds.
inline qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// How long this thread was seen running, while an object lives: a processor
// clock that advances only while the thread runs leaves a record in a ring
// buffer every period, and the records are counted. Unlike threadCpuNs(), it
// leaves out the time a virtual machine's host took the thread's virtual
// processor away, which a guest kernel without steal accounting counts as the
// thread's own (on a shared host, turns of tens of milliseconds in which the
// thread ran one). Without signals: on the virtual machines these run on, a
// sample every 0.1 ms cost the thread 30 % more processor time for the same
// work (40 % with a signal each), which the measures count as its own; every
// 1 ms costs a few percent. available() is false where the kernel refuses
// the clock.
// Read on the thread that made it.
class RunSamples {
public:
    explicit RunSamples(qint64 periodNs = 100'000) : m_periodNs(periodNs)
    {
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = PERF_COUNT_SW_CPU_CLOCK;
        attr.sample_period = quint64(periodNs);
        attr.sample_type = 0; // a bare header: only their number matters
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
        m_map = mmap(nullptr, mapSize(), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        if (m_map == MAP_FAILED) {
            m_map = nullptr;
            close(m_fd);
            m_fd = -1;
            return;
        }
        live() = this;
        ioctl(m_fd, PERF_EVENT_IOC_RESET, 0);
        ioctl(m_fd, PERF_EVENT_IOC_ENABLE, 0);
    }
    ~RunSamples()
    {
        if (m_fd < 0)
            return;
        ioctl(m_fd, PERF_EVENT_IOC_DISABLE, 0);
        drain();
        live() = nullptr;
        munmap(m_map, mapSize());
        close(m_fd);
    }
    RunSamples(const RunSamples &) = delete;
    RunSamples &operator=(const RunSamples &) = delete;

    bool available() const { return m_fd >= 0; }
    qint64 periodNs() const { return m_periodNs; }
    // Nanoseconds seen running since an arbitrary start.
    static qint64 ns()
    {
        samples();
        return countedNs();
    }
    // Samples counted since an arbitrary start.
    static qint64 samples()
    {
        if (RunSamples *sampling = live())
            sampling->drain();
        return counted();
    }

private:
    static constexpr size_t dataPages = 64;
    static size_t pageSize() { return size_t(sysconf(_SC_PAGESIZE)); }
    static size_t mapSize() { return (dataPages + 1) * pageSize(); }
    static RunSamples *&live()
    {
        static RunSamples *sampling = nullptr;
        return sampling;
    }
    static qint64 &counted()
    {
        static qint64 samples = 0;
        return samples;
    }
    static qint64 &countedNs()
    {
        static qint64 ns = 0;
        return ns;
    }
    void count(qint64 samples)
    {
        counted() += samples;
        countedNs() += samples * m_periodNs;
    }
    // Counts the records the kernel wrote since the last call, and those it
    // could not write (a turn longer than the buffer holds), then frees them.
    void drain()
    {
        auto *page = static_cast<perf_event_mmap_page *>(m_map);
        const quint64 head = __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
        quint64 tail = page->data_tail;
        const auto *data = static_cast<const unsigned char *>(m_map) + pageSize();
        const quint64 size = dataPages * pageSize();
        while (tail < head) {
            perf_event_header header{};
            copyOut(data, size, tail, &header, sizeof header);
            if (header.type == PERF_RECORD_SAMPLE) {
                count(1);
            } else if (header.type == PERF_RECORD_LOST) {
                struct {
                    quint64 id;
                    quint64 lost;
                } lost{};
                copyOut(data, size, tail + sizeof header, &lost, sizeof lost);
                count(qint64(lost.lost));
            }
            if (header.size == 0)
                break;
            tail += header.size;
        }
        __atomic_store_n(&page->data_tail, head, __ATOMIC_RELEASE);
    }
    // A record may wrap around the buffer's end.
    static void copyOut(const unsigned char *data, quint64 size, quint64 at, void *to, size_t length)
    {
        auto *out = static_cast<unsigned char *>(to);
        for (size_t i = 0; i < length; ++i)
            out[i] = data[(at + i) % size];
    }
    qint64 m_periodNs;
    int m_fd = -1;
    void *m_map = nullptr;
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
    // Every 1 ms: a turn's budget is 16 ms, and finer samples would cost the
    // turns more than that step.
    std::optional<RunSamples> samples;
    if (sampleRuns)
        samples.emplace(1'000'000);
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
        longestEvent.runMs = double(longestEvent.runSamples * samples->periodNs()) / 1e6;
    return Turns{std::max(0.0, double(longest) / 1e6 - 1.0), double(longestCpu) / 1e6,
                 sampled ? double(longestRun) / 1e6 : -1.0, handling ? longestHandling : -1.0, longestEvent};
}
