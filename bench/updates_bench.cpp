// Hashing a downloaded package the size of the largest release the feed
// allows to announce (500 MB), on a worker thread as the update manager does.
// Target: under 4 s.

#include "Tavrel/updates/TavrelUpdateSecurity.h"

#include <QFile>
#include <QFuture>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <benchmark/benchmark.h>

namespace {

void BM_HashPackage(benchmark::State &state)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("Tavrel-9.9.9.deb"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            state.SkipWithError("cannot write the package");
            return;
        }
        QByteArray piece(1 << 20, '\0');
        for (int index = 0; index < piece.size(); ++index)
            piece[index] = char((index * 131) ^ (index >> 7));
        for (int megabyte = 0; megabyte < int(state.range(0)); ++megabyte)
            file.write(piece);
    }
    for (auto _ : state) {
        QFuture<QString> digest = QtConcurrent::run([path] { return TavrelUpdateSecurity::hash(path); });
        benchmark::DoNotOptimize(digest.result());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
}

} // namespace

BENCHMARK(BM_HashPackage)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
