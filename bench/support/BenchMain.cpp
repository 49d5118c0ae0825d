/*
 * Sets French before any benchmark runs, then has Google Benchmark take its flags from argc and
 * argv, run and shut down.
 */
#include "bench/support/BenchMain.h"

#include "Tavrel/platform/AppLanguage.h"

#include <benchmark/benchmark.h>

int runBenchmarksInFrench(int &argc, char **argv)
{
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
