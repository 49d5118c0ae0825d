// Home Assistant state lists as large as the connection accepts.
#include "Tavrel/home/HomeEntity.h"
#include "Tavrel/home/HomeEntityFilter.h"
#include "Tavrel/home/HomeEntityListModel.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

namespace {

// About 5,000 entities, padded with attributes up to 2,000,000 bytes.
QByteArray stateList()
{
    // The domains take turns by remainder and the index ends the id, so no two ids are equal:
    // entity 4999 gives 4999 % 6 = 1, hence sensor.piece_4999.
    const char *domains[] = {"light", "sensor", "switch", "cover", "binary_sensor", "scene"};
    QJsonArray array;
    for (int i = 0; i < 5000; ++i) {
        const QString id = QString::fromLatin1(domains[i % 6]) + QStringLiteral(".piece_%1").arg(i);
        array.append(
            QJsonObject{{QStringLiteral("entity_id"), id},
                        {QStringLiteral("state"), i % 2 ? QStringLiteral("on") : QStringLiteral("off")},
                        {QStringLiteral("last_changed"), QStringLiteral("2026-05-01T10:00:00.000000+00:00")},
                        {QStringLiteral("attributes"),
                         QJsonObject{{QStringLiteral("friendly_name"), QStringLiteral("Pièce %1 de l’étage").arg(i)},
                                     {QStringLiteral("icon"), QStringLiteral("mdi:lightbulb")},
                                     {QStringLiteral("extra"), QString(260, QLatin1Char('x'))}}}});
    }
    QByteArray json = QJsonDocument(array).toJson(QJsonDocument::Compact);
    return json;
}

void decodeStateList(benchmark::State &state)
{
    // Built before the loop, so that only the decoding is timed and not the making of the JSON.
    const QByteArray json = stateList();
    for (auto _ : state) {
        QList<HomeEntity> entities = HomeEntity::listFromJson(json);
        benchmark::DoNotOptimize(entities);
    }
    state.counters["bytes"] = double(json.size());
}
BENCHMARK(decodeStateList)->Unit(benchmark::kMillisecond);

void filterEntities(benchmark::State &state)
{
    // Filled once, outside the timing. The filter holds a pointer to this model, so the model is
    // declared first and destroyed last.
    HomeEntityListModel model;
    model.setEntities(HomeEntity::listFromJson(stateList()), QLocale(QLocale::French));
    HomeEntityFilter filter(&model);
    const QString searches[] = {QStringLiteral("p"), QStringLiteral("pi"), QStringLiteral("pièce 4"), QString()};
    int i = 0;
    for (auto _ : state) {
        // Each iteration changes the search, so no pass repeats the one before it; the fifth takes
        // "p" again. The time reported is thus a mean over the four searches, not the cost of one.
        filter.setSearch(searches[i++ % 4], QLocale(QLocale::French));
        // Reading the count within the loop also times any filtering put off until the rows are
        // asked for.
        benchmark::DoNotOptimize(filter.rowCount());
    }
}
BENCHMARK(filterEntities)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Takes the benchmark library's own flags out of argc and argv, so it must come before the
    // run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
