// Reading picked documents: a PDF of a few kilobytes that holds far more
// text than a conversation may keep, refused with the limit message, with the
// time it takes and the resident memory it adds at its peak.
#include "Tavrel/conversations/TavrelDocumentImport.h"
#include "Tavrel/platform/BridgeError.h"
#include "tests/support/RepeatedLinePdf.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <malloc.h>

namespace {

qint64 statusKilobytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

void resetPeak()
{
    ::malloc_trim(0);
    QFile reset(QStringLiteral("/proc/self/clear_refs"));
    if (reset.open(QIODevice::WriteOnly))
        reset.write("5"); // resets the high-water mark
}

// Arguments: pages, lines a page.
void BM_RepeatedLinePdfRefused(benchmark::State &state)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("boucle.pdf"));
    QFile out(path);
    const QByteArray pdf = RepeatedLinePdf::bytes(int(state.range(0)), int(state.range(1)));
    if (!out.open(QIODevice::WriteOnly) || out.write(pdf) != pdf.size()) {
        state.SkipWithError("cannot write the PDF");
        return;
    }
    out.close();
    double added = 0;
    qsizetype characters = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetPeak();
        const qint64 before = statusKilobytes("VmRSS:");
        state.ResumeTiming();
        try {
            const QList<TavrelDocument> read = TavrelDocumentImport::read({path});
            characters = read.isEmpty() ? 0 : read.first().text.size();
        } catch (const BridgeError &) {
            characters = -1; // refused
        }
        state.PauseTiming();
        added = std::max(added, double(statusKilobytes("VmHWM:") - before) * 1024.0);
        state.ResumeTiming();
    }
    state.counters["fileKB"] = double(pdf.size()) / 1e3;
    state.counters["addedMB"] = added / 1e6;
    state.counters["refused"] = characters < 0 ? 1 : 0;
    state.counters["characters"] = double(std::max<qsizetype>(characters, 0));
}

BENCHMARK(BM_RepeatedLinePdfRefused)
    ->Args({40, 60})   // 40 pages of 60 lines
    ->Args({1, 4000})  // one page drawing the line 4,000 times
    ->Args({2000, 60}) // 2,000 pages
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf("targets: refused with the limit message in under 2 s, under 100 MB added at the peak\n");
    benchmark::Shutdown();
    return 0;
}
