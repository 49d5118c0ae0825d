// Appending one event to a journal that holds a year of use (about 200 calls
// a day). "ourWrite": the file is the one this process wrote last, so it is
// not read back; "reread": another process wrote in between, so every
// append reads and decodes the whole file again.
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/usage/UsageJournal.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QByteArray yearOfEvents()
{
    const double now = RecordDate::now();
    QJsonArray array;
    for (int i = 0; i < 70000; ++i) {
        const UsageEvent event(QStringLiteral("gpt"), QStringLiteral("gpt-5"), 1000 + i % 500, 200 + i % 300,
                               std::nullopt, 1.5 + i % 7, true, QUuid::createUuid(),
                               now - 350 * 86400.0 + i * (350 * 86400.0 / 70000));
        array.append(event.toJson());
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

void append(benchmark::State &state)
{
    const bool reread = state.range(0) != 0;
    QTemporaryDir folder;
    const QString file = folder.path() + QStringLiteral("/usage.json");
    AtomicFile::write(file, yearOfEvents());
    UsageJournal journal(file);
    // The first append encodes every event once; the measured ones reuse it.
    journal.append(UsageEvent(QStringLiteral("gpt"), QStringLiteral("m"), 1, 1, std::nullopt, 1.0));
    for (auto _ : state) {
        if (reread) {
            state.PauseTiming();
            // Same content, new file: as if the scheduler worker had written.
            QFile current(file);
            current.open(QIODevice::ReadOnly);
            const QByteArray bytes = current.readAll();
            current.close();
            AtomicFile::write(file, bytes);
            state.ResumeTiming();
        }
        journal.append(UsageEvent(QStringLiteral("gpt"), QStringLiteral("m"), 1, 1, std::nullopt, 1.0));
    }
}
BENCHMARK(append)->ArgName("reread")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
