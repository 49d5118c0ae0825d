// The scheduled tasks' work done under the task file's lock on the interface
// thread: a claim far behind its schedule (an hourly, a daily and a weekly
// task ten years late) and a whole update of a 1,000-task file. Target: each
// under 20 ms.

#include "Tavrel/library/RecordDate.h"
#include "Tavrel/schedule/ScheduleRepository.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

void claimTenYearsLate(benchmark::State &state, const char *recurrence)
{
    const double now = RecordDate::now();
    for (auto _ : state) {
        ScheduledTask task(QStringLiteral("Tâche"), QStringLiteral("Question"));
        task.recurrence = QString::fromLatin1(recurrence);
        task.nextRun = now - 10 * 365.25 * 86400 + 0.5;
        task.claim(now);
        benchmark::DoNotOptimize(task.nextRun);
    }
}
BENCHMARK_CAPTURE(claimTenYearsLate, hourly, "hourly")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(claimTenYearsLate, daily, "daily")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(claimTenYearsLate, weekly, "weekly")->Unit(benchmark::kMillisecond);

void updateThousandTasks(benchmark::State &state)
{
    QTemporaryDir root;
    const double now = RecordDate::now();
    ScheduleRepository::update(root.path(), [&](QList<ScheduledTask> &tasks) {
        for (int i = 0; i < 1000; ++i) {
            ScheduledTask task(QStringLiteral("Tâche %1").arg(i),
                               QStringLiteral("Fais le point sur le dossier %1").arg(i));
            task.recurrence = QStringLiteral("daily");
            task.nextRun = now + 3600 + i;
            tasks.append(task);
        }
    });
    for (auto _ : state) {
        ScheduleRepository::update(root.path(), [&](QList<ScheduledTask> &tasks) {
            for (ScheduledTask &task : tasks)
                if (!task.enabled || task.nextRun <= now)
                    task.claim(now);
        });
    }
}
BENCHMARK(updateThousandTasks)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
