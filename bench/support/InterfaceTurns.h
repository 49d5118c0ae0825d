#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <ctime>

// Processor time this thread has used, in nanoseconds.
inline qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Turns {
    double wallMs = 0; // longest gap between ticks, less the tick
    double cpuMs = 0;  // the most processor time this thread spent between two ticks
};

// The longest turns of the interface thread while `busy` holds, told by a
// 1 ms timer that cannot fire while a turn runs. `elapsed`, when given,
// receives the whole wait in nanoseconds.
template <typename Busy> Turns longestTurns(Busy busy, qint64 *elapsed = nullptr)
{
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 lastCpu = threadCpuNs();
    qint64 longest = 0;
    qint64 longestCpu = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 cpu = threadCpuNs();
        longest = std::max(longest, now - lastTick);
        longestCpu = std::max(longestCpu, cpu - lastCpu);
        lastTick = now;
        lastCpu = cpu;
    });
    clock.start();
    ticker.start();
    while (busy())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    const qint64 total = clock.nsecsElapsed();
    if (elapsed)
        *elapsed = total;
    longest = std::max(longest, total - lastTick);
    longestCpu = std::max(longestCpu, threadCpuNs() - lastCpu);
    return Turns{std::max(0.0, double(longest) / 1e6 - 1.0), double(longestCpu) / 1e6};
}
